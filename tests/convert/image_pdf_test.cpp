// Images to PDF, read back with QPDF and rendered with pdftoppm: what each kind of image becomes,
// where it lies on its page, the PDF step's limits, and stopping when the context ends.
#include "convert/image_pdf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <vector>

#include "base/text.h"
#include "convert/image.h"
#include "convert/image_fixtures.h"
#include "platform/platform.h"
#include "support/files.h"

namespace verdok::convert {
namespace {

namespace fs = std::filesystem;
using test::Pixels;
using test::PngSpec;

// The corpus folder comes from the VERDOK_CORPUS build definition; the tests only read files under
// it and never write there.
const std::string kCorpus = VERDOK_CORPUS;

// Each test gets a fresh temporary folder when the fixture is constructed, and TearDown deletes it
// with everything in it, including the PDF at `out`.
class ImagePdf : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }

  // Writing under a name that was used before replaces the earlier file, as the limit cases do
  // with "edge.png" and "deep.png".
  std::string put(const std::string& name, const std::string& data) {
    std::string path = dir + "/" + name;
    test::writeFile(path, data);
    return path;
  }

  // Builds the PDF, which must succeed, and opens it.
  std::unique_ptr<QPDF> build(const std::vector<std::string>& paths,
                              const std::string& pageSize = "fit") {
    // The PDF always goes to the same path, so each build replaces the last one, and renderPage
    // later reads whatever build wrote most recently.
    out = dir + "/images.pdf";
    // EXPECT rather than ASSERT: a failed build is recorded, but the function still goes on to
    // open the file.
    auto st = imagesToPDF(backgroundContext(), paths, pageSize, out);
    EXPECT_TRUE(st) << st.error().message();
    auto doc = std::make_unique<QPDF>();
    doc->processFile(out.c_str());
    return doc;
  }

  std::string dir = test::makeTempFolder();
  std::string out;
};

// Pages count from 0. The image is looked up only under the resource name /Im0, and at() throws if
// the page doesn't exist.
QPDFObjectHandle pageImage(QPDF& doc, size_t page) {
  QPDFObjectHandle object = doc.getAllPages().at(page);
  return object.getKey("/Resources").getKey("/XObject").getKey("/Im0");
}

