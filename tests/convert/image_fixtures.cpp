/*
 * Builds image files for conversion tests from an RGBA buffer (Pixels, four bytes per pixel, row
 * by row, reached through at(x, y)). PNG comes from libpng with an optional hand-inserted iCCP
 * chunk, or from raw chunks that only claim a header. JPEG comes from TurboJPEG, with an optional
 * ICC marker spliced in. GIF comes from giflib, BMP is written by hand, TIFF goes to a file
 * through libtiff, and WebP is made still or animated. readPng, pngColorType and renderPage read
 * results back: renderPage runs pdftoppm and samples the page down so that it can be compared with
 * the source pixels.
 */
#include "convert/image_fixtures.h"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include "platform/platform.h"

namespace verdok::test {

// Each channel is a different function of x and y, so swapped channels, flipped rows or shifted
// pixels change the values. With alpha, the top-left quarter is fully transparent, and the band
// from width/2 up to 3*width/4 has alpha 128 at every height. For width 8 that band is columns 4
// and 5.
Pixels pattern(int width, int height, bool alpha) {
  Pixels p{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = p.at(x, y);
      px[0] = static_cast<std::uint8_t>(x * 37 + y * 11);
      px[1] = static_cast<std::uint8_t>(x * 13 + y * 51 + 80);
      px[2] = static_cast<std::uint8_t>((x * 7) ^ (y * 29));
      px[3] = 255;
      if (!alpha) continue;
      if (x < width / 2 && y < height / 2) {
        std::memset(px, 0, 4);  // the colour of an invisible pixel is not kept by every format
      } else if (x >= width / 2 && x < 3 * width / 4) {
        px[3] = 128;
      }
    }
  }
  return p;
}

// Composites each pixel over white with rounding, (c*a + 255*(255-a) + 127) / 255, and makes the
// result opaque. For example, c = 0 with a = 128 gives 32512 / 255, which is 127.
Pixels overWhite(const Pixels& pixels) {
  Pixels out = pixels;
  for (size_t i = 0; i < out.rgba.size(); i += 4) {
    const unsigned a = out.rgba[i + 3];
    for (int k = 0; k < 3; ++k) {
      out.rgba[i + k] =
          static_cast<std::uint8_t>((out.rgba[i + k] * a + 255 * (255 - a) + 127) / 255);
    }
    out.rgba[i + 3] = 255;
  }
  return out;
}

