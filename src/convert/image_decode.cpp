// GIF, TIFF and WebP: their headers, and decoding them whole onto an RGBA canvas.
#include <gif_lib.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "convert/image_codec.h"

namespace verdok::convert::detail {

// calloc zeroes the memory, which makes every pixel transparent black. That matters for GIF frames
// that don't cover the screen. calloc also returns null when width × height × 4 would overflow, so
// that case gives the same memory error.
Result<Canvas> makeCanvas(int width, int height) {
  Canvas canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.pixels.reset(static_cast<std::uint8_t*>(
      std::calloc(static_cast<size_t>(width) * static_cast<size_t>(height), 4)));
  if (!canvas.pixels) return fail("not enough memory for the image");
  return canvas;
}

// ---- GIF (giflib) ----

namespace {

std::string gifReason(int code) {
  const char* text = GifErrorString(code);
  return text ? text : fmt("GIF error %d", code);
}

// giflib's read callback: it pulls up to `n` bytes from the FILE passed to DGifOpen and returns
// how many arrived.
int readFromFile(GifFileType* gif, GifByteType* buffer, int n) {
  return static_cast<int>(
      std::fread(buffer, 1, static_cast<size_t>(n), static_cast<FILE*>(gif->UserData)));
}

struct Gif {
  GifFileType* gif = nullptr;
  ~Gif() {
    int ignored;
    if (gif) DGifCloseFile(gif, &ignored);
  }
};

// giflib puts its error code in `code` when opening fails; gifReason turns it into text.
Status openGif(FILE* file, Gif& out) {
  int code = 0;
  out.gif = DGifOpen(file, readFromFile, &code);
  if (!out.gif) return fail(gifReason(code));
  return {};
}

}  // namespace

// DGifOpen has already read the logical screen descriptor, so the screen size is ready without
// reading any image data.
Result<ImageInfo> gifHeader(FILE* file) {
  Gif gif;
  if (auto st = openGif(file, gif); !st) return fail(st.error());
  return ImageInfo{ImageFormat::GIF, gif.gif->SWidth, gif.gif->SHeight};
}

Result<Canvas> decodeGIF(FILE* file) {
  Gif gif;
  if (auto st = openGif(file, gif); !st) return fail(st.error());
  GifFileType* g = gif.gif;

  // Only what comes before the first image matters: its graphic control extension holds the
  // transparent colour. Later frames are never read.
  int transparent = -1;
  // The loop reads records until the first image descriptor. A terminator first means the GIF has
  // no image, and any giflib error aborts the loop.
  for (bool found = false; !found;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return fail(gifReason(g->Error));
    switch (type) {
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(g, &code, &block) == GIF_ERROR) return fail(gifReason(g->Error));
        // block[0] is the extension's length. Bit 0 of block[1] marks the transparent index held
        // in block[4]. With the bit clear, an earlier setting is reset to -1, so the last control
        // extension before the image wins.
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
          transparent = (block[1] & 0x01) ? block[4] : -1;
        }
        // Sub-blocks are drained until giflib hands back null, so the next record type is read
        // from the right place.
        while (block) {
          if (DGifGetExtensionNext(g, &block) == GIF_ERROR) return fail(gifReason(g->Error));
        }
        break;
      }
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(g) == GIF_ERROR) return fail(gifReason(g->Error));
        found = true;
        break;
      case TERMINATE_RECORD_TYPE:
        return fail("the GIF holds no image");
      // Other record types are skipped, and the loop reads the next record.
      default:
        break;
    }
  }

  const GifImageDesc desc = g->Image;
  // A frame's local colour table takes precedence over the global one.
  const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : g->SColorMap;
  if (!colors) return fail("the GIF has no colour table");

  // The frame is painted where it lies on the logical screen; the rest stays transparent, as
  // a viewer shows it. Parts of a frame outside the screen are cut off.
  auto canvas = makeCanvas(g->SWidth, g->SHeight);
  if (!canvas) return fail(canvas.error());
  // A frame width of 0 or less gives an empty line buffer, and the size guard below then skips
  // reading rows.
  std::vector<GifPixelType> line(static_cast<size_t>(std::max(desc.Width, 0)));
  auto paint = [&](int y) {
    const int top = desc.Top + y;
    if (top < 0 || top >= canvas->height) return;
    std::uint8_t* out = canvas->row(top);
    for (int x = 0; x < desc.Width; ++x) {
      const int left = desc.Left + x;
      if (left < 0 || left >= canvas->width) continue;
      const int index = line[static_cast<size_t>(x)];
      // Transparent pixels, and indices past the colour table, leave the canvas pixel transparent
      // black.
      if (index == transparent || index >= colors->ColorCount) continue;
      const GifColorType& c = colors->Colors[index];
      std::uint8_t* px = out + static_cast<size_t>(left) * 4;
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 0xFF;
    }
  };
  auto readLine = [&](int y) -> Status {
    if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) return fail(gifReason(g->Error));
    paint(y);
    return {};
  };
  if (desc.Width > 0 && desc.Height > 0) {
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      // Example for a 10-row frame: pass 0 fills rows 0 and 8, pass 1 fills row 4, pass 2 fills
      // rows 2 and 6, and pass 3 fills rows 1, 3, 5, 7 and 9. Each line is painted as soon as it
      // is read.
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (auto st = readLine(y); !st) return fail(st.error());
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (auto st = readLine(y); !st) return fail(st.error());
      }
    }
  }
  return std::move(*canvas);
}

