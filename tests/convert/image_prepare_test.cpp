// Preparing uploaded images: recognition by content, the header-only size check, and the
// conversion of GIF, BMP, TIFF and WebP into PNGs that keep their pixels and transparency.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "convert/image.h"
#include "convert/image_fixtures.h"
#include "support/files.h"

namespace verdok::convert {
namespace {

namespace fs = std::filesystem;
using test::Pixels;

const std::string kCorpus = VERDOK_CORPUS;

class ImagePrepare : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }

  std::string put(const std::string& name, const std::string& data) {
    std::string path = dir + "/" + name;
    test::writeFile(path, data);
    return path;
  }

  std::string dir = test::makeTempFolder();
};

// Compares RGBA pixels; an invisible pixel's colour doesn't count.
void expectPixels(const Pixels& actual, const Pixels& expected, int tolerance,
                  const std::string& label) {
  ASSERT_EQ(actual.width, expected.width) << label;
  ASSERT_EQ(actual.height, expected.height) << label;
  int wrong = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const std::uint8_t *a = actual.at(x, y), *e = expected.at(x, y);
      const int channels = e[3] == 0 ? 0 : 3;
      bool same = a[3] == e[3];
      for (int k = 0; k < channels; ++k) same = same && std::abs(a[k] - e[k]) <= tolerance;
      if (!same && wrong++ < 3) {
        ADD_FAILURE() << label << " pixel " << x << "," << y << ": got " << int(a[0]) << " "
                      << int(a[1]) << " " << int(a[2]) << " " << int(a[3]) << ", want " << int(e[0])
                      << " " << int(e[1]) << " " << int(e[2]) << " " << int(e[3]);
      }
    }
  }
}

std::string unreadable(const std::string& name) {
  return quote(name) + " isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)";
}

TEST_F(ImagePrepare, RecognisesImagesByContentNotName) {
  struct Case {
    std::string name;  // deliberately misleading where it can be
    std::string path;  // a corpus file; else `data` is written under `name`
    std::string data;
    ImageFormat format;
    int width, height;
  };
  const Pixels small = test::pattern(7, 5, false);
  // Stray bytes between two markers: libjpeg-turbo warns, and its header read reports failure
  // though the image is fine.
  std::string strayJpeg = test::jpegFile(small, 3);
  strayJpeg.insert(20, std::string(2, '\0'));  // after the 16-byte APP0 (JFIF) segment
  const std::vector<Case> cases = {
      {"scan.jpg", "", test::pngFile(small, false), ImageFormat::PNG, 7, 5},
      {"photo.png", "", test::jpegFile(small, 3), ImageFormat::JPEG, 7, 5},
      {"cmyk.bmp", "", test::jpegFile(small, 4), ImageFormat::JPEG, 7, 5},
      {"stray.jpg", "", strayJpeg, ImageFormat::JPEG, 7, 5},
      {"anim.png", "", test::gifFile({9, 4, 0, 0, 1, 1, {0}, {0, 0, 0, 255, 255, 255}}),
       ImageFormat::GIF, 9, 4},
      {"bitmap.gif", "", test::bmpFile(small, false), ImageFormat::BMP, 7, 5},
      {"lossless.tiff", "", test::webpFile(small), ImageFormat::WebP, 7, 5},
      {"image.jpg", kCorpus + "/003-pdflatex-image/image.jpg", "", ImageFormat::JPEG, 300, 200},
      {"smile.tiff", kCorpus + "/007-imagemagick-images/smile.tiff", "", ImageFormat::TIFF, 16, 16},
      {"page-23-Im2.png", kCorpus + "/009-pdflatex-geotopo/page-23-Im2.png", "", ImageFormat::PNG,
       1024, 1024},
  };
  for (const Case& c : cases) {
    const std::string path = c.path.empty() ? put(c.name, c.data) : c.path;
    auto header = readImageHeader(path);
    ASSERT_TRUE(header && *header) << c.name;
    EXPECT_EQ((*header)->format, c.format) << c.name;
    EXPECT_EQ((*header)->width, c.width) << c.name;
    EXPECT_EQ((*header)->height, c.height) << c.name;
    if (!c.path.empty()) continue;  // the corpus is read-only; conversions are tested below

    // JPEG and PNG go to the PDF step untouched; nothing is written beside them.
    auto prepared = prepareImage(path, c.name);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message();
    const bool direct = c.format == ImageFormat::JPEG || c.format == ImageFormat::PNG;
    EXPECT_EQ(*prepared, direct ? path : path + ".converted.png") << c.name;
    EXPECT_EQ(fs::exists(path + ".converted.png"), !direct) << c.name;
  }
}

