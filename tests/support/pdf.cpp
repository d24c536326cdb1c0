/*
 * Builds small PDFs in memory with QPDF, coding each page by its width, and reads page codes and
 * rotations back from files.
 */
#include "support/pdf.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace verdok::test {

std::string makePdf(int pages, const std::vector<int>& rotations) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (int k = 1; k <= pages; ++k) {
    // Page k is 100 + k points wide, e.g. page 3 is 103 wide, and pageCodes takes 100 off to get 3
    // back.
    auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + std::to_string(100 + k) + " 200] >>");
    // Pages past the end of rotations, or with 0, get no /Rotate key.
    if (k - 1 < static_cast<int>(rotations.size()) && rotations[k - 1] != 0)
      page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotations[k - 1]));
    helper.addPage(pdf.makeIndirectObject(page), false);
  }
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

namespace {
template <class F>
std::vector<int> eachPage(const std::string& path, F f) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  std::vector<int> out;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) out.push_back(f(page));
  return out;
}
}  // namespace

std::vector<int> pageCodes(const std::string& path) {
  return eachPage(path, [](QPDFPageObjectHelper& p) {
    // MediaBox item 2 is the right edge, which is the width here because the left edge is 0.
    return static_cast<int>(p.getAttribute("/MediaBox", false).getArrayItem(2).getNumericValue()) - 100;
  });
}

std::vector<int> pageRotations(const std::string& path) {
  return eachPage(path, [](QPDFPageObjectHelper& p) {
    auto r = p.getAttribute("/Rotate", false);
    // A page with no /Rotate, on itself or inherited, counts as 0.
    return r.isInteger() ? static_cast<int>(r.getIntValue()) : 0;
  });
}

}  // namespace verdok::test