// ---- TIFF (libtiff) ----

namespace {

// libtiff reports through callbacks; the first error is the one worth telling.
struct TiffMessages {
  // Stays empty until libtiff reports an error during open or read.
  std::string first;
};

// Later messages are dropped. vsnprintf truncates the first one to 511 characters.
int onTiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages->first.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->first = text;
  }
  // Returning nonzero tells libtiff the message was handled.
  return 1;
}

// Warnings are swallowed so they neither print nor count as errors.
int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Tiff {
  TIFF* tif = nullptr;
  TiffMessages messages;
  ~Tiff() {
    if (tif) TIFFClose(tif);
  }
  // The generic text is used only when libtiff gave no message of its own.
  std::string reason(const char* otherwise) const {
    return messages.first.empty() ? otherwise : messages.first;
  }
};

Status openTiff(FILE* file, Tiff& out) {
  // libtiff closes the descriptor it is given; the FILE keeps its own.
  int fd = ::dup(::fileno(file));
  if (fd < 0) return fail(sysError(errno));
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    ::close(fd);
    return fail("not enough memory");
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, &out.messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, nullptr);
  // The name "image" labels libtiff's messages. The options are freed right away because libtiff
  // has taken what it needs by now.
  out.tif = TIFFFdOpenExt(fd, "image", "r", options);
  TIFFOpenOptionsFree(options);
  if (!out.tif) {
    ::close(fd);
    return fail(out.reason("not a TIFF file"));
  }
  return {};
}

}  // namespace

Result<ImageInfo> tiffHeader(FILE* file) {
  Tiff tiff;
  if (auto st = openTiff(file, tiff); !st) return fail(st.error());
  std::uint32_t width = 0, height = 0;
  // Missing tags leave the sizes at 0, which readImageHeader treats as "no image" rather than an
  // error.
  TIFFGetField(tiff.tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.tif, TIFFTAG_IMAGELENGTH, &height);
  return ImageInfo{ImageFormat::TIFF, width, height};
}

Result<Canvas> decodeTIFF(FILE* file) {
  Tiff tiff;
  if (auto st = openTiff(file, tiff); !st) return fail(st.error());
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.tif, TIFFTAG_IMAGELENGTH, &height);
  // The canvas holds int dimensions, so sizes past INT_MAX are refused before the casts below.
  if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
    return fail("the image has no usable size");
  }
  // TIFFRGBAImageOK writes its reason into a caller buffer of 1024 bytes; a layout the RGBA reader
  // can't handle fails here with that text.
  char why[1024] = "";
  if (!TIFFRGBAImageOK(tiff.tif, why)) return fail(why);

  auto canvas = makeCanvas(static_cast<int>(width), static_cast<int>(height));
  if (!canvas) return fail(canvas.error());
  // libtiff's RGBA reader covers every photometric, bit depth and layout, and fills whole
  // 32-bit words that it packs as R | G << 8 | B << 16 | A << 24, in top-down order as asked.
  auto* words = reinterpret_cast<std::uint32_t*>(canvas->pixels.get());
  // The final argument makes libtiff stop at the first error instead of returning a partly filled
  // image.
  if (!TIFFReadRGBAImageOriented(tiff.tif, width, height, words, ORIENTATION_TOPLEFT, 1)) {
    return fail(tiff.reason("the image data can't be read"));
  }
  // The reader premultiplies colours by alpha; the canvas holds them straight.
  std::uint8_t* px = canvas->pixels.get();
  const size_t count = static_cast<size_t>(width) * height;
  // The words are converted in place: each one is copied out before its bytes are rewritten as R,
  // G, B, A, and memcpy reads it without reinterpreting the byte buffer.
  for (size_t i = 0; i < count; ++i, px += 4) {
    std::uint32_t word;
    std::memcpy(&word, px, 4);
    const unsigned a = TIFFGetA(word);
    unsigned rgb[3] = {TIFFGetR(word), TIFFGetG(word), TIFFGetB(word)};
    for (int k = 0; k < 3; ++k) {
      // This undoes the premultiplication with rounding. With alpha 128 and a stored red of 64,
      // (64·255 + 64) / 128 gives 128. Alpha 0 clears the colour, alpha 255 keeps it, and the min
      // clamps a stored value above alpha to 255.
      if (a == 0) {
        rgb[k] = 0;
      } else if (a < 255) {
        rgb[k] = std::min(255u, (rgb[k] * 255 + a / 2) / a);
      }
      px[k] = static_cast<std::uint8_t>(rgb[k]);
    }
    px[3] = static_cast<std::uint8_t>(a);
  }
  return std::move(*canvas);
}