namespace {

// libpng write callback: the io pointer is the std::string given to png_set_write_fn, and each
// block of output is appended to it.
void appendToString(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// Jumps back to the setjmp in writePng instead of returning, so a libpng error ends the write with
// status 1.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Returns 0 on success or 1 if libpng reported an error. setjmp must come before any libpng call
// that can fail, because onError jumps back to it. shape->rows must hold exactly height
// equal-length rows, since the row length is derived by division.
int writePng(const PngSpec* shape, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  png_set_write_fn(png, out, appendToString, nullptr);
  png_set_IHDR(png, info, shape->width, shape->height, shape->depth, shape->colorType,
               shape->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!shape->palette.empty()) {
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(shape->palette.data()),
                 static_cast<int>(shape->palette.size() / 3));
  }
  if (!shape->trns.empty()) {
    // For palette images (colour type 3), trns lists one alpha value per palette entry. Otherwise
    // its first two bytes are a big-endian grey key, also copied into red, and six bytes give a
    // full RGB key.
    if (shape->colorType == 3) {
      png_set_tRNS(png, info, shape->trns.data(), static_cast<int>(shape->trns.size()), nullptr);
    } else {
      png_color_16 key{};
      key.gray = key.red = static_cast<png_uint_16>(shape->trns[0] << 8 | shape->trns[1]);
      if (shape->trns.size() >= 6) {
        key.green = static_cast<png_uint_16>(shape->trns[2] << 8 | shape->trns[3]);
        key.blue = static_cast<png_uint_16>(shape->trns[4] << 8 | shape->trns[5]);
      }
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
  }
  // The row pointers point straight into shape->rows. The const_cast is needed only because
  // png_set_rows takes non-const pointers.
  std::vector<png_bytep> rows(static_cast<size_t>(shape->height));
  const size_t rowBytes = shape->rows.size() / static_cast<size_t>(shape->height);
  for (int y = 0; y < shape->height; ++y) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(shape->rows.data()) + y * rowBytes;
  }
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

// Lays out a PNG chunk: the data length as 4 big-endian bytes, the type, the data, then a CRC-32
// over type and data. For example, an IHDR chunk with 13 data bytes takes 25 bytes.
std::string chunk(const char* type, const std::string& data) {
  std::string out;
  auto put32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  };
  put32(static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + data;
  out += body;
  put32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

}  // namespace

// Throws if libpng fails. A profile goes in as an iCCP chunk at offset 33, the 8-byte signature
// plus the 25-byte IHDR chunk, so it sits after the header and before the image data.
std::string pngFile(const PngSpec& shape) {
  std::string out;
  if (writePng(&shape, &out) != 0) throw std::runtime_error("libpng could not write the fixture");
  if (!shape.icc.empty()) {
    // Put in by hand: libpng checks a profile thoroughly before it writes one, and the
    // fixtures' profiles are only headers.
    uLongf size = compressBound(static_cast<uLong>(shape.icc.size()));
    // compressBound gives the largest possible size, and the resize trims to what compress
    // actually wrote. The chunk data is the name "profile", its terminating zero, a zero
    // compression method byte, then the zlib stream.
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(shape.icc.data()), static_cast<uLong>(shape.icc.size()));
    packed.resize(size);
    out.insert(33, chunk("iCCP", std::string("profile\0\0", 9) + packed));
  }
  return out;
}

// Builds a 132-byte profile that is only an ICC header: its size field, the device class at 12,
// the colour space at 16, the connection space at 20 and the signature at 36. colorSpace must be
// exactly four characters (for example "RGB "), or the replace changes the profile's length.
std::string iccProfile(const char* colorSpace) {
  std::string p(132, '\0');
  auto put32 = [&](size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[at + k] = static_cast<char>(v >> (24 - 8 * k));
  };
  put32(0, 132);
  put32(8, 0x02100000);
  p.replace(12, 4, "mntr");
  p.replace(16, 4, colorSpace);
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  return p;
}

// Inserts a marker segment right after the JPEG's first two bytes. Its length field counts the
// payload plus its own two bytes, big-endian, so the payload must stay under 65534 bytes. A
// 132-byte profile gives a payload of 146 bytes and a length of 148.
std::string withIccMarker(const std::string& jpeg, const std::string& profile) {
  std::string payload = std::string("ICC_PROFILE\0", 12) + '\x01' + '\x01' + profile;
  std::string marker = "\xFF\xE2";
  marker += static_cast<char>((payload.size() + 2) >> 8);
  marker += static_cast<char>((payload.size() + 2) & 0xFF);
  return jpeg.substr(0, 2) + marker + payload + jpeg.substr(2);
}

// Colour type 6 keeps all four bytes of each pixel, and type 2 drops the alpha byte. Pixels are
// appended in row order, so rows.size() is height*width*4 or height*width*3, as writePng expects.
std::string pngFile(const Pixels& pixels, bool alpha) {
  PngSpec shape{pixels.width, pixels.height, alpha ? 6 : 2};
  for (size_t i = 0; i < pixels.rgba.size(); i += 4) {
    shape.rows.insert(shape.rows.end(), pixels.rgba.begin() + static_cast<long>(i),
                     pixels.rgba.begin() + static_cast<long>(i) + (alpha ? 4 : 3));
  }
  return pngFile(shape);
}

// The header reports whatever width, height, depth and colour type the caller gives, followed by a
// single IDAT chunk carrying the fixed eight bytes in emptyZlib and no row data. This lets
// decoding be tested against what the header merely claims. The three zero bytes are the
// compression, filter and interlace methods.
std::string pngClaiming(std::uint32_t width, std::uint32_t height, int depth, int colorType) {
  std::string ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>(v >> s);
  }
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colorType);
  ihdr += std::string(3, '\0');
  const std::string emptyZlib("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);
  return "\x89PNG\r\n\x1A\n" + chunk("IHDR", ihdr) + chunk("IDAT", emptyZlib) + chunk("IEND", "");
}

