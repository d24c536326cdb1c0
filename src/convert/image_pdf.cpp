/*
 * Builds a new PDF in memory with qpdf, one page per prepared image, and hands it to
 * pdfops::writePDF only once every page is built. imagesToPDF resolves the paper once, then for
 * each path checks the context, embeds the image through embedImage, computes its placement with
 * place, and appends a page whose content draws that image as /Im0. Any failure returns early, so
 * nothing is written.
 */
#include "convert/image_pdf.h"

#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "base/text.h"
#include "convert/image_embed.h"
#include "pdfops/writer.h"

namespace verdok::convert {

namespace {

struct Paper {
  double width;
  double height;
};

// The exact, case-sensitive names of the request; anything else means fit.
std::optional<Paper> paperFor(const std::string& pageSize) {
  if (pageSize == "A4") return Paper{595, 842};
  if (pageSize == "Letter") return Paper{612, 792};
  return std::nullopt;
}

// Where an image goes on its page, in points.
struct Placement {
  double pageWidth, pageHeight;
  double x, y, width, height;
};

Placement place(std::int64_t pixelsWide, std::int64_t pixelsHigh, std::optional<Paper> paper) {
  const double w = static_cast<double>(pixelsWide), h = static_cast<double>(pixelsHigh);
  if (!paper) return {w, h, 0, 0, w, h};
  // Scaled to 92 % of the page in the direction that limits it, centred. A landscape image
  // stays unrotated on the portrait page.
  const double imageRatio = w / h, pageRatio = paper->width / paper->height;
  double drawnWidth, drawnHeight;
  if (imageRatio > pageRatio) {
    drawnWidth = 0.92 * paper->width;
    drawnHeight = drawnWidth / imageRatio;
  } else {
    drawnHeight = 0.92 * paper->height;
    drawnWidth = imageRatio * drawnHeight;
  }
  return {paper->width,
          paper->height,
          paper->width / 2 - drawnWidth / 2,
          paper->height / 2 - drawnHeight / 2,
          drawnWidth,
          drawnHeight};
}

// A PDF number: at most four decimals, without trailing zeros, so that 0.92 × 595 is written
// 547.4 and not as the nearest double's long tail.
std::string number(double v) {
  // Traced: 547.4 gives "547.4000" then "547.4"; 3.0 gives "3.0000", "3." then "3"; a tiny
  // negative gives "-0.0000", "-0." then "-0", written as "0".
  std::string s = fmt("%.4f", v);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

QPDFObjectHandle numberObject(double v) {
  // Whole values below 1e15 become PDF integers, so an A4 MediaBox reads 595 842.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    return QPDFObjectHandle::newInteger(static_cast<long long>(v));
  }
  return QPDFObjectHandle::newReal(number(v));
}

void addPage(QPDF& doc, const detail::EmbeddedImage& image, const Placement& at) {
  // The cm matrix scales the image's unit square to width × height and moves it to (x, y); q and Q
  // confine that change to this drawing.
  const std::string content = "q\n" + number(at.width) + " 0 0 " + number(at.height) + " " +
                              number(at.x) + " " + number(at.y) + " cm\n/Im0 Do\nQ\n";
  QPDFObjectHandle page = doc.makeIndirectObject(QPDFObjectHandle::newDictionary({
      {"/Type", QPDFObjectHandle::newName("/Page")},
      {"/MediaBox",
       QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                                   numberObject(at.pageWidth), numberObject(at.pageHeight)})},
      {"/Resources",
       QPDFObjectHandle::newDictionary(
           {{"/XObject", QPDFObjectHandle::newDictionary({{"/Im0", image.xobject}})}})},
      {"/Contents", QPDFObjectHandle::newStream(&doc, content)},
  }));
  // false appends at the end, so pages keep the order of preparedPaths.
  QPDFPageDocumentHelper(doc).addPage(QPDFPageObjectHelper(page), false);
}

}  // namespace

Status imagesToPDF(const Context& ctx, const std::vector<std::string>& preparedPaths,
                   const std::string& pageSize, const std::string& outPath) {
  if (preparedPaths.empty()) return fail("there are no images to convert");
  const std::optional<Paper> paper = paperFor(pageSize);

  QPDF doc;
  try {
    doc.setSuppressWarnings(true);
    doc.emptyPDF();
    for (size_t i = 0; i < preparedPaths.size(); ++i) {
      // Checked before each image, so a cancel or deadline stops the work between images.
      if (auto st = ctx.check(); !st) return fail(st.error());
      // i + 1 is the image's position counted from 1.
      auto image = detail::embedImage(doc, preparedPaths[i], i + 1);
      if (!image) return fail(image.error());
      addPage(doc, *image, place(image->width, image->height, paper));
    }
  } catch (const std::bad_alloc&) {
    return fail("not enough memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return pdfops::writePDF(ctx, doc, outPath);
}

}  // namespace verdok::convert
