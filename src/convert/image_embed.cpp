/*
 * Builds image XObjects in a QPDF document from JPEG and PNG files, and supplies their bytes when
 * the document is written. embedImage opens the file, applies the file-size limit, sniffs the
 * format and hands the open file to embedJPEG or embedPNG. Those check the pixel limits and build
 * the stream with imageStream, whose data comes from a provider. FileData reopens the path at
 * write time and copies its byte ranges, stopping if the file's size changed or a PNG chunk fails
 * its CRC. HeldData passes on bytes already in memory.
 */
#include "convert/image_embed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <qpdf/Pipeline.hh>
#include <stdexcept>

#include "base/text.h"
#include "convert/image_codec.h"

namespace verdok::convert::detail {

namespace {

// Read buffer size in provideStreamData (1 MiB), so even a 512 MiB image passes through a buffer
// of bounded size.
constexpr size_t kReadChunk = 1 << 20;

// Big-endian 32-bit value, as PNG stores its CRCs; bytes 00 00 01 02 give 258.
std::uint32_t bigEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Throws, because provideStreamData has no error return; the exception carries the message out
// through QPDF's writer.
[[noreturn]] void stopWriting(const std::string& message) { throw std::runtime_error(message); }

QPDFObjectHandle name(const char* n) { return QPDFObjectHandle::newName(n); }
QPDFObjectHandle integer(long long v) { return QPDFObjectHandle::newInteger(v); }

// One component gives gray, four give CMYK, and any other count gives RGB.
QPDFObjectHandle deviceSpace(int components) {
  return name(components == 1 ? "/DeviceGray" : components == 4 ? "/DeviceCMYK" : "/DeviceRGB");
}

}  // namespace

void FileData::provideStreamData(QPDFObjGen const&, Pipeline* pipeline) {
  // The file is opened again by path, since the data is read only when the document is written,
  // possibly long after embedImage ran.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    stopWriting(fmt("image %zu: %s", position_, pathError("open", path_, errno).message().c_str()));
  }
  // Closes the descriptor on every exit, including the throws from read, changed and stopWriting.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The offsets in parts_ were measured against a file of size_ bytes, so a different size, or a
  // failed fstat, stops the write instead of copying the wrong bytes.
  if (::fstat(fd, &st) != 0 || st.st_size != size_) changed();

  std::vector<unsigned char> buffer(kReadChunk);
  for (const Part& part : parts_) {
    off_t at = part.offset;
    uLong crc = 0;
    // A PNG part's offset points at the chunk type, whose 4 bytes the CRC covers but the image
    // data doesn't hold; they are hashed and not written.
    if (pngChunks_) {
      read(fd, at, buffer.data(), 4);
      crc = crc32(0, buffer.data(), 4);
      at += 4;
    }
    // A 2.5 MiB part goes out as writes of 1 MiB, 1 MiB and 0.5 MiB.
    for (std::uint64_t left = part.length; left > 0;) {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, kReadChunk));
      read(fd, at, buffer.data(), n);
      if (pngChunks_) crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
      pipeline->write(buffer.data(), n);
      at += static_cast<off_t>(n);
      left -= n;
    }
    // The 4 bytes after the data are the chunk's stored CRC.
    if (pngChunks_) {
      read(fd, at, buffer.data(), 4);
      if (bigEndian32(buffer.data()) != crc) {
        stopWriting(fmt("image %zu is damaged: its PNG data fails its checksum", position_));
      }
    }
  }
  // Called once after all parts, so several IDAT chunks form one continuous compressed stream.
  pipeline->finish();
}

void FileData::changed() const {
  stopWriting(fmt("image %zu changed while the PDF was being written", position_));
}

// pread at an explicit offset leaves no shared file position. The loop retries after EINTR and
// after short reads, and a return of 0 means the file ended before n bytes, so it has shrunk.
void FileData::read(int fd, off_t at, unsigned char* out, size_t n) const {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      stopWriting(
          fmt("image %zu: %s", position_, pathError("read", path_, errno).message().c_str()));
    }
    if (got == 0) changed();
    out += got;
    at += got;
    n -= static_cast<size_t>(got);
  }
}

// The whole held buffer goes out in one write.
void HeldData::provideStreamData(QPDFObjGen const&, Pipeline* pipeline) {
  pipeline->write(reinterpret_cast<const unsigned char*>(data_.data()), data_.size());
  pipeline->finish();
}

// An empty profile, or one whose header names another colour space, falls back to the device
// space. Otherwise the profile becomes a stream with /N set to the component count and the device
// space as /Alternate.
QPDFObjectHandle colorSpace(QPDF& doc, const std::string& iccProfile, int components) {
  if (!iccMatches(iccProfile, components)) return deviceSpace(components);
  // An ordinary stream: the writer compresses it.
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&doc, iccProfile);
  stream.getDict().replaceKey("/N", integer(components));
  stream.getDict().replaceKey("/Alternate", deviceSpace(components));
  return QPDFObjectHandle::newArray({name("/ICCBased"), stream});
}

// Predictor 15 means PNG prediction, with each row led by its own filter-type byte; /Columns
// counts pixels, not bytes.
QPDFObjectHandle predictorParms(int colors, int depth, std::int64_t columns) {
  return QPDFObjectHandle::newDictionary({{"/Predictor", integer(15)},
                                          {"/Colors", integer(colors)},
                                          {"/BitsPerComponent", integer(depth)},
                                          {"/Columns", integer(columns)}});
}

