/*
 * Recognises an image by its first bytes and reads only that format's header for its size. For
 * Images to PDF it passes JPEG and PNG through unchanged. Other formats are decoded onto an RGBA
 * canvas and written back out as PNG beside the staged file. readImageHeader opens the file,
 * sniffs it, rewinds it and hands the same FILE to the header reader. prepareImage then opens the
 * file again for the full decode. Every opened file sits in a File, so each early return closes
 * it.
 */
#include "convert/image.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "convert/image_codec.h"

namespace verdok::convert {

using detail::File;

namespace detail {

Result<FILE*> openForReading(const std::string& path) {
  // The "e" mode flag, a glibc extension, opens the file close-on-exec.
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return fail(pathError("open", path, errno));
  return file;
}

std::optional<ImageFormat> sniffFormat(const unsigned char* data, size_t size) {
  auto startsWith = [&](std::string_view magic, size_t at = 0) {
    // The size is checked first, so a file shorter than a signature never compares past its bytes.
    return size >= at + magic.size() && std::memcmp(data + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (startsWith("\xFF\xD8\xFF"sv)) return ImageFormat::JPEG;
  if (startsWith("\x89PNG\r\n\x1A\n"sv)) return ImageFormat::PNG;
  if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv)) return ImageFormat::GIF;
  if (startsWith("BM"sv)) return ImageFormat::BMP;
  // Classic TIFF and BigTIFF, in both byte orders.
  if (startsWith("II*\0"sv) || startsWith("MM\0*"sv) || startsWith("II+\0"sv) ||
      startsWith("MM\0+"sv)) {
    return ImageFormat::TIFF;
  }
  // This needs 12 bytes ("WEBP" at offset 8), which fits within kSniffBytes.
  if (startsWith("RIFF"sv) && startsWith("WEBP"sv, 8)) return ImageFormat::WebP;
  return std::nullopt;
}

}  // namespace detail

namespace {

Result<ImageInfo> headerOf(ImageFormat format, FILE* file) {
  switch (format) {
    case ImageFormat::JPEG: {
      auto jpeg = detail::jpegHeader(file);
      if (!jpeg) return fail(jpeg.error());
      return ImageInfo{format, jpeg->width, jpeg->height};
    }
    case ImageFormat::PNG:
      return detail::pngHeader(file);
    case ImageFormat::GIF:
      return detail::gifHeader(file);
    case ImageFormat::BMP:
      return detail::bmpHeader(file);
    case ImageFormat::TIFF:
      return detail::tiffHeader(file);
    case ImageFormat::WebP:
      return detail::webpHeader(file);
  }
  // Reached only for a value outside the listed enumerators.
  return fail("unknown format");
}

Result<detail::Canvas> decode(ImageFormat format, FILE* file) {
  switch (format) {
    case ImageFormat::GIF:
      return detail::decodeGIF(file);
    case ImageFormat::BMP:
      return detail::decodeBMP(file);
    case ImageFormat::TIFF:
      return detail::decodeTIFF(file);
    case ImageFormat::WebP:
      return detail::decodeWebP(file);
    case ImageFormat::JPEG:
    case ImageFormat::PNG:
      break;
  }
  // prepareImage returns before decoding JPEG and PNG, so they land here only if called directly.
  return fail("this format is not converted");
}

}  // namespace

Result<std::optional<ImageInfo>> readImageHeader(const std::string& path) {
  auto opened = detail::openForReading(path);
  if (!opened) return fail(opened.error());
  File file(*opened);

  unsigned char magic[detail::kSniffBytes];
  // A file shorter than 16 bytes gives a short read, which sniffFormat judges by `got`; only a
  // stream error is reported as a failure.
  size_t got = std::fread(magic, 1, sizeof magic, file.file);
  if (std::ferror(file.file)) return fail(pathError("read", path, errno));
  auto format = detail::sniffFormat(magic, got);
  if (!format) return std::optional<ImageInfo>();

  // The header readers expect the file at its start, and the sniff read has moved it forward.
  std::rewind(file.file);
  auto info = headerOf(*format, file.file);
  // A header the decoder rejects, or one without a size, is no image the PDF step could place.
  if (!info || info->width < 1 || info->height < 1) return std::optional<ImageInfo>();
  // The readers' formats are not relied on; the sniffed format is the one kept.
  info->format = *format;
  return std::optional<ImageInfo>(*info);
}

Result<std::string> prepareImage(const std::string& stagedPath, const std::string& uploadName) {
  // Quoted once here, so each message below shows the name escaped the same way.
  const std::string name = quote(uploadName);

  // 1-2. Only the header is read, so the size check below costs no decoding.
  auto header = readImageHeader(stagedPath);
  if (!header) return fail(header.error());
  if (!*header) {
    return fail(
        fmt("%s isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)", name.c_str()));
  }
  const ImageInfo info = **header;

  // 3. Exactly the limit passes.
  if (static_cast<double>(info.width) * static_cast<double>(info.height) > kMaxPreparedPixels) {
    // Products are taken in double so huge sizes can't overflow. Example: 20000×10000 is exactly
    // 200,000,000 and passes, while 20001×10000 fails, and "%.0f" of 200 prints "200".
    return fail(fmt("%s is %lld×%lld pixels, which is too large. Resize it below %.0f megapixels",
                    name.c_str(), static_cast<long long>(info.width),
                    static_cast<long long>(info.height), kMaxPreparedPixels / 1e6));
  }

  // 4. The PDF step embeds these as they are.
  if (info.format == ImageFormat::JPEG || info.format == ImageFormat::PNG) return stagedPath;

  // 5-6. The decoders deliver non-premultiplied 8-bit RGBA with the image's transparency.
  detail::Canvas canvas;
  {
    // The header read closed its copy, so the decoder gets a fresh handle at the file's start; the
    // block closes it before writing begins.
    auto opened = detail::openForReading(stagedPath);
    if (!opened) return fail(opened.error());
    File file(*opened);
    auto decoded = decode(info.format, file.file);
    if (!decoded) {
      return fail(fmt("couldn't read %s: %s", name.c_str(), decoded.error().message().c_str()));
    }
    canvas = std::move(*decoded);
  }

  // 7. A failed encoding leaves its partial file to the staging folder's removal.
  std::string converted = stagedPath + ".converted.png";
  // Example: "a.gif" becomes "a.gif.converted.png", in the same folder.
  FILE* out = std::fopen(converted.c_str(), "wbe");
  if (!out) return fail(pathError("open", converted, errno));
  if (auto st = detail::encodePNG(canvas, out, converted); !st) {
    std::fclose(out);
    return fail(fmt("couldn't convert %s: %s", name.c_str(), st.error().message().c_str()));
  }
  // Buffered output may only fail to write when flushed, so the close result decides success.
  if (std::fclose(out) != 0) return fail(pathError("close", converted, errno));

  // 8.
  return converted;
}

}  // namespace verdok::convert