// components selects the output: 4 gives CMYK, 1 gives greyscale, and any other value gives colour
// with 4:2:0 subsampling. A pitch of 0 lets TurboJPEG take width times pixel size. Throws with the
// library's message on failure.
std::string jpegFile(const Pixels& pixels, int components, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc;
  if (components == 4) {
    // Plain (not inverted) CMYK of the colours, black left empty.
    std::vector<std::uint8_t> cmyk(pixels.rgba.size());
    for (size_t i = 0; i < cmyk.size(); i += 4) {
      for (int k = 0; k < 3; ++k) cmyk[i + k] = static_cast<std::uint8_t>(255 - pixels.rgba[i + k]);
      cmyk[i + 3] = 0;
    }
    rc = tjCompress2(tj, cmyk.data(), pixels.width, 0, pixels.height, TJPF_CMYK, &out, &size,
                     TJSAMP_444, quality, 0);
  } else {
    rc = tjCompress2(tj, pixels.rgba.data(), pixels.width, 0, pixels.height, TJPF_RGBA, &out, &size,
                     components == 1 ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
  }
  if (rc != 0) throw std::runtime_error(tjGetErrorStr2(tj));
  // The output buffer is allocated by TurboJPEG, so it is copied into a string and freed with
  // tjFree.
  std::string data(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return data;
}

namespace {

// giflib output callback: UserData is the string passed to EGifOpen. Returning length reports that
// all bytes were taken.
int appendGif(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  return length;
}

}  // namespace

// Writes a GIF89 file, which the graphics control extension for transparency needs. The global
// palette has palette.size()/3 colours. Every frame has the same position and size. When
// transparent is 0 or more, each frame gets a control block that sets the transparent flag and
// gives that palette index.
std::string gifFile(const GifSpec& shape) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, appendGif, &error);
  EGifSetGifVersion(gif, true);
  const int colors = static_cast<int>(shape.palette.size() / 3);
  ColorMapObject* map = GifMakeMapObject(colors, nullptr);
  std::memcpy(map->Colors, shape.palette.data(), shape.palette.size());
  EGifPutScreenDesc(gif, shape.width, shape.height, 8, 0, map);
  for (int frame = 0; frame < shape.frames; ++frame) {
    if (shape.transparent >= 0) {
      GifByteType control[4] = {0x01, 0, 0, static_cast<GifByteType>(shape.transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, shape.left, shape.top, shape.frameWidth, shape.frameHeight, shape.interlace,
                     nullptr);
    std::vector<GifPixelType> line(static_cast<size_t>(shape.frameWidth));
    auto put = [&](int y) {
      for (int x = 0; x < shape.frameWidth; ++x) {
        // Later frames are one flat colour, so a decoder that reads past the first shows.
        line[static_cast<size_t>(x)] =
            frame == 0 ? shape.indices[static_cast<size_t>(y * shape.frameWidth + x)]
                       : static_cast<GifPixelType>(frame % colors);
      }
      EGifPutLine(gif, line.data(), shape.frameWidth);
    };
    // EGifPutLine takes rows in file order, so interlaced frames are fed in the four-pass order.
    // For 8 rows the order is 0, 4, 2, 6, 1, 3, 5, 7.
    if (shape.interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < shape.frameHeight; y += kStep[pass]) put(y);
      }
    } else {
      for (int y = 0; y < shape.frameHeight; ++y) put(y);
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

// The 54-byte header is the 14-byte file header plus the 40-byte info header. Pixels are stored as
// BGR or BGRA, bottom row first, with each row padded to a multiple of 4 bytes. For example, width
// 5 without alpha takes 15 bytes per row, padded to 16.
std::string bmpFile(const Pixels& pixels, bool alpha) {
  const int bytesPerPixel = alpha ? 4 : 3;
  const int stride = (pixels.width * bytesPerPixel + 3) / 4 * 4;
  const std::uint32_t dataSize = static_cast<std::uint32_t>(stride * pixels.height);
  std::string out;
  auto put16 = [&](std::uint32_t v) {
    out += static_cast<char>(v), out += static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  out += "BM";
  put32(54 + dataSize);
  put32(0);
  put32(54);
  put32(40);  // BITMAPINFOHEADER
  put32(static_cast<std::uint32_t>(pixels.width));
  put32(static_cast<std::uint32_t>(pixels.height));  // positive: rows from the bottom
  put16(1);
  put16(static_cast<std::uint32_t>(bytesPerPixel * 8));
  put32(0);  // BI_RGB
  put32(dataSize);
  put32(2835), put32(2835), put32(0), put32(0);
  for (int y = pixels.height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < pixels.width; ++x) {
      const std::uint8_t* px = pixels.at(x, y);
      row += static_cast<char>(px[2]), row += static_cast<char>(px[1]),
          row += static_cast<char>(px[0]);
      if (alpha) row += static_cast<char>(px[3]);
    }
    row.resize(static_cast<size_t>(stride), '\0');
    out += row;
  }
  return out;
}

// Writes to path rather than returning bytes. The image is 8 bits per sample, interleaved RGB or
// RGBA, with 4 rows per strip, so images taller than 4 rows span several strips. compression is
// passed to libtiff as given. Alpha is marked as unassociated, meaning the colours are not
// premultiplied. Throws if the file cannot be created.
void writeTiff(const std::string& path, const Pixels& pixels, bool alpha, int compression) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) throw std::runtime_error("libtiff could not create " + path);
  const int samples = alpha ? 4 : 3;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pixels.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pixels.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
  if (alpha) {
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<std::uint8_t> row(static_cast<size_t>(pixels.width * samples));
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x)
      std::memcpy(&row[static_cast<size_t>(x * samples)], pixels.at(x, y), samples);
    TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
  }
  TIFFClose(tif);
}

