// PNG through libpng: the header read and the encoder for converted images.
//
// libpng reports errors by longjmp. The functions that call setjmp keep only plain values in
// their own frame and leave every C++ object to their callers, so nothing is skipped.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "convert/image_codec.h"

namespace verdok::convert::detail {

namespace {

struct PngReport {
  char message[256] = "";
  int writeErrno = 0;  // set when the encoder's output failed
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
  auto* report = static_cast<PngReport*>(png_get_error_ptr(png));
  std::snprintf(report->message, sizeof report->message, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Returns 0, or 1 after a libpng error described in `report`.
int readHeader(FILE* file, PngReport* report, png_uint_32* width, png_uint_32* height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, report, onPngError, onPngWarning);
  if (!png) return 1;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_init_io(png, file);
  // The size limits are this program's own; libpng's default of a million pixels a side would
  // turn a merely large image into an unreadable one.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

// Returns 0, 1 after a libpng error described in `report`, or 2 when the sink stopped.
int readRows(FILE* file, PngReport* report, PngRowSink* sink) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, report, onPngError, onPngWarning);
  if (!png) return 1;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_init_io(png, file);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_set_expand(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const bool alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0;
  int stopped =
      !sink->start(width, height, png_get_channels(png, info), png_get_bit_depth(png, info), alpha);
  std::uint8_t* rows = nullptr;
  if (!stopped) {
    rows = sink->buffer(passes > 1 ? rowBytes * height : rowBytes);
    stopped = rows == nullptr;
  }
  if (!stopped && passes > 1) {
    // Each pass fills in more pixels of rows already in the buffer.
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, rows + y * rowBytes, nullptr);
    }
    for (png_uint_32 y = 0; y < height && !stopped; ++y) stopped = !sink->row(rows + y * rowBytes);
  } else if (!stopped) {
    for (png_uint_32 y = 0; y < height && !stopped; ++y) {
      png_read_row(png, rows, nullptr);
      stopped = !sink->row(rows);
    }
  }
  // The end is read too, so that data cut short after the last row still counts as damage.
  if (!stopped) png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return stopped ? 2 : 0;
}

void writeToFile(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, file) != length) {
    static_cast<PngReport*>(png_get_error_ptr(png))->writeErrno = errno ? errno : EIO;
    png_error(png, "write failed");
  }
}

void flushFile(png_structp png) {
  if (std::fflush(static_cast<FILE*>(png_get_io_ptr(png))) != 0) {
    static_cast<PngReport*>(png_get_error_ptr(png))->writeErrno = errno ? errno : EIO;
    png_error(png, "write failed");
  }
}

// Returns 0, or 1 after a libpng error described in `report`. `rowBuffer` holds one RGB row.
int writePng(const Canvas* canvas, bool opaque, std::uint8_t* rowBuffer, FILE* file,
             PngReport* report) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, report, onPngError, onPngWarning);
  if (!png) return 1;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  png_set_write_fn(png, file, writeToFile, flushFile);
  png_set_IHDR(png, info, static_cast<png_uint_32>(canvas->width),
               static_cast<png_uint_32>(canvas->height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < canvas->height; ++y) {
    const std::uint8_t* row = canvas->row(y);
    if (opaque) {
      for (int x = 0; x < canvas->width; ++x) std::memcpy(rowBuffer + 3 * x, row + 4 * x, 3);
      png_write_row(png, rowBuffer);
    } else {
      png_write_row(png, row);
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

Result<ImageInfo> pngHeader(FILE* file) {
  PngReport report;
  png_uint_32 width = 0, height = 0;
  if (readHeader(file, &report, &width, &height) != 0) {
    return fail(report.message[0] ? report.message : "not enough memory");
  }
  return ImageInfo{ImageFormat::PNG, width, height};
}

Status decodePNG(FILE* file, PngRowSink& sink) {
  PngReport report;
  switch (readRows(file, &report, &sink)) {
    case 0:
      return {};
    case 2:
      return fail("stopped");
    default:
      return fail(report.message[0] ? report.message : "not enough memory");
  }
}

Status encodePNG(const Canvas& canvas, FILE* file, const std::string& path) {
  // An image without any transparency is written as RGB, a quarter smaller, and goes into the
  // PDF as it is, with no soft mask to build.
  bool opaque = true;
  const size_t count = static_cast<size_t>(canvas.width) * canvas.height;
  for (size_t i = 0; i < count && opaque; ++i) opaque = canvas.pixels.get()[4 * i + 3] == 0xFF;

  std::vector<std::uint8_t> rowBuffer(static_cast<size_t>(canvas.width) * 3);
  PngReport report;
  if (writePng(&canvas, opaque, rowBuffer.data(), file, &report) != 0) {
    if (report.writeErrno) return fail(pathError("write", path, report.writeErrno));
    return fail(report.message[0] ? report.message : "not enough memory");
  }
  // Writing the buffered tail is still the encoder's output; closing is the caller's.
  if (std::fflush(file) != 0) return fail(pathError("write", path, errno));
  return {};
}

}  // namespace verdok::convert::detail
