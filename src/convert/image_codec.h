// The image decoders and the PNG encoder behind image.cpp and image_embed.cpp. Each works on an
// open file and reports failures with its library's own reason. Not part of the subsystem's
// interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "convert/image.h"

namespace verdok::convert::detail {

// A file opened for reading, closed when it goes.
struct File {
  FILE* file = nullptr;

  File() = default;
  explicit File(FILE* f) : file(f) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (file) std::fclose(file);
  }
};

// Opens `path` for reading; the system's error ("open PATH: reason") when it can't.
Result<FILE*> openForReading(const std::string& path);

// The format announced by the first bytes of a file, or nothing.
std::optional<ImageFormat> sniffFormat(const unsigned char* data, size_t size);
inline constexpr size_t kSniffBytes = 16;

// 8-bit RGBA, not premultiplied by alpha, rows from the top, width × 4 bytes a row. The pixels
// come from malloc so that a decoder's own buffer can be taken over without a copy.
struct Canvas {
  int width = 0;
  int height = 0;
  std::unique_ptr<std::uint8_t, void (*)(void*)> pixels{nullptr, std::free};

  std::uint8_t* row(int y) const {
    return pixels.get() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
  }
};

// A canvas of the given size with every pixel transparent black; fails when memory runs out.
Result<Canvas> makeCanvas(int width, int height);

// Header readers: `file` is at its start; the result's format is left to the caller.
Result<ImageInfo> pngHeader(FILE* file);
Result<ImageInfo> gifHeader(FILE* file);
Result<ImageInfo> bmpHeader(FILE* file);
Result<ImageInfo> tiffHeader(FILE* file);
Result<ImageInfo> webpHeader(FILE* file);

// Whole-image decoders for the formats that are converted to PNG. A GIF gives its first frame
// on a canvas of its logical screen; an animated WebP its first frame.
Result<Canvas> decodeGIF(FILE* file);
Result<Canvas> decodeBMP(FILE* file);
Result<Canvas> decodeTIFF(FILE* file);
Result<Canvas> decodeWebP(FILE* file);

// Encodes `canvas` as PNG into `file` with the encoder's default compression: RGB when every
// pixel is opaque, else RGBA. The error carries the encoder's reason; a failed write is
// reported as "write PATH: reason" with `path`.
Status encodePNG(const Canvas& canvas, FILE* file, const std::string& path);

// Receives a PNG decoded row by row: palette entries expanded to RGB, grey below 8 bits widened
// to 8, a transparent colour turned into alpha; 16-bit samples kept, big-endian. A false return
// (or a null buffer) stops the decoding.
class PngRowSink {
 public:
  virtual ~PngRowSink() = default;
  // The decoded layout, before the first row: `channels` counts alpha when `alpha` is set.
  virtual bool start(std::uint32_t width, std::uint32_t height, int channels, int depth,
                     bool alpha) = 0;
  // Storage that stays valid until the decoding ends: one row, or the whole image of an
  // interlaced PNG, whose rows are complete only after the last pass.
  virtual std::uint8_t* buffer(size_t size) = 0;
  virtual bool row(const std::uint8_t* data) = 0;
};

// Decodes the PNG in `file` into `sink`. Fails with libpng's reason, or with "stopped" when the
// sink stopped it.
Status decodePNG(FILE* file, PngRowSink& sink);

// What the PDF step needs to know of a JPEG, from its markers alone.
struct JpegInfo {
  int width = 0;
  int height = 0;
  int components = 0;      // 1, 3 or 4
  bool adobe = false;      // an Adobe APP14 marker is present
  std::string iccProfile;  // from the APP2 ICC_PROFILE markers, in sequence; may be empty
};

// Reads the markers up to the first scan and the frame header through libjpeg-turbo.
Result<JpegInfo> jpegHeader(FILE* file);

// The ICC profile's colour space agrees with `components` (GRAY, RGB or CMYK).
bool iccMatches(const std::string& profile, int components);

}  // namespace verdok::convert::detail