// Lossless encoding with a stride of width*4. The encoder's buffer is copied and then released
// with WebPFree.
std::string webpFile(const Pixels& pixels) {
  std::uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(pixels.rgba.data(), pixels.width, pixels.height,
                                       pixels.width * 4, &out);
  std::string data(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return data;
}

// frames must not be empty: the canvas size comes from the first frame. Frames are stamped 100 ms
// apart. The closing add with a null picture at the next timestamp gives the last frame its
// duration before the file is assembled.
std::string webpAnimation(const std::vector<Pixels>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const Pixels& frame : frames) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = frame.width;
    picture.height = frame.height;
    WebPPictureImportRGBA(&picture, frame.rgba.data(), frame.width * 4);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

// Uses libpng's simplified reader to decode any PNG to 8-bit RGBA, tightly packed. Returns an
// empty Pixels if the file cannot be opened or decoded.
Pixels readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  Pixels p{static_cast<int>(image.width), static_cast<int>(image.height),
           std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return {};
  return p;
}

int pngColorType(const std::string& data) {
  // Byte 25 is the colour type: 8 signature bytes, the 4-byte length, the 4-byte type, 4 bytes
  // each of width and height, then 1 byte of bit depth. Data too short to reach it gives -1.
  return data.size() > 25 ? static_cast<unsigned char>(data[25]) : -1;
}

// pdftoppm renders the 1-based page at 288 dpi to a single PPM on standard output. Returns an
// empty Pixels if the run fails, the header doesn't parse or the output is too short.
Pixels renderPage(const std::string& pdf, int page) {
  const std::string n = std::to_string(page);
  auto run = platform::run({"pdftoppm", "-r", "288", "-f", n, "-l", n, "-singlefile", pdf});
  if (!run || run->exitStatus != 0) return {};
  // P6 <width> <height> 255, one white-space byte, then RGB.
  const std::string& ppm = run->output;
  int width = 0, height = 0, max = 0, used = 0;
  // %n records how many characters the header took. The +1 then skips the single white-space byte
  // before the RGB data.
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &used) != 3) return {};
  const char* rgb = ppm.data() + used + 1;
  if (ppm.size() < static_cast<size_t>(used + 1) + static_cast<size_t>(width) * height * 3)
    return {};
  // The page is sampled down fourfold to 72 dpi, one pixel per point. Each output pixel takes the
  // source pixel at (4x+2, 4y+2), near the middle of its 4x4 block. Leftover edge columns and rows
  // are dropped by the integer division.
  Pixels p{width / 4, height / 4,
           std::vector<std::uint8_t>(static_cast<size_t>(width / 4) * (height / 4) * 4)};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      std::memcpy(p.at(x, y), rgb + 3 * (static_cast<size_t>(4 * y + 2) * width + 4 * x + 2), 3);
      p.at(x, y)[3] = 255;
    }
  }
  return p;
}

}  // namespace verdok::test
