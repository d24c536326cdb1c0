// Turning one prepared image file into an image XObject of a QPDF document. Not part of the
// subsystem's interface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

#include "base/error.h"

namespace verdok::convert::detail {

// The PDF step's resource limits, checked before any image data is read.
inline constexpr std::int64_t kMaxImageFileBytes = 536'870'912;
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;
// Decoded size at 4 bytes a pixel, 8 for 16 bits a channel.
inline constexpr std::int64_t kMaxDecodedBytes = 536'870'912;

struct EmbeddedImage {
  QPDFObjectHandle xobject;
  std::int64_t width = 0;  // in pixels
  std::int64_t height = 0;
};

// ---- Shared by the JPEG and PNG embedding ----

// Parts of an image file that QPDF reads only when it writes the stream, so that no image is
// held in memory longer than its own write. For a PNG each part is a chunk (the offset of its
// type, the length of its data) whose CRC is checked on the way. A failure then is thrown, since
// QPDF's callback can't return one, and comes back out of the writer as an error.
class FileData : public QPDFObjectHandle::StreamDataProvider {
 public:
  struct Part {
    off_t offset = 0;
    std::uint64_t length = 0;
  };

  FileData(std::string path, size_t position, off_t size, std::vector<Part> parts, bool pngChunks)
      : path_(std::move(path)),
        position_(position),
        size_(size),
        parts_(std::move(parts)),
        pngChunks_(pngChunks) {}

  void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override;

 private:
  [[noreturn]] void changed() const;
  void read(int fd, off_t at, unsigned char* out, size_t n) const;

  std::string path_;
  size_t position_;
  off_t size_;
  std::vector<Part> parts_;
  bool pngChunks_;
};

// Data made here (decoded and compressed pixels), handed to QPDF without another copy.
class HeldData : public QPDFObjectHandle::StreamDataProvider {
 public:
  explicit HeldData(std::string data) : data_(std::move(data)) {}
  void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override;

 private:
  std::string data_;
};

// The image's own ICC profile as an ICCBased space where it fits `components`, else the device
// space (DeviceGray, DeviceRGB or DeviceCMYK).
QPDFObjectHandle colorSpace(QPDF& doc, const std::string& iccProfile, int components);

// /DecodeParms for Flate data whose rows carry PNG filter bytes.
QPDFObjectHandle predictorParms(int colors, int depth, std::int64_t columns);

// An image XObject whose data QPDF writes exactly as given: it is compressed already, and
// decoding and compressing it again would only cost time (or, for JPEG, quality).
QPDFObjectHandle imageStream(QPDF& doc, std::int64_t width, std::int64_t height,
                             QPDFObjectHandle space, int depth,
                             std::shared_ptr<QPDFObjectHandle::StreamDataProvider> data,
                             const char* filter, QPDFObjectHandle parms);

// The pixel and decoded-size limits.
Status checkPixels(size_t position, std::int64_t width, std::int64_t height, bool sixteenBit);

Result<EmbeddedImage> embedJPEG(QPDF& doc, FILE* file, const std::string& path, off_t size,
                                size_t position);
Result<EmbeddedImage> embedPNG(QPDF& doc, FILE* file, const std::string& path, off_t size,
                               size_t position);

// ---- The entry ----

// Adds the JPEG or PNG at `path` to `doc` as an image XObject. JPEG data and the compressed
// data of a PNG without transparency or interlacing are read from the file only when the
// document is written, and go in unchanged; other PNGs are decoded here, once. Messages name
// the image by `position` (from 1): "image 2 ...".
Result<EmbeddedImage> embedImage(QPDF& doc, const std::string& path, size_t position);

}  // namespace verdok::convert::detail