TEST_F(ImagePrepare, RefusesFilesNoDecoderReads) {
  const std::string png = test::pngFile(test::pattern(4, 4, false), false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.jpg", "just some text, not an image"},
      {"empty.png", ""},
      {"cut.png", png.substr(0, 20)},               // the signature, then the header cut off
      {"bad.bmp", "BM" + std::string(60, '\x7F')},  // no valid bitmap header
      {"short.gif", "GIF89a\x01"},
      {"riff.webp", "RIFF\x10\0\0\0WEBPJUNKJUNKJUNK"},
      {"soi.jpg", "\xFF\xD8\xFF\xD9"},  // a JPEG start and end with nothing between
      {"zero.png", test::pngClaiming(0, 10)},
  };
  for (const auto& [name, data] : cases) {
    auto prepared = prepareImage(put(name, data), name);
    ASSERT_FALSE(prepared) << name;
    EXPECT_EQ(prepared.error().message(), unreadable(name));
  }
  // The upload's name is quoted with escapes.
  auto odd = prepareImage(put("odd", "text"), "say \"cheese\".jpg");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "\"say \\\"cheese\\\".jpg\" isn't a readable image "
            "(supported: JPG, PNG, GIF, BMP, TIFF, WEBP)");
}

TEST_F(ImagePrepare, MissingFileGivesTheSystemsError) {
  const std::string path = dir + "/gone.png";
  auto prepared = prepareImage(path, "gone.png");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(is(prepared.error(), ErrorKind::NotFound));
}

// Headers that claim a size; the files hold no pixel data worth decoding, so a size check
// that came after decoding would report a damaged file (or decode a huge empty canvas).
TEST_F(ImagePrepare, RefusesAbove200MegapixelsFromTheHeaderAlone) {
  auto littleEndian = [](std::string data, size_t at, std::uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) data[at + k] = static_cast<char>(value >> (8 * k));
    return data;
  };
  std::string gif = test::gifFile({1, 1, 0, 0, 1, 1, {0}, {0, 0, 0, 255, 255, 255}});
  gif = littleEndian(littleEndian(gif, 6, 20000, 2), 8, 10001, 2);  // logical screen
  std::string bmp = test::bmpFile(test::pattern(1, 1, false), false);
  bmp = littleEndian(littleEndian(bmp, 18, 20000, 4), 22, 10001, 4);

  struct Case {
    std::string name, data;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"exact.png", test::pngClaiming(20000, 10000), false},  // 200,000,000 exactly passes
      {"big.png", test::pngClaiming(20000, 10001), true},
      {"big.gif", gif, true},
      {"big.bmp", bmp, true},
  };
  for (const Case& c : cases) {
    const std::string path = put(c.name, c.data);
    auto prepared = prepareImage(path, c.name);
    if (!c.refused) {
      ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message();
      EXPECT_EQ(*prepared, path);
      continue;
    }
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().message(),
              quote(c.name) +
                  " is 20000×10001 pixels, which is too large. Resize it below 200 megapixels");
    EXPECT_FALSE(fs::exists(path + ".converted.png"));
  }
}

TEST_F(ImagePrepare, ConvertsOtherFormatsToPngKeepingTransparency) {
  const Pixels opaque = test::pattern(13, 9, false);
  const Pixels translucent = test::pattern(13, 9, true);
  auto tiff = [&](const Pixels& p, bool alpha, int compression) {
    const std::string path = dir + "/made.tiff";
    test::writeTiff(path, p, alpha, compression);
    return test::readFile(path);
  };

  // A GIF's colours come from its palette; index 0 is transparent.
  test::GifSpec gif{6, 4, 0, 0, 6, 4, {}, {0, 0, 0, 200, 30, 40, 10, 220, 90, 250, 250, 5}, 0};
  Pixels gifPixels{6, 4, std::vector<std::uint8_t>(6 * 4 * 4)};
  for (int i = 0; i < 24; ++i) {
    const int index = (i * 7 + i / 6) % 4;
    gif.indices.push_back(static_cast<std::uint8_t>(index));
    if (index != 0) {
      std::memcpy(&gifPixels.rgba[4 * i], &gif.palette[3 * index], 3);
      gifPixels.rgba[4 * i + 3] = 255;
    }
  }

  struct Case {
    std::string name, data;
    Pixels expected;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"clear.gif", test::gifFile(gif), gifPixels, 0},
      {"plain.bmp", test::bmpFile(opaque, false), opaque, 0},
      {"alpha.bmp", test::bmpFile(translucent, true), translucent, 0},
      {"plain.tiff", tiff(opaque, false, COMPRESSION_LZW), opaque, 0},
      // libtiff hands colours premultiplied by alpha; taking that back out may be 1 off.
      {"alpha.tiff", tiff(translucent, true, COMPRESSION_ADOBE_DEFLATE), translucent, 1},
      {"alpha.webp", test::webpFile(translucent), translucent, 0},
  };
  for (const Case& c : cases) {
    const std::string path = put(c.name, c.data);
    auto prepared = prepareImage(path, c.name);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message();
    ASSERT_EQ(*prepared, path + ".converted.png");
    expectPixels(test::readPng(*prepared), c.expected, c.tolerance, c.name);
    // An image without transparency is stored as RGB, so the PDF step passes it through.
    bool anyTransparent = false;
    for (size_t i = 3; i < c.expected.rgba.size(); i += 4)
      anyTransparent |= c.expected.rgba[i] < 255;
    EXPECT_EQ(test::pngColorType(test::readFile(*prepared)), anyTransparent ? 6 : 2) << c.name;
  }
}