// ---- WebP (libwebp) ----

namespace {

// Turns libwebp's status codes into message text; codes not listed get a general text.
const char* webpReason(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "not enough memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "the WebP data is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "the WebP data uses a feature that isn't supported";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the WebP data ends early";
    default:
      return "the WebP data can't be decoded";
  }
}

// Reads the rest of the file, at most `limit` bytes.
Result<std::string> readRest(FILE* file, size_t limit) {
  std::string data;
  char buffer[1 << 16];
  // Each chunk is appended before the zero check, so nothing read is lost. The loop ends at the
  // limit, at end of file or on a read error, and SIZE_MAX reads the whole file.
  while (data.size() < limit) {
    size_t got = std::fread(buffer, 1, std::min(sizeof buffer, limit - data.size()), file);
    data.append(buffer, got);
    if (got == 0) break;
  }
  // A stream error may leave errno at 0, so EIO keeps the message meaningful.
  if (std::ferror(file)) return fail(sysError(errno ? errno : EIO));
  return data;
}

}  // namespace

Result<ImageInfo> webpHeader(FILE* file) {
  // The sizes sit in the first chunk; a few dozen bytes are enough.
  auto head = readRest(file, 4096);
  if (!head) return fail(head.error());
  WebPBitstreamFeatures features;
  VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(head->data()), head->size(), &features);
  if (status != VP8_STATUS_OK) return fail(webpReason(status));
  // WebPGetFeatures parses only the leading chunks, so 4096 bytes suffice even for large images.
  return ImageInfo{ImageFormat::WebP, features.width, features.height};
}

Result<Canvas> decodeWebP(FILE* file) {
  // Full decoding needs the whole file in memory; the file was rewound by the caller's fresh open.
  auto data = readRest(file, SIZE_MAX);
  if (!data) return fail(data.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes, data->size(), &features);
  if (status != VP8_STATUS_OK) return fail(webpReason(status));

  if (features.has_animation) {
    // The first frame, as the animation shows it on its canvas.
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail("the WebP decoder can't start");
    options.color_mode = MODE_RGBA;
    // Decoding stays on the calling thread.
    options.use_threads = 0;
    WebPData webp{bytes, data->size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
        WebPAnimDecoderNew(&webp, &options), WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
      return fail("the WebP animation is damaged");
    }
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // Only one GetNext call is made, so later frames are never decoded.
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
      return fail("the first frame of the WebP animation can't be decoded");
    }
    auto canvas =
        makeCanvas(static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height));
    if (!canvas) return fail(canvas.error());
    // The frame buffer belongs to the decoder and is freed along with it on return, so its
    // canvas-sized RGBA pixels are copied out first.
    std::memcpy(canvas->pixels.get(), frame,
                static_cast<size_t>(canvas->width) * canvas->height * 4);
    return std::move(*canvas);
  }

  auto canvas = makeCanvas(features.width, features.height);
  if (!canvas) return fail(canvas.error());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("the WebP decoder can't start");
  config.output.colorspace = MODE_RGBA;  // straight, not premultiplied, alpha
  // With external memory, WebPDecode writes straight into the canvas; its stride of width × 4
  // matches Canvas::row, and `size` bounds the write.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = canvas->pixels.get();
  config.output.u.RGBA.stride = canvas->width * 4;
  config.output.u.RGBA.size = static_cast<size_t>(canvas->width) * canvas->height * 4;
  status = WebPDecode(bytes, data->size(), &config);
  // With external memory, freeing releases only libwebp's own state; the canvas keeps its pixels.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail(webpReason(status));
  return std::move(*canvas);
}

}  // namespace verdok::convert::detail
