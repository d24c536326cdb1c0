// Turning pages by changing their display rotation; the content is not redrawn.
#include <cmath>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <vector>

#include "base/text.h"
#include "pdfops/qpdf_support.h"
#include "pdfops/tools.h"
#include "pdfops/validate.h"
#include "pdfops/writer.h"

namespace verdok::pdfops {

namespace {

// The rotation a page is shown with: its own Rotate entry, or else the nearest one among its
// ancestors in the page tree; 0 when there is none or it isn't a number.
long long currentRotation(QPDFObjectHandle page) {
  QPDFObjectHandle rotate = QPDFPageObjectHelper(page).getAttribute("/Rotate", false);
  if (rotate.isInteger()) return rotate.getIntValue();
  if (rotate.isReal()) {
    double value = rotate.getNumericValue();
    // Anything too large to be a sensible angle counts as none.
    if (std::isfinite(value) && std::fabs(value) < 1e15) return static_cast<long long>(value);
  }
  return 0;
}

}  // namespace

Status rotatePDF(const Context& ctx, const std::string& in, const PageSelection* selection,
                 long long angle, const std::string& out, ValidatedDocuments* validated) {
  if (angle % 90 != 0) {
    return fail(fmt("can't turn pages by %lld degrees, only by multiples of 90", angle));
  }
  auto doc = openValidated(ctx, in, Validation::Relaxed, validated);
  if (!doc) return fail(doc.error());

  std::vector<QPDFObjectHandle> pages;
  try {
    pages = (*doc)->getAllPages();
  } catch (...) {
    return fail(detail::within("read pages of " + detail::fileName(in), detail::caughtError()));
  }
  std::vector<int> chosen;
  if (selection) {
    auto selected = selectPages(*selection, static_cast<int>(pages.size()));
    if (!selected) return fail(selected.error());
    if (!selected->empty() && selected->front() == 0) {
      return fail("there is no page 0; pages are counted from 1");
    }
    chosen = std::move(*selected);
  } else {
    for (size_t p = 1; p <= pages.size(); ++p) chosen.push_back(static_cast<int>(p));
  }

  const long long turn = angle % 360;
  int current = 0;
  try {
    for (size_t i = 0; i < chosen.size(); ++i) {
      current = chosen[i];
      if (i % 64 == 0) {
        if (auto st = ctx.check(); !st) return fail(st.error());
      }
      QPDFObjectHandle page = pages[current - 1];
      long long rotation = (currentRotation(page) % 360 + turn) % 360;
      if (rotation < 0) rotation += 360;
      page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotation));
    }
  } catch (...) {
    return fail(detail::within(fmt("rotate page %d", current), detail::caughtError()));
  }
  return writePDF(ctx, **doc, out, {.optimise = true});
}

}  // namespace verdok::pdfops