QPDFObjectHandle imageStream(QPDF& doc, std::int64_t width, std::int64_t height,
                             QPDFObjectHandle space, int depth,
                             std::shared_ptr<QPDFObjectHandle::StreamDataProvider> data,
                             const char* filter, QPDFObjectHandle parms) {
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&doc);
  QPDFObjectHandle dict = stream.getDict();
  dict.replaceKey("/Type", name("/XObject"));
  dict.replaceKey("/Subtype", name("/Image"));
  dict.replaceKey("/Width", integer(width));
  dict.replaceKey("/Height", integer(height));
  dict.replaceKey("/ColorSpace", space);
  dict.replaceKey("/BitsPerComponent", integer(depth));
  // The filter and parms describe the data exactly as the provider delivers it.
  stream.replaceStreamData(std::move(data), name(filter), parms);
  stream.setFilterOnWrite(false);
  return stream;
}

// Both limits use 64-bit products. For example, 10000×10000 is exactly 100,000,000 pixels and
// passes. At 4 bytes a pixel that is 400,000,000 decoded bytes, which also passes; at 16 bits,
// 800,000,000 exceeds 536,870,912 and fails.
Status checkPixels(size_t position, std::int64_t width, std::int64_t height, bool sixteenBit) {
  const std::int64_t pixels = width * height;
  if (pixels > kMaxImagePixels) {
    return fail(fmt("image %zu has %lld pixels (%lld×%lld), more than the limit of %lld pixels",
                    position, static_cast<long long>(pixels), static_cast<long long>(width),
                    static_cast<long long>(height), static_cast<long long>(kMaxImagePixels)));
  }
  const std::int64_t decoded = pixels * (sixteenBit ? 8 : 4);
  if (decoded > kMaxDecodedBytes) {
    return fail(fmt("image %zu would take %lld bytes decoded, more than the limit of %lld bytes",
                    position, static_cast<long long>(decoded),
                    static_cast<long long>(kMaxDecodedBytes)));
  }
  return {};
}

Result<EmbeddedImage> embedJPEG(QPDF& doc, FILE* file, const std::string& path, off_t size,
                                size_t position) {
  // The header is read from the file's current position, which embedImage rewound to the start.
  auto info = jpegHeader(file);
  if (!info) {
    return fail(
        fmt("image %zu isn't a readable JPEG: %s", position, info.error().message().c_str()));
  }
  if (auto st = checkPixels(position, info->width, info->height, false); !st) {
    return fail(st.error());
  }
  // A single part covering the whole file, from offset 0, with the size measured before the header
  // was read.
  std::vector<FileData::Part> whole{{0, static_cast<std::uint64_t>(size)}};
  auto data = std::make_shared<FileData>(path, position, size, std::move(whole), false);
  QPDFObjectHandle image = imageStream(doc, info->width, info->height,
                                       colorSpace(doc, info->iccProfile, info->components), 8,
                                       std::move(data), "/DCTDecode", QPDFObjectHandle::newNull());
  // Adobe's applications store CMYK JPEGs inverted and say so with their APP14 marker.
  if (info->components == 4 && info->adobe) {
    // Decode [1 0 1 0 1 0 1 0] maps each of the four components back the other way round.
    QPDFObjectHandle decode = QPDFObjectHandle::newArray();
    for (int k = 0; k < 4; ++k) {
      decode.appendItem(integer(1));
      decode.appendItem(integer(0));
    }
    image.getDict().replaceKey("/Decode", decode);
  }
  return EmbeddedImage{image, info->width, info->height};
}

Result<EmbeddedImage> embedImage(QPDF& doc, const std::string& path, size_t position) {
  auto opened = openForReading(path);
  // The prefix "image N: " goes before the wrapped error in place of %w.
  if (!opened) return fail(Error::wrap(fmt("image %zu: ", position) + "%w", opened.error()));
  File file(*opened);

  // The file-size limit comes before any reading.
  struct stat st;
  // fstat on the open descriptor, so the size checked belongs to the same file whose bytes are
  // read.
  if (::fstat(::fileno(file.file), &st) != 0) {
    return fail(Error::wrap(fmt("image %zu: ", position) + "%w", pathError("stat", path, errno)));
  }
  if (st.st_size > kMaxImageFileBytes) {
    return fail(fmt("image %zu is a file of %lld bytes, more than the limit of %lld bytes",
                    position, static_cast<long long>(st.st_size),
                    static_cast<long long>(kMaxImageFileBytes)));
  }

  unsigned char magic[kSniffBytes];
  // A file shorter than kSniffBytes gives a smaller count, which sniffFormat receives. The rewind
  // lets the embedders read from the start.
  size_t got = std::fread(magic, 1, sizeof magic, file.file);
  std::rewind(file.file);
  auto format = sniffFormat(magic, got);
  if (format == ImageFormat::JPEG) return embedJPEG(doc, file.file, path, st.st_size, position);
  if (format == ImageFormat::PNG) return embedPNG(doc, file.file, path, st.st_size, position);
  return fail(fmt("image %zu isn't a JPEG or PNG file", position));
}

}  // namespace verdok::convert::detail
