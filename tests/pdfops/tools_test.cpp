/*
 * Exercises the page tools extractPages, splitPDF, rotatePDF and optimisePDF on generated fixtures
 * and corpus files, reopening each output with QPDF to compare page text, object counts, resource
 * keys, rotations and folder listings. Fixtures come either from a PDFSpec handed to
 * test::writePDF or from object lists given to test::assemblePDF, whose objects are numbered from
 * 1 in list order, which the hand-built fixtures rely on when they write references. Pages of
 * generated fixtures show "Page N", so texts() and numbered() compare which pages survived. The
 * last test runs each tool under a context that ends after a set number of polls.
 */
#include "pdfops/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "pdfops/fixtures.h"
#include "pdfops/validate.h"
#include "support/files.h"

namespace verdok::pdfops {
namespace {

using test::PDFSpec;

const std::string kGeoTopo = "009-pdflatex-geotopo/GeoTopo-komprimiert.pdf";
const std::string kOutline = "006-pdflatex-outline/pdflatex-outline.pdf";
const std::string kForm = "010-pdflatex-forms/pdflatex-forms.pdf";
const std::string kForm2 = "012-libreoffice-form/libreoffice-form.pdf";

// Parses a selection, recording a non-fatal failure that names the text when it doesn't parse and
// returning an empty selection so the case still runs to its own checks.
PageSelection pages(const char* text) {
  auto selection = pageSelection(text);
  EXPECT_TRUE(selection.has_value()) << text;
  return selection.value_or(PageSelection{});
}

// Collects the text of every page in page order, so a comparison with numbered() checks both which
// pages are present and their order.
std::vector<std::string> texts(QPDF& doc) {
  std::vector<std::string> out;
  for (size_t i = 0; i < doc.getAllPages().size(); ++i) {
    out.push_back(test::pageText(doc, static_cast<int>(i)));
  }
  return out;
}

std::vector<std::string> numbered(std::vector<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(fmt("Page %d", n));
  return out;
}

// Yields -1 when stat fails, so a file that was never written can't pass a check that expects size
// 0.
long long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// How many objects of the document have the given Type (or Subtype, for streams).
int countObjects(QPDF& doc, const char* key, const char* value) {
  int n = 0;
  for (auto obj : doc.getAllObjects()) {
    // Streams keep Type and Subtype in their dictionary, so that is what gets checked; this is how
    // image XObjects are counted.
    QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
    if (dict.isDictionary() && dict.getKey(key).isNameAndEquals(value)) ++n;
  }
  return n;
}

// Deterministic bytes that don't compress.
std::string noise(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// Three pages with text fields on pages 1 and 3, and a link on page 1 to page 3.
PDFSpec formSpec() {
  PDFSpec shape{.pages = 3};
  // The three extra objects are numbered consecutively in shape.extra order, so the third field
  // and the link are the first extra's number plus 1 and plus 2.
  int first = test::extraObject(shape, 0), third = first + 1, link = first + 2;
  shape.catalog = fmt("/AcroForm << /Fields [%d 0 R %d 0 R] /DA (/Helv 0 Tf 0 g) >>", first, third);
  // Page 1 lists its field and the link, page 2 nothing, page 3 its field; each widget's P points
  // back at its own page.
  shape.perPage = {fmt("/Annots [%d 0 R %d 0 R]", first, link), "", fmt("/Annots [%d 0 R]", third)};
  shape.extra = {
      fmt("<< /Type /Annot /Subtype /Widget /FT /Tx /T (first) /Rect [10 10 90 30] /P %d 0 R >>",
          test::pageObject(0)),
      fmt("<< /Type /Annot /Subtype /Widget /FT /Tx /T (third) /Rect [10 10 90 30] /P %d 0 R >>",
          test::pageObject(2)),
      fmt("<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] /Dest [%d 0 R /Fit] >>",
          test::pageObject(2)),
  };
  return shape;
}

TEST(ExtractPages, KeepsTheSelectedPagesInAscendingOrder) {
  test::TempFolder tmp;
  // The source carries a Title and Author in its document information, which the result must not
  // take over.
  PDFSpec shape{
      .pages = 10, .extra = {"<< /Title (Report) /Author (Someone) >>"}, .trailer = "/Info 24 0 R"};
  std::string in = test::writePDF(tmp.path(), "000.pdf", shape);
  struct Case {
    const char* list;
    std::vector<int> pages;
  };
  // With 10 pages: "5,1" still comes out ascending, "0-3" drops the page 0 that doesn't exist,
  // "!5" removes page 5 from the range, and in "l-1-,even" the first term contributes page 9,
  // which even pages alone wouldn't.
  const Case cases[] = {
      {"1-3, 5", {1, 2, 3, 5}},
      {"5,1", {1, 5}},
      {"1-10,!5", {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"0-3", {1, 2, 3}},
      {"l-1-,even", {2, 4, 6, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string out = tmp / "x0.pdf";
    auto st = extractPages(backgroundContext(), in, pages(c.list), out);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto doc = test::openForTest(out);
    EXPECT_EQ(texts(*doc), numbered(c.pages));
    // A new document: only the pages it holds, and information only as the writer makes it.
    EXPECT_EQ(countObjects(*doc, "/Type", "/Page"), static_cast<int>(c.pages.size()));
    EXPECT_EQ(doc->getTrailer().getKey("/Info").getKeys(),
              (std::set<std::string>{"/CreationDate", "/ModDate", "/Producer"}));
  }
}

TEST(ExtractPages, WritesAnEmptyFileWhenNothingIsSelected) {
  test::TempFolder tmp;
  std::string in = test::writePDF(tmp.path(), "000.pdf", {.pages = 10});
  // None of these names a page of the 10: page 0, an exclusion alone, a page past the end, "l-10"
  // (which would be page 0), and a range starting past the end.
  for (const char* list : {"0", "!5", "50", "l-10", "11-"}) {
    SCOPED_TRACE(list);
    std::string out = tmp / "x0.pdf";
    // Old content is written first, so a size of 0 proves the output is truncated rather than left
    // as it was.
    test::writeFile(out, "left over from before");
    auto st = extractPages(backgroundContext(), in, pages(list), out);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(fileSize(out), 0);
  }
}

TEST(ExtractPages, FailsOnANumberTooLargeAndLeavesNoFile) {
  test::TempFolder tmp;
  std::string in = test::writePDF(tmp.path(), "000.pdf", {.pages = 3});
  // The selection itself parses, as pages() expects, so the "too large" error comes from
  // extractPages, and the listing shows it created no output file.
  auto st = extractPages(backgroundContext(), in, pages("1-99999999999999999999"), tmp / "x0.pdf");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("too large"), std::string::npos) << st.error().message();
  EXPECT_EQ(test::listFolder(tmp.path()), std::vector<std::string>{"000.pdf"});
}

TEST(ExtractPages, CarriesTheFormFieldsAndLinksOfTheKeptPages) {
  test::TempFolder tmp;
  std::string in = test::writePDF(tmp.path(), "000.pdf", formSpec());
  struct Case {
    const char* list;
    std::vector<std::string> fields;
    int linkTarget;  // index in the result of the page the link on page 1 goes to
  };
  const Case cases[] = {
      {"1,3", {"first", "third"}, 1},  // the link follows its target page
      {"1", {"first"}, -1},            // the target stayed behind: no page drawn in with it
      {"2-3", {"third"}, -2},          // -2: page 1 and its link aren't there
      {"2", {}, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string out = tmp / "x0.pdf";
    ASSERT_TRUE(extractPages(backgroundContext(), in, pages(c.list), out).has_value());
    auto doc = test::openForTest(out);
    EXPECT_EQ(test::fieldNames(*doc), c.fields);
    int pageCount = static_cast<int>(doc->getAllPages().size());
    // Only the kept pages may be Page objects, so no page is pulled in through a widget's P or a
    // link's destination.
    EXPECT_EQ(countObjects(*doc, "/Type", "/Page"), pageCount);
    // Each field's widget sits on a page of the result.
    for (auto page : doc->getAllPages()) {
      for (auto annot : page.getKey("/Annots").aitems()) {
        if (annot.getKey("/Subtype").isNameAndEquals("/Widget")) {
          EXPECT_EQ(test::pageIndex(*doc, annot.getKey("/P")), test::pageIndex(*doc, page));
        }
      }
    }
    // In the -2 cases page 1 isn't in the result, so there is no link to follow.
    if (c.linkTarget == -2) continue;
    QPDFObjectHandle link;
    // The link is searched on the first page of the result, which is source page 1 in the cases
    // that reach here.
    for (auto annot : QPDFObjectHandle(doc->getAllPages().at(0)).getKey("/Annots").aitems()) {
      if (annot.getKey("/Subtype").isNameAndEquals("/Link")) link = annot;
    }
    ASSERT_TRUE(link.isDictionary());
    EXPECT_EQ(test::destinationPage(*doc, link.getKey("/Dest")), c.linkTarget);
  }
}

TEST(ExtractPages, CarriesTheFieldsOfRealForms) {
  test::TempFolder tmp;
  for (const auto& file : {kForm, kForm2}) {
    SCOPED_TRACE(file);
    std::string out = tmp / "x0.pdf";
    // Only page 1 is kept, yet the field names must equal the whole source's, so these forms are
    // expected to have all their fields on page 1; the result must also pass strict validation.
    ASSERT_TRUE(extractPages(backgroundContext(), test::corpus(file), pages("1"), out).has_value());
    auto source = test::openForTest(test::corpus(file));
    auto doc = test::openForTest(out);
    EXPECT_FALSE(test::fieldNames(*doc).empty());
    EXPECT_EQ(test::fieldNames(*doc), test::fieldNames(*source));
    EXPECT_TRUE(validatePDF(backgroundContext(), out, Validation::Strict).has_value());
  }
}

TEST(ExtractPages, LeavesBookmarksBehindAndKeepsPDF2) {
  test::TempFolder tmp;
  std::string out = tmp / "x0.pdf";
  ASSERT_TRUE(
      extractPages(backgroundContext(), test::corpus(kOutline), pages("1-2"), out).has_value());
  auto doc = test::openForTest(out);
  EXPECT_EQ(doc->getAllPages().size(), 2u);
  // The outline is checked both as a catalog entry and as loose objects, so an unreferenced
  // Outlines dictionary would also fail.
  EXPECT_FALSE(doc->getRoot().hasKey("/Outlines"));
  EXPECT_EQ(countObjects(*doc, "/Type", "/Outlines"), 0);

  // The same output path is reused; its first 9 bytes must be the 2.0 header with its newline.
  std::string in = test::writePDF(tmp.path(), "000.pdf", {.pages = 2, .version = "2.0"});
  ASSERT_TRUE(extractPages(backgroundContext(), in, pages("2"), out).has_value());
  EXPECT_EQ(test::readFile(out).substr(0, 9), "%PDF-2.0\n");
}

TEST(SplitPDF, CutsIntoPartsOfTheSpanNamedByTheirPages) {
  struct Case {
    const char* name;
    int pageCount;
    long long span;
    std::vector<std::pair<std::string, std::vector<int>>> parts;  // sorted by name
  };
  // Part names are the source name with one trailing ".pdf" removed (so "Report.PDF" keeps its
  // suffix and "a.pdf.pdf" loses only one), then "_", then the first page, and "-last" when the
  // part has more than one page. The last part takes what remains: 5 pages by 2 give 1-2, 3-4 and
  // 5. A span above the page count, up to LLONG_MAX, yields one part, and 0 pages yield none.
  const Case cases[] = {
      {"000.pdf", 3, 1, {{"000_1.pdf", {1}}, {"000_2.pdf", {2}}, {"000_3.pdf", {3}}}},
      {"000.pdf", 5, 2, {{"000_1-2.pdf", {1, 2}}, {"000_3-4.pdf", {3, 4}}, {"000_5.pdf", {5}}}},
      {"000.pdf", 5, 5, {{"000_1-5.pdf", {1, 2, 3, 4, 5}}}},
      {"000.pdf", 5, 9, {{"000_1-5.pdf", {1, 2, 3, 4, 5}}}},
      {"000.pdf", 5, LLONG_MAX, {{"000_1-5.pdf", {1, 2, 3, 4, 5}}}},
      {"000.pdf", 1, 3, {{"000_1.pdf", {1}}}},
      {"000.pdf",
       11,
       5,
       {{"000_1-5.pdf", {1, 2, 3, 4, 5}},
        {"000_11.pdf", {11}},
        {"000_6-10.pdf", {6, 7, 8, 9, 10}}}},
      {"Report.PDF", 2, 1, {{"Report.PDF_1.pdf", {1}}, {"Report.PDF_2.pdf", {2}}}},
      {"a.pdf.pdf", 1, 1, {{"a.pdf_1.pdf", {1}}}},
      {"000.pdf", 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.pageCount << " pages by " << c.span);
    // Fresh folders per case keep one case's parts out of the next case's listing.
    test::TempFolder tmp;
    std::string in = test::writePDF(tmp.path(), c.name, {.pages = c.pageCount});
    test::TempFolder parts;
    auto st = splitPDF(backgroundContext(), in, c.span, parts.path());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::vector<std::string> names;
    for (const auto& [name, pageNumbers] : c.parts) names.push_back(name);
    // The expected names are compared in string order, which is why "000_11.pdf" comes before
    // "000_6-10.pdf".
    ASSERT_EQ(test::listFolder(parts.path()), names);
    for (const auto& [name, pageNumbers] : c.parts) {
      auto doc = test::openForTest(parts / name);
      EXPECT_EQ(texts(*doc), numbered(pageNumbers)) << name;
    }
  }
}

TEST(SplitPDF, PartsHoldOnlyWhatTheirPagesUse) {
  test::TempFolder tmp;
  PDFSpec shape{.pages = 2};
  int image = test::extraObject(shape, 0);
  shape.perPage = {"", fmt("/XObject << /Im0 %d 0 R >>", image)};
  // The image hangs off page 2 alone (through an entry the page's own resources don't hold).
  shape.extra = {
      test::streamBody("/Type /XObject /Subtype /Image /Width 100 /Height 100 "
                       "/ColorSpace /DeviceGray /BitsPerComponent 8",
                       noise(10000, 1))};
  std::string in = test::writePDF(tmp.path(), "000.pdf", shape);
  test::TempFolder parts;
  // A span of 1 makes one part per page, named 000_1.pdf and 000_2.pdf.
  ASSERT_TRUE(splitPDF(backgroundContext(), in, 1, parts.path()).has_value());
  auto first = test::openForTest(parts / "000_1.pdf");
  auto second = test::openForTest(parts / "000_2.pdf");
  EXPECT_EQ(countObjects(*first, "/Subtype", "/Image"), 0);
  EXPECT_EQ(countObjects(*second, "/Subtype", "/Image"), 1);
  // The image's 10,000 bytes don't compress, so a first part under 5,000 bytes also shows no
  // unreferenced copy of it was written.
  EXPECT_LT(fileSize(parts / "000_1.pdf"), 5000);
}

TEST(SplitPDF, CutsARealDocumentIntoSinglePages) {
  auto source = test::openForTest(test::corpus(kGeoTopo));
  const auto& sourcePages = source->getAllPages();
  // The corpus file is expected to have 117 pages, giving one part per page named by the source's
  // stem and page number.
  ASSERT_EQ(sourcePages.size(), 117u);
  test::TempFolder parts;
  ASSERT_TRUE(splitPDF(backgroundContext(), test::corpus(kGeoTopo), 1, parts.path()).has_value());
  ASSERT_EQ(test::listFolder(parts.path()).size(), 117u);
  // Joins the data of all of a page's content streams in order, so a page is compared by what it
  // draws rather than by how its streams are divided.
  auto content = [](QPDFObjectHandle page) {
    std::string all;
    for (auto stream : QPDFPageObjectHelper(page).getPageContents()) {
      auto data = stream.getStreamData();
      all.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    return all;
  };
  for (size_t i = 0; i < sourcePages.size(); ++i) {
    std::string name = fmt("GeoTopo-komprimiert_%zu.pdf", i + 1);
    SCOPED_TRACE(name);
    auto part = test::openForTest(parts / name);
    ASSERT_EQ(part->getAllPages().size(), 1u);
    EXPECT_EQ(content(part->getAllPages().at(0)), content(sourcePages[i]));
    EXPECT_FALSE(part->getRoot().hasKey("/Outlines"));
  }
}

// The pages of a file that fails validation can still be read, so a split may have begun
// writing parts before the validation ends; none may stay, and the validation's error counts.
TEST(SplitPDF, RefusesAnInvalidFileLeavingNoParts) {
  test::TempFolder tmp;
  // The Metadata entry is a string, which validation rejects while every page stays readable.
  std::string in =
      test::writePDF(tmp.path(), "000.pdf", {.pages = 40, .catalog = "/Metadata (not a stream)"});
  // How far the split gets before the validation fails varies; a few runs cover the cases.
  for (int run = 0; run < 20; ++run) {
    test::TempFolder parts;
    auto st = splitPDF(backgroundContext(), in, 1, parts.path());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("Metadata is not a stream"), std::string::npos)
        << st.error().message();
    // Whatever the split wrote before the validation failed must have been removed.
    EXPECT_TRUE(test::listFolder(parts.path()).empty());
  }
}

TEST(SplitPDF, RefusesASpanBelowOne) {
  test::TempFolder tmp;
  std::string in = test::writePDF(tmp.path(), "000.pdf", {.pages = 2});
  // The parts folder is the source's own folder, so the listing proves nothing was written for
  // either span.
  for (long long span : {0LL, -3LL}) {
    EXPECT_FALSE(splitPDF(backgroundContext(), in, span, tmp.path()).has_value());
  }
  EXPECT_EQ(test::listFolder(tmp.path()), std::vector<std::string>{"000.pdf"});
}

// Three pages under a page tree node that turns them by 90 degrees; page 2 has its own 270.
std::string rotatedFixture(const std::string& dir) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Count 3 /Kids [3 0 R 5 0 R 7 0 R] "
                                      "/Rotate 90 /MediaBox [0 0 200 200] >>"};
  for (int i = 0; i < 3; ++i) {
    // Page i is object 3 + 2i and its content 4 + 2i, so pages 1 to 3 are objects 3, 5 and 7,
    // matching the Kids, and only page 2 gets Rotate 270.
    objects.push_back(fmt("<< /Type /Page /Parent 2 0 R /Contents %d 0 R %s >>", 4 + 2 * i,
                          i == 1 ? "/Rotate 270" : ""));
    objects.push_back(test::streamBody("", fmt("BT (Page %d) Tj ET", i + 1)));
  }
  std::string path = dir + "/000.pdf";
  test::writeFile(path, test::assemblePDF(objects));
  return path;
}

std::vector<long long> rotations(QPDF& doc) {
  std::vector<long long> out;
  for (auto page : doc.getAllPages()) {
    // The attribute is looked up through the page tree, so an inherited Rotate counts as the
    // page's rotation.
    out.push_back(QPDFPageObjectHelper(page).getAttribute("/Rotate", false).getIntValue());
  }
  return out;
}

TEST(RotatePDF, TurnsTheSelectedPagesFromTheirRotation) {
  test::TempFolder tmp;
  std::string plain =
      test::writePDF(tmp.path(), "plain.pdf", {.pages = 6, .perPage = {"", "", "", "/Rotate 270"}});
  std::string turned = rotatedFixture(tmp.path());
  struct Case {
    std::string in;
    const char* list;  // null: every page
    long long angle;
    std::vector<long long> rotations;
  };
  // The new rotation is the old one plus the angle, reduced to 0..270: -90 gives 270, 450 gives
  // 90, and page 4's 270 plus 90 gives 0. "l" is the last page. On the turned fixture every page
  // starts from 90 except page 2's own 270, so turning all by 90 gives 180, 0, 180, and turning
  // page 2 by 180 gives 450, reported as 90.
  const Case cases[] = {
      {plain, nullptr, 90, {90, 90, 90, 0, 90, 90}},
      {plain, nullptr, -90, {270, 270, 270, 180, 270, 270}},
      {plain, nullptr, 450, {90, 90, 90, 0, 90, 90}},
      {plain, nullptr, 180, {180, 180, 180, 90, 180, 180}},
      {plain, nullptr, -720, {0, 0, 0, 270, 0, 0}},
      {plain, "2, 4-6", 90, {0, 90, 0, 0, 90, 90}},
      {plain, "l", 270, {0, 0, 0, 270, 0, 270}},
      {plain, "50", 90, {0, 0, 0, 270, 0, 0}},
      {plain, "1-3,!2", 90, {90, 0, 90, 270, 0, 0}},
      // Inherited rotation counts; only the turned pages get entries of their own.
      {turned, nullptr, 90, {180, 0, 180}},
      {turned, "1", -90, {0, 270, 90}},
      {turned, "2", 180, {90, 90, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.substr(c.in.rfind('/') + 1) << ", "
                                    << (c.list ? c.list : "all") << " by " << c.angle);
    std::string out = tmp / "r0.pdf";
    std::optional<PageSelection> selection;
    if (c.list) selection = pages(c.list);
    // A null selection pointer means every page; otherwise it points into the optional.
    auto st = rotatePDF(backgroundContext(), c.in, selection ? &*selection : nullptr, c.angle, out);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto doc = test::openForTest(out);
    EXPECT_EQ(rotations(*doc), c.rotations);
    if (c.in == turned) {
      EXPECT_EQ(texts(*doc), numbered({1, 2, 3}));
      // The untouched page still inherits its rotation; a turned one has its own.
      auto own = QPDFObjectHandle(doc->getAllPages().at(0)).getKey("/Rotate");
      // Page 1 holds its own Rotate only when it was turned, that is with every page selected or
      // with "1".
      EXPECT_EQ(own.isInteger(), c.list == nullptr || std::string(c.list) == "1");
    }
  }
}

TEST(RotatePDF, RefusesBadAnglesAndPageZero) {
  test::TempFolder tmp;
  std::string in = test::writePDF(tmp.path(), "000.pdf", {.pages = 3});
  struct Case {
    const char* list;
    long long angle;
  };
  // Angles that aren't multiples of 90 are refused, and so is any selection naming page 0,
  // although extractPages accepts "0-3"; the overflowing number fails too. No case may leave r.pdf
  // behind.
  const Case cases[] = {
      {nullptr, 45},
      {nullptr, 100},
      {nullptr, -1},
      {"0", 90},
      {"0-2", 90},
      {"1,0", 90},
      {"1-99999999999999999999", 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.list ? c.list : "all") << " by " << c.angle);
    std::optional<PageSelection> selection;
    if (c.list) selection = pages(c.list);
    auto st = rotatePDF(backgroundContext(), in, selection ? &*selection : nullptr, c.angle,
                        tmp / "r.pdf");
    EXPECT_FALSE(st.has_value());
    EXPECT_EQ(test::listFolder(tmp.path()), std::vector<std::string>{"000.pdf"});
  }
}

// A page that draws `image` and writes with /F1, from resources that also hold a font it
// doesn't use.
std::string duplicatesFixture(const std::string& dir) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Count 3 /Kids [3 0 R 5 0 R 7 0 R] /MediaBox [0 0 200 200] >>"};
  // These numbers follow list order: the catalog and page tree are 1 and 2, the three pages and
  // their contents take 3 to 8, so the Helvetica font is 9, the unused font 10, its font file 11
  // and the images 12 to 14.
  const int font = 9, unused = 10, unusedFile = 11, images = 12;
  for (int i = 0; i < 3; ++i) {
    objects.push_back(
        fmt("<< /Type /Page /Parent 2 0 R /Contents %d 0 R /Resources << /Font << "
            "/F1 %d 0 R /F9 %d 0 R >> /XObject << /Im0 %d 0 R >> >> >>",
            4 + 2 * i, font, unused, images + i));
    objects.push_back(test::streamBody(
        "", fmt("q 100 0 0 100 0 0 cm /Im0 Do Q BT /F1 24 Tf 20 100 Td (Page %d) Tj ET", i + 1)));
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back(
      fmt("<< /Type /Font /Subtype /Type1 /BaseFont /Embedded /FontDescriptor "
          "<< /Type /FontDescriptor /FontName /Embedded /FontFile %d 0 R >> >>",
          unusedFile));
  // The unused font's file is 20,000 incompressible bytes, so dropping the font shows in the
  // output size.
  objects.push_back(test::streamBody("/Length1 20000 /Length2 0 /Length3 0", noise(20000, 7)));
  // All three images use seed 3, so they are byte-for-byte the same and can be stored once.
  for (int i = 0; i < 3; ++i) {
    objects.push_back(
        test::streamBody("/Type /XObject /Subtype /Image /Width 200 /Height 150 "
                         "/ColorSpace /DeviceGray /BitsPerComponent 8",
                         noise(30000, 3)));
  }
  std::string path = dir + "/000.pdf";
  test::writeFile(path, test::assemblePDF(objects));
  return path;
}

TEST(OptimisePDF, StoresDuplicatesOnceAndDropsUnusedResources) {
  test::TempFolder tmp;
  std::string in = duplicatesFixture(tmp.path());
  std::string out = tmp / "c0.pdf";
  ASSERT_TRUE(optimisePDF(backgroundContext(), in, out).has_value());
  // The input holds about 110,000 incompressible bytes (three 30,000-byte images and the
  // 20,000-byte font file); keeping one image and dropping the font file brings it under half.
  EXPECT_LT(fileSize(out), fileSize(in) / 2) << fileSize(in);

  auto doc = test::openForTest(out);
  EXPECT_EQ(texts(*doc), numbered({1, 2, 3}));
  EXPECT_EQ(countObjects(*doc, "/Subtype", "/Image"), 1);
  std::set<QPDFObjGen> images;
  for (auto page : doc->getAllPages()) {
    QPDFObjectHandle resources = QPDFPageObjectHelper(page).getAttribute("/Resources", false);
    EXPECT_EQ(resources.getKey("/Font").getKeys(), std::set<std::string>{"/F1"});
    images.insert(resources.getKey("/XObject").getKey("/Im0").getObjGen());
  }
  // Every page's Im0 must resolve to the same object.
  EXPECT_EQ(images.size(), 1u);
  EXPECT_TRUE(validatePDF(backgroundContext(), out, Validation::Strict).has_value());
}

TEST(OptimisePDF, TrimsResourcesByWhatContentAndFormsName) {
  // Pages 1 and 2 share one resource dictionary. Form Fm0 has resources of its own; Fm1 has
  // none and takes /F3 from the page that shows it. The content of page 3 (unknown filter) and
  // page 6 (broken Flate data) can't be decoded. Pages 4 and 5 show Fm2, which draws itself.
  std::string shared =
      "<< /Font << /F1 20 0 R /F2 20 0 R /F3 20 0 R /F4 20 0 R /A#20B 20 0 R >> "
      "/XObject << /Fm0 21 0 R /Fm1 22 0 R >> /ExtGState << /GS0 23 0 R /GS1 23 0 R >> >>";
  // Objects are numbered by list position: pages 1 to 3 are 3, 5 and 7 with contents 4, 6 and 8,
  // and 9 is the shared resource dictionary.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Count 6 /Kids [3 0 R 5 0 R 7 0 R 10 0 R 12 0 R 14 0 R] "
      "/MediaBox [0 0 200 200] >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources 9 0 R >>",
      test::streamBody("", "BT /F1 12 Tf (Page 1) Tj ET /Fm1 Do"),
      "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Resources 9 0 R >>",
      test::streamBody("", "/GS0 gs /Fm0 Do BT /A#20B 12 Tf (Page 2) Tj ET"),
      "<< /Type /Page /Parent 2 0 R /Contents 8 0 R /Resources 9 0 R >>",
      test::streamBody("/Filter /NoSuchFilter", "BT /F1 12 Tf (Page 3) Tj ET"),
      shared,
  };
  // Pages 4 and 5 become objects 10 and 12, with contents 11 and 13; page 6 follows as 14 with
  // content 15.
  for (int content : {11, 13}) {
    objects.push_back(
        fmt("<< /Type /Page /Parent 2 0 R /Contents %d 0 R /Resources << /XObject "
            "<< /Fm2 24 0 R >> /Font << /F1 20 0 R /F7 20 0 R >> >> >>",
            content));
    objects.push_back(test::streamBody("", "/Fm2 Do"));
  }
  objects.push_back("<< /Type /Page /Parent 2 0 R /Contents 15 0 R /Resources 9 0 R >>");
  // The content claims FlateDecode but holds plain text, so decoding it fails.
  objects.push_back(test::streamBody("/Filter /FlateDecode", "BT /F1 12 Tf (Page 6) Tj ET"));
  while (objects.size() < 19) objects.push_back("null");
  // The nulls pushed just above fill objects 16 to 19, so this font lands at 20 and the forms and
  // graphics state at 21 to 24, the numbers the resources name.
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");  // 20
  objects.push_back(test::streamBody(                                           // 21
      "/Type /XObject /Subtype /Form /BBox [0 0 10 10] "
      "/Resources << /Font << /F4 20 0 R /F5 20 0 R >> >>",
      "BT /F4 12 Tf (x) Tj ET"));
  objects.push_back(test::streamBody("/Type /XObject /Subtype /Form /BBox [0 0 10 10]",  // 22
                                     "BT /F3 12 Tf (y) Tj ET"));
  objects.push_back("<< /Type /ExtGState /CA 0.5 >>");  // 23
  objects.push_back(test::streamBody(                   // 24
      "/Type /XObject /Subtype /Form /BBox [0 0 10 10] "
      "/Resources << /XObject << /Me 24 0 R >> /Font << /F8 20 0 R >> >>",
      "/Me Do BT /F1 12 Tf (z) Tj ET"));
  test::TempFolder tmp;
  std::string in = tmp / "000.pdf";
  test::writeFile(in, test::assemblePDF(objects));
  std::string out = tmp / "c0.pdf";
  ASSERT_TRUE(optimisePDF(backgroundContext(), in, out).has_value());

  auto doc = test::openForTest(out);
  auto keys = [&](int page, const char* kind) {
    return QPDFPageObjectHelper(doc->getAllPages().at(page))
        .getAttribute("/Resources", false)
        .getKey(kind)
        .getKeys();
  };
  using Keys = std::set<std::string>;
  // Page 1 keeps F1 from its content and F3 because Fm1, which has no resources of its own, uses
  // it; no gs operator leaves ExtGState empty.
  EXPECT_EQ(keys(0, "/Font"), (Keys{"/F1", "/F3"}));
  EXPECT_EQ(keys(0, "/XObject"), (Keys{"/Fm1"}));
  EXPECT_EQ(keys(0, "/ExtGState"), Keys{});
  // The written name A#20B is read back as "A B".
  EXPECT_EQ(keys(1, "/Font"), (Keys{"/A B"}));
  EXPECT_EQ(keys(1, "/XObject"), (Keys{"/Fm0"}));
  EXPECT_EQ(keys(1, "/ExtGState"), (Keys{"/GS0"}));
  // Pages 3 and 6 can't be decoded, so they keep every font and form of the shared dictionary;
  // since pages 1 and 2 end with different sets, the shared dictionary can no longer be one object
  // for all four.
  for (int page : {2, 5}) {
    EXPECT_EQ(keys(page, "/Font"), (Keys{"/A B", "/F1", "/F2", "/F3", "/F4"}));
    EXPECT_EQ(keys(page, "/XObject"), (Keys{"/Fm0", "/Fm1"}));
  }
  QPDFObjectHandle form = QPDFPageObjectHelper(doc->getAllPages().at(1))
                              .getAttribute("/Resources", false)
                              .getKey("/XObject")
                              .getKey("/Fm0");
  // Fm0 keeps only F4, which its own content uses, and loses F5.
  EXPECT_EQ(form.getDict().getKey("/Resources").getKey("/Font").getKeys(), Keys{"/F4"});
  // What a form that draws itself needs is unknown, so its users keep everything.
  for (int page : {3, 4}) {
    EXPECT_EQ(keys(page, "/Font"), (Keys{"/F1", "/F7"}));
    EXPECT_EQ(keys(page, "/XObject"), Keys{"/Fm2"});
  }
}

TEST(OptimisePDF, EveryReadableCorpusFileStaysWhole) {
  test::TempFolder tmp;
  int optimised = 0;
  // Every corpus file that the default validation accepts must optimise, pass strict validation
  // and keep its page count.
  for (const auto& folder : test::listFolder(test::corpus(""))) {
    for (const auto& name : test::listFolder(test::corpus(folder))) {
      if (!name.ends_with(".pdf")) continue;
      std::string in = test::corpus(folder + "/" + name);
      if (!validatePDF(backgroundContext(), in).has_value()) continue;  // refused at intake
      SCOPED_TRACE(in);
      std::string out = tmp / "c0.pdf";
      auto st = optimisePDF(backgroundContext(), in, out);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_TRUE(validatePDF(backgroundContext(), out, Validation::Strict).has_value());
      EXPECT_EQ(test::openForTest(out)->getAllPages().size(),
                test::openForTest(in)->getAllPages().size());
      ++optimised;
    }
  }
  // At least 25 files must have been optimised, so an empty or missing corpus can't pass silently.
  EXPECT_GE(optimised, 25);
}

// The optimised corpus files look as their sources do: the first pages render the same.
TEST(OptimisePDF, RealDocumentsLookTheSame) {
  if (std::system("pdftoppm -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftoppm is missing";
  const char* files[] = {
      "003-pdflatex-image/pdflatex-image.pdf",
      "008-reportlab-inline-image/inline-image.pdf",
      "009-pdflatex-geotopo/GeoTopo-komprimiert.pdf",
      "011-google-doc-document/google-doc-document.pdf",
      "013-reportlab-overlay/reportlab-overlay.pdf",
      "015-arabic/habibi.pdf",
      "022-pdfkit/pdfkit.pdf",
      "026-latex-multicolumn/multicolumn.pdf",
  };
  test::TempFolder tmp;
  // Renders at most the first 4 pages at 20 dpi into files named by the prefix in the shared
  // temporary folder.
  auto render = [&](const std::string& pdf, const std::string& prefix) {
    std::string cmd =
        fmt("pdftoppm -r 20 -l 4 '%s' '%s' 2>/dev/null", pdf.c_str(), (tmp / prefix).c_str());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    std::string out = tmp / "c0.pdf";
    ASSERT_TRUE(optimisePDF(backgroundContext(), test::corpus(file), out).has_value());
    render(test::corpus(file), "before");
    render(out, "after");
    for (const auto& name : test::listFolder(tmp.path())) {
      if (!name.starts_with("before")) continue;
      // Dropping the 6 letters of "before" keeps pdftoppm's page suffix, which names the matching
      // render of the optimised file.
      std::string after = "after" + name.substr(6);
      EXPECT_EQ(test::readFile(tmp / name), test::readFile(tmp / after)) << name;
      // Both renders are removed so the next corpus file's listing compares only its own pages.
      std::remove((tmp / name).c_str());
      std::remove((tmp / after).c_str());
    }
  }
}

// Each tool, run under a context that ends after `polls` looks at it, fails with the context's
// error and leaves nothing behind, or finishes with a complete output.
TEST(Tools, StopWhenTheContextEndsWithoutLeavingOutput) {
  using Run = std::function<Status(const Context&, const std::string& in, const std::string& out)>;
  const std::pair<const char*, Run> tools[] = {
      {"extract",
       [](const Context& ctx, const std::string& in, const std::string& out) {
         return extractPages(ctx, in, pages("2-l"), out + "/x0.pdf");
       }},
      {"split", [](const Context& ctx, const std::string& in,
                   const std::string& out) { return splitPDF(ctx, in, 7, out); }},
      {"optimise", [](const Context& ctx, const std::string& in,
                      const std::string& out) { return optimisePDF(ctx, in, out + "/c0.pdf"); }},
      {"rotate",
       [](const Context& ctx, const std::string& in, const std::string& out) {
         return rotatePDF(ctx, in, nullptr, 90, out + "/r0.pdf");
       }},
  };
  test::TempFolder tmp;
  std::string in = test::writePDF(tmp.path(), "000.pdf", {.pages = 300});
  for (const auto& [name, run] : tools) {
    for (int polls : {0, 1, 4, 16, 64, 256, 1024, 4096}) {
      SCOPED_TRACE(testing::Message() << name << " ending after " << polls << " polls");
      test::TempFolder out;
      int seen = 0;
      // The deadline never arrives; the function ends the context instead, answering true from
      // look number polls + 1 on: with polls 4, looks 1 to 4 see 0 to 3 and the fifth sees 4.
      Context ctx(Context::Clock::time_point::max(), [&] { return seen++ >= polls; });
      auto st = run(ctx, in, out.path());
      if (st.has_value()) {
        // With polls 0 the very first look ends the context, so no tool may succeed then; a
        // success must leave output.
        EXPECT_GT(polls, 0);
        EXPECT_FALSE(test::listFolder(out.path()).empty());
        continue;
      }
      EXPECT_EQ(st.error().kind(), ErrorKind::Canceled) << st.error().message();
      // A run that ends early must report Canceled and remove whatever it had written.
      EXPECT_TRUE(test::listFolder(out.path()).empty());
    }
  }
}

}  // namespace
}  // namespace verdok::pdfops