TEST_F(ImagePrepare, AnimationsGiveTheirFirstFrame) {
  // GIF: a 3 × 9 frame at (2, 1) on a 6 × 12 screen, each row different, then a second frame of
  // one colour over it. Nine rows take all four passes of an interlaced GIF.
  for (bool interlace : {false, true}) {
    test::GifSpec shape{6, 12, 2, 1, 3, 9, {}, {0, 0, 0, 255, 0, 0, 0, 0, 255, 9, 9, 9}};
    for (int i = 0; i < 27; ++i)
      shape.indices.push_back(static_cast<std::uint8_t>(1 + (i + i / 3) % 3));
    shape.interlace = interlace;
    shape.frames = 2;
    const std::string path = put("frames.gif", test::gifFile(shape));
    auto prepared = prepareImage(path, "frames.gif");
    ASSERT_TRUE(prepared) << prepared.error().message();
    Pixels expected{6, 12, std::vector<std::uint8_t>(6 * 12 * 4, 0)};
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 3; ++x) {
        std::uint8_t* px = expected.at(2 + x, 1 + y);
        const int index = shape.indices[static_cast<size_t>(y * 3 + x)];
        std::memcpy(px, &shape.palette[static_cast<size_t>(3 * index)], 3);
        px[3] = 255;
      }
    }
    expectPixels(test::readPng(*prepared), expected, 0, interlace ? "interlaced GIF" : "GIF");
  }

  // WebP: a translucent first frame, then an opaque one.
  const Pixels first = test::pattern(10, 8, true);
  Pixels second = test::pattern(10, 8, false);
  std::fill(second.rgba.begin(), second.rgba.end(), 200);
  const std::string path = put("frames.webp", test::webpAnimation({first, second}));
  auto prepared = prepareImage(path, "frames.webp");
  ASSERT_TRUE(prepared) << prepared.error().message();
  expectPixels(test::readPng(*prepared), first, 0, "WebP");
}

TEST_F(ImagePrepare, CorpusTiffsConvertToTheSamePixelsAsTheirPng) {
  const std::string folder = kCorpus + "/007-imagemagick-images/";
  const Pixels reference = test::readPng(folder + "smile.png");
  ASSERT_EQ(reference.width, 16);
  for (const char* name :
       {"smile.tiff", "smile-lzw.tiff", "smile-deflate.tiff", "smile-pack-bits.tiff"}) {
    const std::string path = put(name, test::readFile(folder + name));
    auto prepared = prepareImage(path, name);
    ASSERT_TRUE(prepared) << name << ": " << prepared.error().message();
    expectPixels(test::readPng(*prepared), reference, 0, name);
  }
}

TEST_F(ImagePrepare, DamagedImageDataFailsToRead) {
  const Pixels p = test::pattern(40, 30, true);
  const std::string gif =
      test::gifFile({40, 30, 0, 0, 40, 30, std::vector<std::uint8_t>(1200, 1), {0, 0, 0, 9, 9, 9}});
  const std::string webp = test::webpFile(p);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut.gif", gif.substr(0, gif.size() / 2)},
      {"cut.webp", webp.substr(0, webp.size() / 2)},
  };
  for (const auto& [name, data] : cases) {
    auto prepared = prepareImage(put(name, data), name);
    ASSERT_FALSE(prepared) << name;
    const std::string prefix = "couldn't read " + quote(name) + ": ";
    EXPECT_EQ(prepared.error().message().substr(0, prefix.size()), prefix);
    EXPECT_GT(prepared.error().message().size(), prefix.size()) << "the decoder's reason";
  }
}

TEST_F(ImagePrepare, PngThatCantBeWrittenGivesItsError) {
  const std::string gif = test::gifFile({2, 2, 0, 0, 2, 2, {0, 1, 1, 0}, {0, 0, 0, 9, 9, 9}});

  // The file can't be created: the system's message, unchanged.
  const std::string blocked = put("blocked.gif", gif);
  fs::create_directory(blocked + ".converted.png");
  auto prepared = prepareImage(blocked, "blocked.gif");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "open " + blocked + ".converted.png: Is a directory");

  // The encoder's output fails: its message under "couldn't convert".
  const std::string full = put("full.gif", gif);
  fs::create_symlink("/dev/full", full + ".converted.png");
  prepared = prepareImage(full, "full.gif");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "couldn't convert \"full.gif\": write " + full +
                                            ".converted.png: No space left on device");
}

}  // namespace
}  // namespace verdok::convert
