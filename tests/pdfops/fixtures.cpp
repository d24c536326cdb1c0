/*
 * Builds small PDFs as raw text with a matching cross-reference table, writes them plain or
 * encrypted through qpdf, and reads results back for test assertions. buildPDF gives objects fixed
 * numbers (catalog 1, page tree 2, font 3, then each page and its content stream), and assemblePDF
 * numbers objects from 1 in vector order, so references written inside PDFSpec strings must agree
 * with pageObject and extraObject. The reading helpers take a QPDF from openForTest, which turns a
 * read error into a non-fatal test failure and an empty document. They resolve pages, outline
 * items, destinations, form fields and the text each built page shows.
 */
#include "pdfops/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>

#include "base/text.h"
#include "support/files.h"

namespace verdok::test {

// /Length is the byte count of data, and the dictionary entries follow it; streamBody("", "ab")
// gives "<< /Length 2  >>\nstream\nab\nendstream".
std::string streamBody(std::string_view dict, std::string_view data) {
  std::string d(dict);
  return fmt("<< /Length %zu %s >>\nstream\n", data.size(), d.c_str()) + std::string(data) +
         "\nendstream";
}

std::string assemblePDF(const std::vector<std::string>& objects, std::string_view version,
                        std::string_view trailer) {
  std::string out = "%PDF-" + std::string(version) + "\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the "N 0 obj" header, because each cross-reference entry must
    // point at that header.
    offsets.push_back(out.size());
    out += fmt("%zu 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // Entry 0 heads the free list, so the table covers objects.size() + 1 numbers; three objects
  // give "0 4". Each entry is a 10-digit offset, a 5-digit generation and a flag.
  out += fmt("xref\n0 %zu\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t off : offsets) out += fmt("%010zu 00000 n \n", off);
  // Root is always object 1, so objects[0] must be the catalog; the doubled percent signs in the
  // format string come out as the end-of-file marker.
  out += fmt("trailer\n<< /Size %zu /Root 1 0 R ", objects.size() + 1) + std::string(trailer) +
         fmt(" >>\nstartxref\n%zu\n%%%%EOF\n", xref);
  return out;
}

std::string buildPDF(const PDFSpec& shape) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R " + shape.catalog + " >>");
  std::string kids;
  // With 2 pages the kids are "4 0 R 6 0 R ", matching the numbers the loop below gives the page
  // objects.
  for (int i = 0; i < shape.pages; ++i) kids += fmt("%d 0 R ", pageObject(i));
  objects.push_back(fmt("<< /Type /Pages /Count %d /Kids [ ", shape.pages) + kids + "] >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < shape.pages; ++i) {
    // Each page's content stream is the object right after it, every page shares font object 3 as
    // /F1, and perPage adds entries only for the indices it has.
    objects.push_back(fmt("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents %d 0 R "
                          "/Resources << /Font << /F1 3 0 R >> >> ",
                          pageObject(i) + 1) +
                      shape.page + " " +
                      (i < static_cast<int>(shape.perPage.size()) ? shape.perPage[i] : "") + " >>");
    // The second page of text "A" shows "(A 2)", which pageText reads back as "A 2".
    objects.push_back(
        streamBody("", fmt("BT /F1 24 Tf 20 100 Td (%s %d) Tj ET", shape.text.c_str(), i + 1)));
  }
  // Extras follow the last content stream; with 2 pages the first extra is object 8.
  objects.insert(objects.end(), shape.extra.begin(), shape.extra.end());
  return assemblePDF(objects, shape.version, shape.trailer);
}

std::string writePDF(const std::string& dir, const std::string& name, const PDFSpec& shape) {
  std::string path = dir + "/" + name;
  writeFile(path, buildPDF(shape));
  return path;
}

std::string writeEncryptedPDF(const std::string& dir, const std::string& name, const PDFSpec& shape,
                              const char* userPassword) {
  std::string data = buildPDF(shape);
  QPDF doc;
  doc.processMemoryFile(name.c_str(), data.data(), data.size());
  std::string path = dir + "/" + name;
  QPDFWriter writer(doc, path.c_str());
  // The owner password is fixed; only accessibility is allowed, printing is not, metadata is
  // encrypted and AES is used.
  writer.setR4EncryptionParametersInsecure(userPassword, "owner", true, false, false, false, false,
                                           false, qpdf_r3p_none, true, true);
  writer.write();
  return path;
}

std::unique_ptr<QPDF> openForTest(const std::string& path) {
  auto doc = std::make_unique<QPDF>();
  // A read error adds a non-fatal failure and leaves an empty document, so callers still get an
  // object they can query.
  doc->setSuppressWarnings(true);
  try {
    doc->processFile(path.c_str());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "can't read " << path << ": " << e.what();
    doc->emptyPDF();
  }
  return doc;
}

int pageIndex(QPDF& doc, QPDFObjectHandle page) {
  // Direct objects can't be pages of the tree; pages are matched by object and generation number.
  if (!page.isIndirect()) return -1;
  const auto& pages = doc.getAllPages();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].getObjGen() == page.getObjGen()) return static_cast<int>(i);
  }
  return -1;
}

int destinationPage(QPDF& doc, QPDFObjectHandle dest) {
  // A dictionary such as a GoTo action holds its destination under /D; name and string
  // destinations give -1 here, and only an array's first item is taken as the page.
  if (dest.isDictionary()) dest = dest.getKey("/D");
  if (!dest.isArray() || dest.getArrayNItems() == 0) return -1;
  return pageIndex(doc, dest.getArrayItem(0));
}

std::vector<QPDFObjectHandle> outlineChildren(QPDFObjectHandle item) {
  std::vector<QPDFObjectHandle> items;
  std::set<QPDFObjGen> seen;
  for (auto it = item.getKey("/First"); it.isDictionary(); it = it.getKey("/Next")) {
    // Stops at an object already seen, so a /Next chain that loops back ends instead of running
    // forever.
    if (!seen.insert(it.getObjGen()).second) break;
    items.push_back(it);
  }
  return items;
}

std::vector<QPDFObjectHandle> outlineItems(QPDF& doc) {
  return outlineChildren(doc.getRoot().getKey("/Outlines"));
}

std::vector<std::string> titles(const std::vector<QPDFObjectHandle>& items) {
  std::vector<std::string> out;
  for (auto item : items) out.push_back(item.getKey("/Title").getUTF8Value());
  return out;
}

std::vector<std::string> fieldNames(QPDF& doc) {
  std::vector<std::string> names;
  for (auto& field : QPDFAcroFormDocumentHelper(doc).getFormFields()) {
    names.push_back(field.getFullyQualifiedName());
  }
  // Sorted, so comparisons don't depend on the order fields are stored in.
  std::sort(names.begin(), names.end());
  return names;
}

std::string pageText(QPDF& doc, int index) {
  // at() throws for an index outside the pages; contents that are not a single stream yield empty
  // text.
  auto contents = QPDFObjectHandle(doc.getAllPages().at(index)).getKey("/Contents");
  std::string data;
  if (contents.isStream()) {
    auto buf = contents.getStreamData();
    data.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  }
  // Takes everything between the first '(' and the last ')', which fits the one Tj that buildPDF
  // writes per page.
  size_t open = data.find('('), close = data.rfind(')');
  return open == std::string::npos || close == std::string::npos
             ? std::string()
             : data.substr(open + 1, close - open - 1);
}

std::string corpus(const std::string& relative) {
  return std::string(VERDOK_CORPUS) + "/" + relative;
}

}  // namespace verdok::test
