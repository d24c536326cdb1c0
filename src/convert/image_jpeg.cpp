// The JPEG header: the markers before the first scan, read without touching the scan data.
#include <turbojpeg.h>

#include <cstring>
#include <map>

#include "base/text.h"
#include "convert/image_codec.h"

namespace verdok::convert::detail {

namespace {

constexpr int kSOS = 0xDA;
constexpr int kEOI = 0xD9;
constexpr int kAPP2 = 0xE2;
constexpr int kAPP14 = 0xEE;
// Far above any real header (ICC profiles and thumbnails included); keeps a file of garbage
// after a JPEG signature from being read whole into memory.
constexpr size_t kMaxHeaderBytes = 64 << 20;

// Reads up to `n` bytes into `out`; false at the end of the file.
bool readInto(FILE* file, std::string& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  size_t got = std::fread(out.data() + at, 1, n, file);
  out.resize(at + got);
  return got == n;
}

struct TurboHandle {
  tjhandle handle = tjInitDecompress();
  ~TurboHandle() {
    if (handle) tjDestroy(handle);
  }
};

}  // namespace

Result<JpegInfo> jpegHeader(FILE* file) {
  JpegInfo info;
  // The bytes from the start through the first scan's header: all that libjpeg-turbo needs to
  // read the frame header, and usually a few kilobytes however large the photo is.
  std::string head;
  std::map<int, std::string> iccChunks;
  int iccCount = 0;

  if (!readInto(file, head, 2) || head != "\xFF\xD8") return fail("not a JPEG file");
  for (;;) {
    // Markers start with 0xFF, possibly repeated as fill; bytes before one are garbage that
    // libjpeg skips with a warning, so they are kept for it.
    int c;
    do {
      c = std::fgetc(file);
      if (c == EOF) return fail("the JPEG data ends before its first scan");
      if (head.size() > kMaxHeaderBytes) return fail("the JPEG header is too large");
      head += static_cast<char>(c);
    } while (c != 0xFF);
    do {
      c = std::fgetc(file);
      if (c == EOF) return fail("the JPEG data ends before its first scan");
      head += static_cast<char>(c);
    } while (c == 0xFF);
    const int marker = c;
    if (marker == kEOI) return fail("the JPEG data has no image");
    // Markers without a length: restart markers and TEM (and a stuffed zero, which is no marker).
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0x00) continue;

    size_t lengthAt = head.size();
    if (!readInto(file, head, 2)) return fail("the JPEG data ends before its first scan");
    size_t length = (static_cast<unsigned char>(head[lengthAt]) << 8) |
                    static_cast<unsigned char>(head[lengthAt + 1]);
    if (length < 2) return fail("a JPEG marker has a bad length");
    size_t payloadAt = head.size();
    if (head.size() + length > kMaxHeaderBytes) return fail("the JPEG header is too large");
    if (!readInto(file, head, length - 2)) return fail("the JPEG data ends before its first scan");
    std::string_view payload(head.data() + payloadAt, length - 2);

    if (marker == kAPP14 && payload.starts_with("Adobe")) info.adobe = true;
    if (marker == kAPP2 && payload.size() > 14 &&
        payload.starts_with(std::string_view("ICC_PROFILE\0", 12))) {
      int seq = static_cast<unsigned char>(payload[12]);
      iccCount = static_cast<unsigned char>(payload[13]);
      iccChunks[seq] = std::string(payload.substr(14));
    }
    if (marker == kSOS) break;
  }

  TurboHandle tj;
  if (!tj.handle) return fail("not enough memory");
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  int rc = tjDecompressHeader3(tj.handle, reinterpret_cast<const unsigned char*>(head.data()),
                               head.size(), &width, &height, &subsampling, &colorspace);
  // libjpeg-turbo also fails on warnings and on chroma subsampling it can't name, after it has
  // filled in the frame's size and colours. The data goes into the PDF as it is, so those
  // don't matter; an error that stopped the header read leaves the size at zero.
  if (rc != 0 && (width < 1 || height < 1 || colorspace < 0)) {
    return fail(tjGetErrorStr2(tj.handle));
  }
  info.width = width;
  info.height = height;
  switch (colorspace) {
    case TJCS_GRAY:
      info.components = 1;
      break;
    case TJCS_CMYK:
    case TJCS_YCCK:
      info.components = 4;
      break;
    default:
      info.components = 3;
      break;
  }

  // A profile counts only when every chunk of it came (numbered from 1).
  if (iccCount > 0 && static_cast<int>(iccChunks.size()) == iccCount &&
      iccChunks.begin()->first == 1 && iccChunks.rbegin()->first == iccCount) {
    for (auto& [seq, chunk] : iccChunks) info.iccProfile += chunk;
  }
  return info;
}

bool iccMatches(const std::string& profile, int components) {
  // The profile header is 128 bytes; its data colour space signature sits at offset 16.
  if (profile.size() < 128) return false;
  std::string_view space(profile.data() + 16, 4);
  switch (components) {
    case 1:
      return space == "GRAY";
    case 3:
      return space == "RGB ";
    case 4:
      return space == "CMYK";
    default:
      return false;
  }
}

}  // namespace verdok::convert::detail
