// Small PDFs built byte by byte for the pdfops tests, and helpers that read results back.
#pragma once

#include <memory>
#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>
#include <vector>

namespace verdok::test {

// A document with numbered objects: 1 catalog, 2 page tree, 3 font, then a page and its content
// for each page (page i, counted from 0, is object 4 + 2i), then `extra` objects.
struct PDFSpec {
  int pages = 1;
  std::string version = "1.4";
  std::string catalog{};               // more catalog entries
  std::string page{};                  // more entries for every page
  std::vector<std::string> perPage{};  // more entries for page i
  std::vector<std::string> extra{};    // more objects, numbered from extraObject(shape, 0)
  std::string text = "Page";           // each page shows this text and its number
  std::string trailer{};               // more trailer entries
};

inline int pageObject(int i) { return 4 + 2 * i; }
inline int extraObject(const PDFSpec& shape, int j) { return 4 + 2 * shape.pages + j; }

// The file's bytes, with a correct cross-reference table.
std::string buildPDF(const PDFSpec& shape);
// Any objects (object i + 1 is objects[i], object 1 the catalog), with a correct table.
std::string assemblePDF(const std::vector<std::string>& objects, std::string_view version = "1.4",
                        std::string_view trailer = "");
// The body of a stream object.
std::string streamBody(std::string_view dict, std::string_view data);

// Writes `shape` to `dir`/`name`; returns the path.
std::string writePDF(const std::string& dir, const std::string& name, const PDFSpec& shape);

// Writes `shape` to `dir`/`name` encrypted (AES-128) with the given passwords; an empty user
// password makes a file that opens without one but carries restrictions.
std::string writeEncryptedPDF(const std::string& dir, const std::string& name, const PDFSpec& shape,
                              const char* userPassword);

// Opens a PDF for inspection; fails the test when it can't be read.
std::unique_ptr<QPDF> openForTest(const std::string& path);

// Index (from 0) of `page` among the document's pages, or -1.
int pageIndex(QPDF& doc, QPDFObjectHandle page);

// The page a destination (an array, or a dictionary with D) points at, as an index, or -1.
int destinationPage(QPDF& doc, QPDFObjectHandle dest);

// The top-level outline items, in order.
std::vector<QPDFObjectHandle> outlineItems(QPDF& doc);
// The children of an outline item, in order.
std::vector<QPDFObjectHandle> outlineChildren(QPDFObjectHandle item);
std::vector<std::string> titles(const std::vector<QPDFObjectHandle>& items);

// Fully qualified names of the document's terminal form fields, sorted.
std::vector<std::string> fieldNames(QPDF& doc);

// The text a page made by buildPDF shows ("Page 2"), or empty.
std::string pageText(QPDF& doc, int index);

// A path to a file of the shared corpus.
std::string corpus(const std::string& relative);

}  // namespace verdok::test
