// BMP through stb_image, built here with its BMP decoder alone.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

#include "convert/image_codec.h"

namespace verdok::convert::detail {

namespace {

std::string stbReason() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "the BMP data can't be decoded";
}

}  // namespace

Result<ImageInfo> bmpHeader(FILE* file) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_file(file, &width, &height, &channels)) return fail(stbReason());
  return ImageInfo{ImageFormat::BMP, width, height};
}

Result<Canvas> decodeBMP(FILE* file) {
  int width = 0, height = 0, channels = 0;
  // Asking for four channels gives straight RGBA; stb allocates with malloc, so the canvas
  // takes the buffer over.
  stbi_uc* pixels = stbi_load_from_file(file, &width, &height, &channels, 4);
  if (!pixels) return fail(stbReason());
  Canvas canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.pixels.reset(pixels);
  return canvas;
}

}  // namespace verdok::convert::detail