// qpdf_dl_generalized undoes Flate, so PNG-derived streams come back as plain samples. DCT data
// isn't decoded at that level, which is why JPEG cases compare the raw bytes instead.
std::string streamText(QPDFObjectHandle stream) {
  auto data = stream.getStreamData(qpdf_dl_generalized);
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

std::string rawText(QPDFObjectHandle stream) {
  auto data = stream.getRawStreamData();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// "/DeviceRGB", "/Indexed /DeviceRGB", "/ICCBased 3".
std::string describeSpace(QPDFObjectHandle space) {
  // A bare name is returned as it is. For /Indexed the base space is described recursively;
  // /ICCBased is given its component count from the profile stream's /N; any other array gives
  // only its family name.
  if (space.isName()) return space.getName();
  std::string kind = space.getArrayItem(0).getName();
  if (kind == "/Indexed") return kind + " " + describeSpace(space.getArrayItem(1));
  if (kind == "/ICCBased") {
    return kind + " " + std::to_string(space.getArrayItem(1).getDict().getKey("/N").getIntValue());
  }
  return kind;
}

// Each int is narrowed to a single byte, so values from 0 to 255 map straight to the bytes the PDF
// holds.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Samples of an image in the layout PDF expects, from 8-bit RGBA pixels.
std::string samples(const Pixels& p, std::initializer_list<int> channels, bool sixteen = false) {
  // Channels are taken from each pixel in the order given, so {0, 1, 2} gives packed RGB and {3}
  // gives the alpha plane that a soft mask holds.
  std::string s;
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    for (int k : channels) {
      s += static_cast<char>(p.rgba[i + k]);
      // For example, 200 becomes the two bytes 0xC8 0xC8, which is 51400 when read as a 16-bit
      // value.
      if (sixteen) s += static_cast<char>(p.rgba[i + k]);  // v × 257, big-endian
    }
  }
  return s;
}

// Any colour type other than 6 gets three channels, which matches the RGB type 2 that it is called
// with here.
PngSpec pngOf(const Pixels& p, int colorType, bool sixteen = false) {
  PngSpec shape{p.width, p.height, colorType, sixteen ? 16 : 8};
  const std::string s =
      colorType == 6 ? samples(p, {0, 1, 2, 3}, sixteen) : samples(p, {0, 1, 2}, sixteen);
  shape.rows.assign(s.begin(), s.end());
  return shape;
}

TEST_F(ImagePdf, EachKindOfImageGoesInAsItShould) {
  const Pixels opaque = test::pattern(11, 7, false);
  const Pixels translucent = test::pattern(11, 7, true);
  const std::string rgbRows = samples(opaque, {0, 1, 2});

  // Grey, 16 bits: every sample distinct in both bytes.
  PngSpec gray16{5, 3, 0, 16};
  // That is 15 pixels (5 × 3). The high bytes step by 17 from 0 to 238 and the low bytes fall from
  // 255 to 241, so a swapped byte order would show.
  for (int i = 0; i < 15; ++i)
    gray16.rows.insert(gray16.rows.end(), {std::uint8_t(i * 17), std::uint8_t(255 - i)});
  // Grey, 1 bit: 10 pixels a row in two bytes.
  PngSpec gray1{10, 2, 0, 1, false, {0b10110011, 0b01000000, 0b01001100, 0b10000000}};
  // Palette, 4 bits.
  PngSpec palette4{
      4, 2, 3, 4, false, {0x01, 0x23, 0x32, 0x10}, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}};
  // Palette with a transparent entry: decoded into RGB and a mask.
  PngSpec paletteAlpha = palette4;
  // Only entries 0 to 2 get an alpha value; entry 3 has none in tRNS, so it stays opaque. The
  // indices 0 1 2 3 / 3 2 1 0 map to black, red, green, blue and back again.
  paletteAlpha.trns = {255, 0, 128};
  const std::string paletteRGB =
      bytes({0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0});
  // Grey with a transparent value (50).
  PngSpec grayKey{3, 2, 0, 8, false, {10, 50, 90, 50, 50, 200}};
  // A grey tRNS is one 16-bit value, 0x0032 = 50. Every pixel equal to 50 gets a mask value of 0,
  // and every other pixel gets 255.
  grayKey.trns = {0, 50};
  PngSpec interlaced = pngOf(opaque, 2);
  interlaced.interlace = true;
  PngSpec withIcc = pngOf(opaque, 2);
  withIcc.icc = test::iccProfile("RGB ");

  struct Case {
    std::string name, data;
    std::string filter, space;
    int depth;
    std::string colorSamples{};  // decoded stream data; empty for JPEG: its bytes are the file's
    std::string maskSamples{};   // the soft mask's, empty when there must be none
  };
  // A case with no mask samples asserts that there is no /SMask. opaque-rgba.png is one such case:
  // an alpha channel that is 255 everywhere produces no mask.
  const std::vector<Case> cases = {
      {"gray.jpg", test::jpegFile(opaque, 1), "/DCTDecode", "/DeviceGray", 8},
      {"rgb.jpg", test::jpegFile(opaque, 3), "/DCTDecode", "/DeviceRGB", 8},
      {"cmyk.jpg", test::jpegFile(opaque, 4), "/DCTDecode", "/DeviceCMYK", 8},
      {"icc.jpg", test::withIccMarker(test::jpegFile(opaque, 3), test::iccProfile("RGB ")),
       "/DCTDecode", "/ICCBased 3", 8},
      // A progressive photo with an sRGB profile.
      {"progressive.jpg", test::readFile(kCorpus + "/003-pdflatex-image/image.jpg"), "/DCTDecode",
       "/ICCBased 3", 8},
      {"rgb.png", test::pngFile(pngOf(opaque, 2)), "/FlateDecode", "/DeviceRGB", 8, rgbRows},
      {"rgb16.png", test::pngFile(pngOf(opaque, 2, true)), "/FlateDecode", "/DeviceRGB", 16,
       samples(opaque, {0, 1, 2}, true)},
      {"gray16.png", test::pngFile(gray16), "/FlateDecode", "/DeviceGray", 16,
       std::string(gray16.rows.begin(), gray16.rows.end())},
      {"gray1.png", test::pngFile(gray1), "/FlateDecode", "/DeviceGray", 1,
       std::string(gray1.rows.begin(), gray1.rows.end())},
      {"palette.png", test::pngFile(palette4), "/FlateDecode", "/Indexed /DeviceRGB", 4,
       std::string(palette4.rows.begin(), palette4.rows.end())},
      {"icc.png", test::pngFile(withIcc), "/FlateDecode", "/ICCBased 3", 8, rgbRows},
      {"rgba.png", test::pngFile(pngOf(translucent, 6)), "/FlateDecode", "/DeviceRGB", 8,
       samples(translucent, {0, 1, 2}), samples(translucent, {3})},
      {"rgba16.png", test::pngFile(pngOf(translucent, 6, true)), "/FlateDecode", "/DeviceRGB", 16,
       samples(translucent, {0, 1, 2}, true), samples(translucent, {3}, true)},
      {"opaque-rgba.png", test::pngFile(pngOf(opaque, 6)), "/FlateDecode", "/DeviceRGB", 8,
       rgbRows},
      {"palette-alpha.png", test::pngFile(paletteAlpha), "/FlateDecode", "/DeviceRGB", 8,
       paletteRGB, bytes({255, 0, 128, 255, 255, 128, 0, 255})},
      {"gray-key.png", test::pngFile(grayKey), "/FlateDecode", "/DeviceGray", 8,
       bytes({10, 50, 90, 50, 50, 200}), bytes({255, 0, 255, 0, 0, 255})},
      {"interlaced.png", test::pngFile(interlaced), "/FlateDecode", "/DeviceRGB", 8, rgbRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = build({put(c.name, c.data)});
    QPDFObjectHandle image = pageImage(*doc, 0);
    QPDFObjectHandle dict = image.getDict();
    ASSERT_TRUE(image.isStream());
    EXPECT_EQ(dict.getKey("/Filter").getName(), c.filter);
    EXPECT_EQ(describeSpace(dict.getKey("/ColorSpace")), c.space);
    EXPECT_EQ(dict.getKey("/BitsPerComponent").getIntValue(), c.depth);
    // Only the CMYK JPEG carries a /Decode array; every other case must have none.
    EXPECT_EQ(dict.getKey("/Decode").isArray(), c.name == "cmyk.jpg") << "Adobe's inverted CMYK";
    if (c.colorSamples.empty()) {
      EXPECT_TRUE(rawText(image) == c.data) << "the JPEG's bytes, unchanged";
    } else {
      // /Colors counts the samples per pixel. A palette image has one index per pixel, so it gets
      // 1, the same as grey.
      EXPECT_EQ(dict.getKey("/DecodeParms").getKey("/Colors").getIntValue(),
                c.space == "/DeviceRGB" || c.space == "/ICCBased 3" ? 3 : 1);
      EXPECT_TRUE(streamText(image) == c.colorSamples) << "colour samples";
    }
    QPDFObjectHandle mask = dict.getKey("/SMask");
    ASSERT_EQ(mask.isStream(), !c.maskSamples.empty());
    if (mask.isStream()) {
      EXPECT_EQ(mask.getDict().getKey("/ColorSpace").getName(), "/DeviceGray");
      // The mask has the same depth as the image, so rgba16.png must carry a 16-bit mask and
      // palette-alpha.png an 8-bit one.
      EXPECT_EQ(mask.getDict().getKey("/BitsPerComponent").getIntValue(), c.depth);
      EXPECT_TRUE(streamText(mask) == c.maskSamples) << "mask samples";
    }
  }
}

TEST_F(ImagePdf, PassedThroughPngKeepsItsCompressedData) {
  // IDAT chunks of a PNG, concatenated, are the stream's raw data; libpng writes one chunk for
  // a small image, so the fixture splits its data over three.
  const std::string png = test::pngFile(pngOf(test::pattern(30, 20, false), 2));
  // The first "IDAT" found is taken to be the chunk type, so the chunk begins 4 bytes earlier, at
  // its length field.
  const size_t idat = png.find("IDAT") - 4;
  // PNG chunk lengths are stored big-endian. The bytes are read as unsigned values so that a byte
  // of 0x80 or above doesn't sign-extend.
  const std::uint32_t length = (std::uint8_t(png[idat]) << 24) |
                               (std::uint8_t(png[idat + 1]) << 16) |
                               (std::uint8_t(png[idat + 2]) << 8) | std::uint8_t(png[idat + 3]);
  // The chunk's data starts after 8 bytes: 4 for the length and 4 for the type.
  const std::string data = png.substr(idat + 8, length);
  // This builds a valid chunk: the length, the type and body, then a CRC-32 computed over the type
  // and body together, as PNG requires.
  auto chunk = [](const std::string& body) {
    std::string typed = "IDAT" + body;
    std::string out;
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(body.size() >> s);
    out += typed;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(crc >> s);
    return out;
  };
  // The last piece takes whatever is left over. For example, 100 bytes split as 33, 33 and 34.
  const size_t third = data.size() / 3;
  // Adding 12 skips the length, type and CRC of the original chunk, together with its data, so the
  // rest of the file (IEND) follows the three new chunks.
  const std::string split = png.substr(0, idat) + chunk(data.substr(0, third)) +
                            chunk(data.substr(third, third)) + chunk(data.substr(2 * third)) +
                            png.substr(idat + 12 + length);
  auto doc = build({put("split.png", split)});
  // The stream must be the three pieces joined back together, byte for byte. This means the
  // converter joins the IDAT data without recompressing it.
  EXPECT_TRUE(rawText(pageImage(*doc, 0)) == data);
}

TEST_F(ImagePdf, FitPagesRenderPixelForPixel) {
  const Pixels opaque = test::pattern(16, 12, false);
  const Pixels translucent = test::pattern(16, 12, true);
  PngSpec interlaced = pngOf(opaque, 2);
  interlaced.interlace = true;
  // Index 0 is the transparent entry in a palette of black and (30, 60, 200).
  const std::string gif =
      put("clear.gif", test::gifFile({4,
                                      4,
                                      0,
                                      0,
                                      4,
                                      4,
                                      {0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0},
                                      {0, 0, 0, 30, 60, 200},
                                      0}));
  // The transparent pixels are expected as white because the page behind them renders white.
  Pixels gifPixels{4, 4, {}};
  for (int index : {0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0}) {
    if (index)
      gifPixels.rgba.insert(gifPixels.rgba.end(), {30, 60, 200, 255});
    else
      gifPixels.rgba.insert(gifPixels.rgba.end(), {255, 255, 255, 255});
  }
  const std::string grayCorpus = kCorpus + "/019-grayscale-image/page-0-X0.png";
  const std::string alphaCorpus = kCorpus + "/009-pdflatex-geotopo/page-23-Im2.png";

  struct Case {
    std::string name, path;
    Pixels expected;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"rgb.png", put("rgb.png", test::pngFile(opaque, false)), opaque, 0},
      {"interlaced.png", put("interlaced.png", test::pngFile(interlaced)), opaque, 0},
      {"rgba.png", put("rgba.png", test::pngFile(translucent, true)), test::overWhite(translucent),
       1},
      {"clear.gif", *prepareImage(gif, "clear.gif"), gifPixels, 0},
      {"page-0-X0.png", grayCorpus, test::readPng(grayCorpus), 0},
      {"page-23-Im2.png", alphaCorpus, test::overWhite(test::readPng(alphaCorpus)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({c.path});
    const Pixels page = test::renderPage(out, 1);
    // On a fit page one point is one pixel, so the rendered size must equal the image's size
    // exactly.
    ASSERT_EQ(page.width, c.expected.width);
    ASSERT_EQ(page.height, c.expected.height);
    int wrong = 0;
    for (size_t i = 0; i < page.rgba.size(); ++i) {
      // The increment only runs once the tolerance is exceeded, so at most three mismatches are
      // reported per case.
      if (std::abs(page.rgba[i] - c.expected.rgba[i]) > c.tolerance && wrong++ < 3) {
        ADD_FAILURE() << "pixel " << i / 4 % page.width << "," << i / 4 / page.width << " channel "
                      << i % 4 << ": got " << int(page.rgba[i]) << ", want "
                      << int(c.expected.rgba[i]);
      }
    }
  }
}

TEST_F(ImagePdf, AdobeCmykJpegShowsItsColours) {
  // ImageMagick writes CMYK JPEGs the way Adobe does: inverted, with the APP14 marker. Read
  // without /Decode, red would show as cyan. (poppler maps CMYK to RGB through a press
  // profile, so red comes out a little muted.)
  const std::string red = dir + "/red-cmyk.jpg";
  // This needs ImageMagick's convert on the PATH, and the test fails if it can't run.
  auto made = platform::run({"convert", "-size", "8x8", "xc:red", "-colorspace", "CMYK", red});
  ASSERT_TRUE(made && made->exitStatus == 0);
  build({red});
  const Pixels page = test::renderPage(out, 1);
  ASSERT_EQ(page.width, 8);
  // The centre pixel of the 8 × 8 image.
  const std::uint8_t* px = page.at(4, 4);
  EXPECT_GT(px[0], 200);
  EXPECT_LT(px[1], 60);
  EXPECT_LT(px[2], 60);
}

// The expected matrices leave a 4% margin on each side. For 4000 × 3000 on A4 (595 × 842), the box
// is 547.4 × 774.64. Width limits the scale to 547.4/4000 = 0.13685, which gives a height of
// 410.55, placed at x = 23.8 and y = (842 − 410.55)/2 = 215.725. For 1000 × 3000, height limits
// the scale instead: 774.64/3000 gives a width of 258.2133.
TEST_F(ImagePdf, PlacesImagesOnTheChosenPage) {
  struct Case {
    int width, height;
    std::string pageSize;
    std::vector<double> mediaBox;
    std::string cm;
  };
  const std::vector<Case> cases = {
      {4000, 3000, "A4", {0, 0, 595, 842}, "547.4 0 0 410.55 23.8 215.725 cm"},
      {4000, 3000, "Letter", {0, 0, 612, 792}, "563.04 0 0 422.28 24.48 184.86 cm"},
      {1000, 3000, "A4", {0, 0, 595, 842}, "258.2133 0 0 774.64 168.3933 33.68 cm"},
      {595, 842, "A4", {0, 0, 595, 842}, "547.4 0 0 774.64 23.8 33.68 cm"},
      {1000, 500, "fit", {0, 0, 1000, 500}, "1000 0 0 500 0 0 cm"},
      {1000, 500, "a4", {0, 0, 1000, 500}, "1000 0 0 500 0 0 cm"},
      {1000, 500, "letter", {0, 0, 1000, 500}, "1000 0 0 500 0 0 cm"},
      {1000, 500, "", {0, 0, 1000, 500}, "1000 0 0 500 0 0 cm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.pageSize);
    // One-bit grey: a large image that costs next to nothing to make.
    PngSpec shape{c.width, c.height, 0, 1};
    // Each row takes (width + 7)/8 bytes. For example, 1000 pixels need 125 bytes, and 3000 rows
    // make 375000 bytes of 0x5A.
    shape.rows.assign(static_cast<size_t>((c.width + 7) / 8) * c.height, 0x5A);
    auto doc = build({put("image.png", test::pngFile(shape))}, c.pageSize);
    QPDFObjectHandle page = doc->getAllPages().at(0);
    std::vector<double> box;
    // According to the expected boxes, lowercase "a4" and "letter" and an empty name all give a
    // page the size of the image, just as "fit" does.
    for (auto& v : page.getKey("/MediaBox").getArrayAsVector()) box.push_back(v.getNumericValue());
    EXPECT_EQ(box, c.mediaBox);
    // The content stream is compared in full: save the state, set the placement matrix, draw /Im0,
    // restore.
    EXPECT_EQ(streamText(page.getKey("/Contents")), "q\n" + c.cm + "\n/Im0 Do\nQ\n");
  }
}

TEST_F(ImagePdf, CorpusImagesBecomePagesInOrder) {
  struct Input {
    std::string path;
    int width, height;
  };
  const std::vector<Input> inputs = {
      {kCorpus + "/003-pdflatex-image/image.jpg", 300, 200},
      {kCorpus + "/007-imagemagick-images/smile.tiff", 16, 16},
      {kCorpus + "/009-pdflatex-geotopo/page-23-Im2.png", 1024, 1024},
      {kCorpus + "/019-grayscale-image/page-0-X0.png", 324, 450},
      {kCorpus + "/007-imagemagick-images/smile.jpg", 16, 16},
  };
  std::vector<std::string> prepared;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The files are staged as 000.jpg, 001.tiff and so on, keeping each extension, while
    // prepareImage is given the original file name.
    const std::string staged = put(fmt("%03zu%s", i, fs::path(inputs[i].path).extension().c_str()),
                                   test::readFile(inputs[i].path));
    auto path = prepareImage(staged, fs::path(inputs[i].path).filename());
    ASSERT_TRUE(path) << path.error().message();
    prepared.push_back(*path);
  }
  auto doc = build(prepared);
  auto pages = doc->getAllPages();
  ASSERT_EQ(pages.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    QPDFObjectHandle image = pageImage(*doc, i);
    EXPECT_EQ(image.getDict().getKey("/Width").getIntValue(), inputs[i].width) << i;
    EXPECT_EQ(image.getDict().getKey("/Height").getIntValue(), inputs[i].height) << i;
    // With the default "fit" size, each page is exactly as wide as its image, and the pages follow
    // the order of the inputs.
    EXPECT_EQ(pages[i].getKey("/MediaBox").getArrayItem(2).getNumericValue(), inputs[i].width);
  }
}

// The limits are checked from the file's size and header before any image data is read, so
// files that only claim a size show them; one on the limit passes.
TEST_F(ImagePdf, RefusesImagesBeyondItsLimits) {
  const std::string ok = put("ok.png", test::pngFile(test::pattern(2, 2, false), false));
  // Truncating to a larger size extends the file with a hole. The 8 × 8 header stays valid, so
  // only the file's size is over the limit.
  auto sparse = [&](const std::string& name, off_t size) {
    const std::string path = put(name, test::pngClaiming(8, 8));
    EXPECT_EQ(::truncate(path.c_str(), size), 0);  // takes no disk space
    return path;
  };
  const std::string gif = test::gifFile({1, 1, 0, 0, 1, 1, {0}, {0, 0, 0, 9, 9, 9}});
  struct Case {
    std::string label;
    std::function<std::string()> make;
    std::string message;  // empty: the image passes
  };
  // 536870912 is 512 MiB. The decoded sizes in the messages work out to 8 bytes a pixel: 8192 ×
  // 8193 × 8 = 536936448, while 8192 × 8192 × 8 lands exactly on the limit and passes. At 8 bits
  // the same size needs half that and passes. Images are numbered from 1, so the second input is
  // "image 2".
  const std::vector<Case> cases = {
      {"file over 512 MiB", [&] { return sparse("big.png", 536870913); },
       "image 2 is a file of 536870913 bytes, more than the limit of 536870912 bytes"},
      {"file of 512 MiB", [&] { return sparse("edge.png", 536870912); }, ""},
      {"200 megapixels", [&] { return put("wide.png", test::pngClaiming(20000, 10000)); },
       "image 2 has 200000000 pixels (20000×10000), more than the limit of 100000000 pixels"},
      {"100 megapixels", [&] { return put("edge.png", test::pngClaiming(10000, 10000)); }, ""},
      {"16 bits, over 512 MiB decoded",
       [&] { return put("deep.png", test::pngClaiming(8192, 8193, 16)); },
       "image 2 would take 536936448 bytes decoded, more than the limit of 536870912 bytes"},
      {"16 bits, 512 MiB decoded",
       [&] { return put("deep.png", test::pngClaiming(8192, 8192, 16)); }, ""},
      {"8 bits, the same size", [&] { return put("deep.png", test::pngClaiming(8192, 8193)); }, ""},
      {"not converted", [&] { return put("raw.gif", gif); }, "image 2 isn't a JPEG or PNG file"},
      {"missing", [&] { return dir + "/gone.png"; },
       "image 2: open " + dir + "/gone.png: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = dir + "/images.pdf";
    // The target is removed before each case so that the exists checks reflect only this run.
    fs::remove(target);
    auto st = imagesToPDF(backgroundContext(), {ok, c.make()}, "A4", target);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(fs::exists(target));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // When the build is refused, no PDF is left behind.
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(ImagePdf, DamagedPngDataIsCaughtAsItIsWritten) {
  std::string png = test::pngFile(test::pattern(20, 20, false), false);
  // Ten bytes past the start of "IDAT" is six bytes into the compressed data. The header stays
  // valid, so the damage can only be found while the data is being copied.
  png[png.find("IDAT") + 10] ^= 0x55;  // inside the compressed data; its CRC no longer fits
  const std::string target = dir + "/images.pdf";
  auto st = imagesToPDF(backgroundContext(), {put("bad.png", png)}, "fit", target);
  ASSERT_FALSE(st);
  // The test only checks that this text appears in the message, so more detail may follow it.
  EXPECT_NE(st.error().message().find("image 1 is damaged: its PNG data fails its checksum"),
            std::string::npos)
      << st.error().message();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ImagePdf, StopsBetweenImagesWhenTheContextEnds) {
  const std::string png = put("a.png", test::pngFile(test::pattern(4, 4, false), false));
  const std::string target = dir + "/images.pdf";

  // The client goes away after the first image.
  std::atomic<int> checks{0};
  // The deadline never arrives. The cancel predicate answers false the first time and true from
  // the second call on.
  Context leaving(Context::Clock::time_point::max(), [&] { return ++checks > 1; });
  auto st = imagesToPDF(leaving, {png, png, png}, "fit", target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrorKind::Canceled)) << st.error().message();
  // The predicate was asked exactly twice, and nothing asked it again after its first true answer.
  EXPECT_EQ(checks.load(), 2);
  EXPECT_FALSE(fs::exists(target));

  // A deadline that has already passed reports DeadlineExceeded rather than Canceled, and even a
  // single image leaves no output.
  Context late(Context::Clock::now() - std::chrono::seconds(1));
  st = imagesToPDF(late, {png}, "fit", target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace verdok::convert
