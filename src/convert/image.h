// Images handed in for Images to PDF: recognising them by their content, the size check that
// reads only the header, and turning the formats the PDF step doesn't take into PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace verdok::convert {

enum class ImageFormat { JPEG, PNG, GIF, BMP, TIFF, WebP };

struct ImageInfo {
  ImageFormat format = ImageFormat::PNG;
  // In pixels, both at least 1. A GIF's size is its logical screen; a TIFF's that of its first
  // page.
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The largest image, in pixels, that `prepareImage` lets through.
inline constexpr double kMaxPreparedPixels = 200'000'000;

// Reads only the header of the file at `path` and names its format by the file's content, never
// by its name. Empty when no decoder recognises the file (the header is damaged or the format
// unknown); an error only when the file can't be opened or read, with the system's message.
Result<std::optional<ImageInfo>> readImageHeader(const std::string& path);

// Makes the staged image at `stagedPath` ready for `imagesToPDF` and returns the path that step
// is to use: `stagedPath` itself for a JPEG or PNG, else the path of a new PNG written beside it
// ("<stagedPath>.converted.png") holding the image (a GIF's first frame) as 8-bit RGBA with its
// transparency kept. The size check reads the header only, so an image above 200 megapixels is
// refused before any pixel is decoded. Messages name the image by `uploadName`:
//   "%q isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)"
//   "%q is %d×%d pixels, which is too large. Resize it below %.0f megapixels"
//   "couldn't read %q: %v"      (the decoder failed)
//   "couldn't convert %q: %v"   (the PNG encoder failed)
// A file that can't be opened, or a PNG that can't be created or closed, gives the system's
// error unchanged.
Result<std::string> prepareImage(const std::string& stagedPath, const std::string& uploadName);

}  // namespace verdok::convert
