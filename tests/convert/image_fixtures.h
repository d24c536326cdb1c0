// Small images made in code with the image libraries themselves, and helpers that read pixels
// back from PNG files and rendered PDF pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace verdok::test {

// 8-bit RGBA pixels, rows from the top.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba{};

  const std::uint8_t* at(int x, int y) const { return rgba.data() + 4 * (y * width + x); }
  std::uint8_t* at(int x, int y) { return rgba.data() + 4 * (y * width + x); }
};

// A pattern in which neighbouring pixels differ in every channel. With `alpha`, the top-left
// quarter is fully transparent, the next column band half transparent, the rest opaque; without,
// every pixel is opaque.
Pixels pattern(int width, int height, bool alpha);

// The pixels laid over a white page, as a viewer shows them.
Pixels overWhite(const Pixels& pixels);

// A PNG written by libpng. `rows` are the packed samples of each row without filter bytes,
// big-endian at 16 bits; `palette` RGB triples; `trns` the raw tRNS chunk; `icc` a profile.
struct PngSpec {
  int width = 0;
  int height = 0;
  int colorType = 2;  // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int depth = 8;
  bool interlace = false;
  std::vector<std::uint8_t> rows{};
  std::vector<std::uint8_t> palette{};
  std::vector<std::uint8_t> trns{};
  std::string icc{};
};
std::string pngFile(const PngSpec& shape);
// A profile of only a header, naming `colorSpace` ("RGB ", "GRAY", "CMYK").
std::string iccProfile(const char* colorSpace);
// An 8-bit RGB or RGBA PNG of `pixels`.
std::string pngFile(const Pixels& pixels, bool alpha);
// A PNG that claims the given size: its header, an IDAT chunk holding an empty zlib stream,
// and its end. Readers that go by the header accept it; its pixels can't be decoded.
std::string pngClaiming(std::uint32_t width, std::uint32_t height, int depth = 8,
                        int colorType = 2);

// A JPEG made by libjpeg-turbo from `pixels` (alpha ignored). `components` 1 (grey), 3 (YCbCr)
// or 4 (CMYK from the RGB, which libjpeg-turbo writes as Adobe YCCK).
std::string jpegFile(const Pixels& pixels, int components, int quality = 90);

// The JPEG with an APP2 ICC_PROFILE marker holding `profile` right after its start.
std::string withIccMarker(const std::string& jpeg, const std::string& profile);

// A GIF made by giflib: a logical screen of `width` × `height` with one frame (more frames with
// `frames` > 1, each a different colour) at `left`, `top` holding `indices`.
struct GifSpec {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
  int frameWidth = 0;
  int frameHeight = 0;
  std::vector<std::uint8_t> indices{};  // frameWidth × frameHeight
  std::vector<std::uint8_t> palette{};  // RGB triples, a power of two of them
  int transparent = -1;
  bool interlace = false;
  int frames = 1;
};
std::string gifFile(const GifSpec& shape);

// An uncompressed BMP: 24 bits a pixel, or 32 with alpha.
std::string bmpFile(const Pixels& pixels, bool alpha);

// A TIFF written by libtiff at `path`: 8-bit RGB, or RGBA with unassociated alpha.
// `compression` is a libtiff COMPRESSION_ value.
void writeTiff(const std::string& path, const Pixels& pixels, bool alpha, int compression);

// A lossless WebP of `pixels` with their alpha.
std::string webpFile(const Pixels& pixels);
// An animated lossless WebP with one frame for each of `frames`, all of one size.
std::string webpAnimation(const std::vector<Pixels>& frames);

// The pixels of a PNG file as RGBA (libpng's simplified reader); empty when it can't be read.
Pixels readPng(const std::string& path);
// The colour type and bit depth in a PNG file's IHDR.
int pngColorType(const std::string& data);

// Page `page` (from 1) of a PDF rendered by pdftoppm, one pixel per point, as RGBA (alpha 255).
// Rendered at 4 × 72 dpi and sampled at the centre of each 4 × 4 block: at 72 dpi poppler's
// Splash draws an image one pixel larger than its box and smooths it, while from four times its
// size up it repeats pixels, so the samples are the image's own.
Pixels renderPage(const std::string& pdf, int page);

}  // namespace verdok::test
