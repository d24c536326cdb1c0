// PNG into a PDF. A PNG without transparency or interlacing keeps its compressed data: PDF's
// Flate filter with the PNG predictors reads PNG's IDAT stream as it is, so those images are
// never decoded. The others are decoded once, into Flate data for the colours and a soft mask.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "convert/image_codec.h"
#include "convert/image_embed.h"

namespace verdok::convert::detail {

namespace {

// Far above any real palette, transparency or colour profile chunk.
constexpr std::uint32_t kMaxSmallChunk = 64 << 20;

// The colour-type codes that IHDR carries.
constexpr int kGray = 0, kRGB = 2, kPalette = 3, kGrayAlpha = 4, kRGBA = 6;

std::uint32_t bigEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// What the chunks of a PNG say, read without its image data.
struct PngLayout {
  // Both dimensions are nonzero and at most 0x7FFFFFFF once readLayout accepts the header.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 0;
  int colorType = 0;
  int interlace = 0;
  // Raw PLTE bytes; after a successful read its length is a nonzero multiple of 3, at most 768.
  std::string palette;  // PLTE: RGB triples
  // Set only by a tRNS chunk whose CRC matched; it forces the decoding path in embedPNG.
  bool transparency = false;
  // Stays empty when no iCCP chunk is present or its profile can't be inflated.
  std::string iccProfile;
  // Each Part holds the offset of the chunk's type and the length of its data, the layout FileData
  // expects when pngChunks is true.
  std::vector<FileData::Part> data;  // the IDAT chunks, in order
};

// Any colour type not listed, such as 1 or 5, gets false, so readLayout rejects its header.
bool validDepth(int colorType, int depth) {
  switch (colorType) {
    case kGray:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRGB:
    case kGrayAlpha:
    case kRGBA:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// An iCCP chunk's profile: a name, a zero, the compression method and a zlib stream.
std::string iccFromChunk(const std::string& chunk) {
  size_t zero = chunk.find('\0');
  // zero + 2 > size means there is no compression-method byte, and a nonzero method byte is
  // refused; both give an empty profile.
  if (zero == std::string::npos || zero + 2 > chunk.size() || chunk[zero + 1] != 0) return {};
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data() + zero + 2));
  z.avail_in = static_cast<uInt>(chunk.size() - zero - 2);
  int rc = Z_OK;
  // Output grows by 64 KiB at a time. If inflate stops at the 16 MiB cap, rc is still Z_OK, so the
  // result is empty, just as it is for a corrupt stream.
  while (rc == Z_OK && out.size() < (16u << 20)) {
    size_t at = out.size();
    out.resize(at + 65536);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    // Trims the unused end of the 64 KiB just added.
    out.resize(out.size() - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// Walks the chunks, reading the small ones that matter and stepping over the image data.
Result<PngLayout> readLayout(FILE* file, off_t size) {
  PngLayout png;
  // The 8-byte signature is stepped over here, not checked.
  off_t at = 8;  // after the signature
  bool first = true;
  for (;;) {
    unsigned char head[8];
    // Each chunk needs at least 12 bytes: length, type and CRC. Every pass seeks explicitly, so
    // the data of skipped chunks is never read.
    if (at + 12 > size || ::fseeko(file, at, SEEK_SET) != 0 || std::fread(head, 1, 8, file) != 8) {
      return fail("the PNG data ends early");
    }
    const std::uint32_t length = bigEndian32(head);
    const std::string type(reinterpret_cast<char*>(head + 4), 4);
    // The chunk must end inside the file. At 33 with length 1000 in a 1040-byte file, 33 + 12 +
    // 1000 = 1045 > 1040, so the chunk is refused.
    if (length > 0x7FFFFFFF || at + 12 + static_cast<off_t>(length) > size) {
      return fail("the PNG data ends early");
    }
    // IHDR must be the first chunk and nowhere else, so a second IHDR also fails.
    if (first != (type == "IHDR")) return fail("the PNG header is damaged");
    first = false;

    if (type == "IDAT") {
      // at + 4 is the offset of the type. The IDAT CRCs aren't checked here, only later when
      // FileData copies the chunks.
      png.data.push_back({at + 4, length});
    } else if (type == "IEND") {
      // Anything after IEND is ignored; chunk types not named below are skipped unread.
      break;
    } else if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "iCCP") {
      if (length > kMaxSmallChunk) return fail(fmt("the PNG's %s chunk is damaged", type.c_str()));
      // Holds the data and its 4 CRC bytes, read in one call.
      std::string chunk(length + 4, '\0');
      if (std::fread(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
        return fail("the PNG data ends early");
      }
      uLong crc =
          crc32(crc32(0, head + 4, 4), reinterpret_cast<const Bytef*>(chunk.data()), length);
      bool intact = crc == bigEndian32(reinterpret_cast<unsigned char*>(chunk.data() + length));
      chunk.resize(length);
      if (type == "IHDR") {
        if (!intact || length != 13) return fail("the PNG header is damaged");
        const auto* b = reinterpret_cast<const unsigned char*>(chunk.data());
        png.width = bigEndian32(b);
        png.height = bigEndian32(b + 4);
        png.depth = b[8];
        png.colorType = b[9];
        png.interlace = b[12];
        // Bytes 10 and 11 are the compression and filter methods, and both must be 0; interlace
        // may be 0 or 1.
        if (png.width == 0 || png.height == 0 || png.width > 0x7FFFFFFF ||
            png.height > 0x7FFFFFFF || !validDepth(png.colorType, png.depth) || b[10] != 0 ||
            b[11] != 0 || png.interlace > 1) {
          return fail("the PNG header is damaged");
        }
      } else if (type == "PLTE") {
        // 768 bytes is 256 RGB entries. A damaged PLTE fails the image, while a damaged tRNS or
        // iCCP is only ignored.
        if (!intact || length == 0 || length % 3 != 0 || length > 768) {
          return fail("the PNG palette is damaged");
        }
        png.palette = std::move(chunk);
      } else if (intact && type == "tRNS") {
        // Like libpng, a damaged ancillary chunk is passed over.
        png.transparency = true;
      } else if (intact && type == "iCCP") {
        png.iccProfile = iccFromChunk(chunk);
      }
    }
    // Steps over the length, type, data and CRC.
    at += 12 + static_cast<off_t>(length);
  }
  return png;
}

// Deflates rows as PNG-predicted data for a stream with /Predictor 15. Every row takes the Paeth
// filter and zlib its fastest level: on a 12-megapixel photo with alpha that comes out about the
// size of the PNG it came from, in a quarter of the time zlib's default level takes.
class FlateRows {
 public:
  // previous_ starts zeroed, so the first row's "up" bytes are 0. line_ has one extra byte for the
  // filter type.
  FlateRows(size_t rowBytes, size_t pixelBytes)
      : pixelBytes_(pixelBytes), previous_(rowBytes, 0), line_(rowBytes + 1) {
    // If initialisation fails, ok_ stays false and every later add or finish returns false.
    ok_ = deflateInit(&z_, Z_BEST_SPEED) == Z_OK;
  }
  ~FlateRows() { deflateEnd(&z_); }
  FlateRows(const FlateRows&) = delete;  // zlib's state points back at z_
  FlateRows& operator=(const FlateRows&) = delete;

  // Paeth example: left 10, up 20, upLeft 5 give a guess of 25 and distances 15, 5 and 20, so up
  // is predicted. Ties prefer left, then up. The uint8 cast makes the difference wrap modulo 256.
  bool add(const std::uint8_t* row) {
    line_[0] = 4;  // Paeth
    for (size_t i = 0; i < previous_.size(); ++i) {
      // Bytes of the first pixel have no left neighbour and use 0. Since pixelBytes_ counts bytes,
      // each byte of a 16-bit sample is compared with the same byte of the pixel before.
      const int left = i >= pixelBytes_ ? row[i - pixelBytes_] : 0;
      const int up = previous_[i];
      const int upLeft = i >= pixelBytes_ ? previous_[i - pixelBytes_] : 0;
      const int guess = left + up - upLeft;
      const int toLeft = std::abs(guess - left), toUp = std::abs(guess - up),
                toUpLeft = std::abs(guess - upLeft);
      const int predicted = toLeft <= toUp && toLeft <= toUpLeft ? left
                            : toUp <= toUpLeft                   ? up
                                                                 : upLeft;
      line_[i + 1] = static_cast<std::uint8_t>(row[i] - predicted);
    }
    // Keeps the unfiltered row as the next row's "up".
    std::memcpy(previous_.data(), row, previous_.size());
    return feed(line_.data(), line_.size(), Z_NO_FLUSH);
  }
  bool finish() { return feed(nullptr, 0, Z_FINISH); }
  std::string take() { return std::move(out_); }

 private:
  // Before each deflate call, at least 64 KiB of out_ past used_ is free. Without Z_FINISH, the
  // loop ends once the input is consumed and room was left over; with Z_FINISH, it ends at stream
  // end. An allocation or stream error clears ok_ for good.
  bool feed(const std::uint8_t* data, size_t size, int flush) {
    if (!ok_) return false;
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      if (out_.size() - used_ < 65536) {
        try {
          // Doubling keeps the number of resizes logarithmic in the output size.
          out_.resize(std::max(out_.size() * 2, used_ + 65536));
        } catch (const std::bad_alloc&) {
          return ok_ = false;
        }
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      z_.avail_out = static_cast<uInt>(out_.size() - used_);
      int rc = deflate(&z_, flush);
      used_ = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_ERROR) return ok_ = false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
    }
    // Until the finish, out_ keeps its spare tail; only then is it cut to the bytes written.
    if (flush == Z_FINISH) out_.resize(used_);
    return true;
  }

  // Zero-initialised, which leaves zlib's allocator fields null, as deflateInit needs for its
  // default allocator.
  z_stream z_{};
  size_t pixelBytes_;
  bool ok_ = false;
  std::vector<std::uint8_t> previous_, line_;
  std::string out_;
  size_t used_ = 0;
};

// Splits decoded rows into colour and alpha, each deflated on its own.
class PdfPixels : public PngRowSink {
 public:
  // One byte a sample at 8 bits, two at 16. For 8-bit RGBA of width 100, colour rows are 300 bytes
  // with 3-byte pixels and alpha rows are 100 bytes. The split buffers exist only when there is
  // alpha.
  bool start(std::uint32_t width, std::uint32_t, int channels, int depth, bool alpha) override {
    width_ = width;
    sampleBytes_ = static_cast<size_t>(depth / 8);
    colors_ = channels - (alpha ? 1 : 0);
    depth_ = depth;
    try {
      color_.emplace(width * colors_ * sampleBytes_, colors_ * sampleBytes_);
      if (alpha) {
        alpha_.emplace(width * sampleBytes_, sampleBytes_);
        colorRow_.resize(width * colors_ * sampleBytes_);
        alphaRow_.resize(width * sampleBytes_);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Returns memory of `size` bytes, reused on each call; nullptr reports an allocation failure.
  std::uint8_t* buffer(size_t size) override {
    try {
      storage_.resize(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return storage_.data();
  }

  // With alpha, interleaved pixels are split apart: a 16-bit RGBA pixel of 8 bytes gives 6 colour
  // bytes and 2 alpha bytes.
  bool row(const std::uint8_t* data) override {
    if (!alpha_) return color_->add(data);
    const size_t colorBytes = static_cast<size_t>(colors_) * sampleBytes_;
    for (size_t x = 0; x < width_; ++x) {
      const std::uint8_t* px = data + x * (colorBytes + sampleBytes_);
      std::memcpy(colorRow_.data() + x * colorBytes, px, colorBytes);
      for (size_t k = 0; k < sampleBytes_; ++k) {
        std::uint8_t a = px[colorBytes + k];
        alphaRow_[x * sampleBytes_ + k] = a;
        // Any alpha byte other than 0xFF marks the image translucent, so at 16 bits only 0xFFFF
        // counts as opaque.
        translucent_ |= a != 0xFF;
      }
    }
    return color_->add(colorRow_.data()) && alpha_->add(alphaRow_.data());
  }

  int colors() const { return colors_; }
  int depth() const { return depth_; }
  // An alpha channel that is opaque everywhere needs no soft mask.
  bool needsMask() const { return alpha_.has_value() && translucent_; }
  // Must run before takeColor or takeAlpha, since only then is each deflate stream complete.
  bool finish() { return color_->finish() && (!alpha_ || alpha_->finish()); }
  std::string takeColor() { return color_->take(); }
  // Meaningful only when alpha_ exists; embedPNG calls it only when needsMask is true.
  std::string takeAlpha() { return alpha_->take(); }

 private:
  size_t width_ = 0, sampleBytes_ = 1;
  int colors_ = 0, depth_ = 8;
  bool translucent_ = false;
  // Optional because FlateRows can't be copied and its size is known only once start runs.
  std::optional<FlateRows> color_, alpha_;
  std::vector<std::uint8_t> colorRow_, alphaRow_, storage_;
};

}  // namespace

Result<EmbeddedImage> embedPNG(QPDF& doc, FILE* file, const std::string& path, off_t size,
                               size_t position) {
  auto damaged = [position](const Error& why) {
    return fail(fmt("image %zu isn't a readable PNG: %s", position, why.message().c_str()));
  };
  auto layout = readLayout(file, size);
  if (!layout) return damaged(layout.error());
  const PngLayout& png = *layout;
  // 16-bit images count 8 decoded bytes a pixel against the limit.
  if (auto st = checkPixels(position, png.width, png.height, png.depth == 16); !st) {
    return fail(st.error());
  }
  if (png.data.empty()) return damaged(Error("the PNG holds no image data"));
  if (png.colorType == kPalette && png.palette.empty()) {
    return damaged(Error("the PNG has no palette"));
  }

  // Pass-through needs no interlacing, no tRNS and no alpha channel, so the IDAT rows already have
  // the form Predictor 15 reads, each row led by its PNG filter byte.
  const bool passThrough =
      png.interlace == 0 && !png.transparency &&
      (png.colorType == kGray || png.colorType == kRGB || png.colorType == kPalette);
  if (passThrough) {
    // A palette image has one component, the index.
    const int colors = png.colorType == kRGB ? 3 : 1;
    QPDFObjectHandle space;
    if (png.colorType == kPalette) {
      // Hival is the number of entries minus one, so a 768-byte palette gives 255. The entries are
      // interpreted in the ICC space, or in DeviceRGB when there is none.
      space = QPDFObjectHandle::newArray(
          {QPDFObjectHandle::newName("/Indexed"), colorSpace(doc, png.iccProfile, 3),
           QPDFObjectHandle::newInteger(static_cast<long long>(png.palette.size() / 3) - 1),
           QPDFObjectHandle::newString(png.palette)});
    } else {
      space = colorSpace(doc, png.iccProfile, colors);
    }
    // With pngChunks true, each IDAT's CRC is checked as the document is written.
    auto data = std::make_shared<FileData>(path, position, size, png.data, true);
    QPDFObjectHandle image =
        imageStream(doc, png.width, png.height, space, png.depth, std::move(data), "/FlateDecode",
                    predictorParms(colors, png.depth, png.width));
    return EmbeddedImage{image, png.width, png.height};
  }

  // Transparency or interlacing: decode once.
  std::rewind(file);
  PdfPixels pixels;
  auto decoded = decodePNG(file, pixels);
  // A failure while flushing the deflate streams is reported as a memory failure.
  if (decoded && !pixels.finish()) decoded = fail("not enough memory");
  if (!decoded) return damaged(decoded.error());

  auto colorData = std::make_shared<HeldData>(pixels.takeColor());
  QPDFObjectHandle image =
      imageStream(doc, png.width, png.height, colorSpace(doc, png.iccProfile, pixels.colors()),
                  pixels.depth(), std::move(colorData), "/FlateDecode",
                  predictorParms(pixels.colors(), pixels.depth(), png.width));
  // An alpha channel that is 0xFF everywhere gets no mask and is dropped.
  if (pixels.needsMask()) {
    auto alphaData = std::make_shared<HeldData>(pixels.takeAlpha());
    QPDFObjectHandle mask = imageStream(
        doc, png.width, png.height, QPDFObjectHandle::newName("/DeviceGray"), pixels.depth(),
        std::move(alphaData), "/FlateDecode", predictorParms(1, pixels.depth(), png.width));
    // The soft mask is a gray image of the same size and depth, holding the alpha values.
    image.getDict().replaceKey("/SMask", mask);
  }
  return EmbeddedImage{image, png.width, png.height};
}

}  // namespace verdok::convert::detail
