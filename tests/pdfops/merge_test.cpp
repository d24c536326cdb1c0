/*
 * Tests mergePDFs end to end: inputs are built with the fixtures or taken from the shared corpus,
 * merged into merged.pdf inside a temporary folder, then reopened to check the result. The checks
 * cover page order, one top-level bookmark per input with that file's bookmarks nested under it,
 * named destinations and links, form fields and widgets, attachments, the PDF version rules,
 * validation errors and the deadline. The first input acts as the base whose catalog and
 * information dictionary the result keeps. The local merge helper titles each part by its file
 * name unless names are given, and targetPage resolves a bookmark or link through explicit,
 * legacy-named and name-tree destinations.
 */
#include "pdfops/merge.h"

#include <gtest/gtest.h>

#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>

#include "pdfops/fixtures.h"
#include "pdfops/validate.h"
#include "support/files.h"

namespace verdok::pdfops {
namespace {

using test::PDFSpec;

// Paths relative to the corpus root, passed through test::corpus.
const std::string kOutline = "006-pdflatex-outline/pdflatex-outline.pdf";
const std::string kOutline2 = "014-outlines/mistitled_outlines_example.pdf";
const std::string kForm = "010-pdflatex-forms/pdflatex-forms.pdf";
const std::string kForm2 = "012-libreoffice-form/libreoffice-form.pdf";

// Merges `paths` into `dir`/merged.pdf, titled by their file names unless given.
Status merge(const std::string& dir, const std::vector<std::string>& paths,
             std::vector<std::string> names = {}) {
  if (names.empty()) {
    // The title is what follows the last slash; without a slash rfind gives npos and npos + 1
    // wraps to 0, so the whole path is kept.
    for (const auto& p : paths) names.push_back(p.substr(p.rfind('/') + 1));
  }
  // Every call writes the same output name, so a later merge in one folder replaces the earlier
  // result.
  return mergePDFs(backgroundContext(), paths, names, dir + "/merged.pdf");
}

// The page a bookmark or link goes to, through named destinations where it uses them.
int targetPage(QPDF& doc, QPDFObjectHandle holder) {
  QPDFObjectHandle dest = holder.getKey("/Dest");
  // An explicit /Dest is used first; otherwise the destination of the /A action is taken.
  if (dest.isNull() && holder.getKey("/A").isDictionary()) dest = holder.getKey("/A").getKey("/D");
  // A string destination is looked up in the name tree; a missing tree or name yields -1.
  if (dest.isString()) {
    QPDFObjectHandle tree = doc.getRoot().getKey("/Names").getKey("/Dests");
    if (!tree.isDictionary()) return -1;
    QPDFObjectHandle found;
    if (!QPDFNameTreeObjectHelper(tree, doc).findObject(dest.getUTF8Value(), found)) return -1;
    dest = found;
  } else if (dest.isName()) {
    dest = doc.getRoot().getKey("/Dests").getKey(dest.getName());
  }
  return test::destinationPage(doc, dest);
}

std::vector<int> targetPages(QPDF& doc, const std::vector<QPDFObjectHandle>& items) {
  std::vector<int> pages;
  for (auto item : items) pages.push_back(targetPage(doc, item));
  return pages;
}

TEST(MergePDFs, JoinsPagesInOrderWithOneBookmarkPerFile) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // Info objects are extraObject(shape, 0): 4 + 2*2 = 8 for two pages and 4 + 2*3 = 10 for three.
  std::vector<std::string> paths = {
      test::writePDF(dir, "000.pdf",
                     {.pages = 2,
                      .catalog = "/PageLayout /TwoColumnLeft",
                      .extra = {"<< /Title (Base) >>"},
                      .text = "A",
                      .trailer = "/Info 8 0 R"}),
      test::writePDF(dir, "001.pdf",
                     {.pages = 3,
                      .catalog = "/PageLayout /SinglePage",
                      .extra = {"<< /Title (Other) >>"},
                      .text = "B",
                      .trailer = "/Info 10 0 R"}),
      test::writePDF(dir, "002.pdf", {.pages = 1, .text = "C"}),
  };
  // Given names replace the file names as bookmark titles, non-ASCII text included.
  auto st = merge(dir, paths, {"Report.pdf", "Annex.pdf", "Ünïcødé.pdf"});
  ASSERT_TRUE(st.has_value()) << st.error().message();

  // 2 + 3 + 1 pages.
  EXPECT_EQ(countPages(dir + "/merged.pdf").value_or(-1), 6);
  auto doc = test::openForTest(dir + "/merged.pdf");
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) texts.push_back(test::pageText(*doc, i));
  EXPECT_EQ(texts, (std::vector<std::string>{"A 1", "A 2", "B 1", "B 2", "B 3", "C 1"}));

  auto items = test::outlineItems(*doc);
  EXPECT_EQ(test::titles(items),
            (std::vector<std::string>{"Report.pdf", "Annex.pdf", "Ünïcødé.pdf"}));
  // Each bookmark reaches its part's first page: 0, then 0 + 2 = 2, then 2 + 3 = 5.
  EXPECT_EQ(targetPages(*doc, items), (std::vector<int>{0, 2, 5}));
  EXPECT_EQ(doc->getRoot().getKey("/Outlines").getKey("/Count").getIntValue(), 3);

  // The base document's catalog and information are the result's.
  EXPECT_EQ(doc->getRoot().getKey("/PageLayout").getName(), "/TwoColumnLeft");
  auto info = doc->getTrailer().getKey("/Info");
  EXPECT_EQ(info.getKey("/Title").getUTF8Value(), "Base");
  EXPECT_EQ(info.getKey("/Producer").getUTF8Value().substr(0, 7), "Verdok ");
  // The inputs are 1.4, yet the result carries a 1.7 header.
  EXPECT_EQ(test::readFile(dir + "/merged.pdf").substr(0, 9), "%PDF-1.7\n");
  // No temporary file is left beside the inputs and the result.
  EXPECT_EQ(test::listFolder(dir),
            (std::vector<std::string>{"000.pdf", "001.pdf", "002.pdf", "merged.pdf"}));
}

TEST(MergePDFs, NestsEachFilesBookmarksUnderItsItem) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // The same pdflatex file twice: both copies use the same named destinations.
  const std::vector<std::string> inputs[] = {
      {test::corpus(kOutline), test::corpus(kOutline2)},
      {test::corpus(kOutline), test::corpus(kOutline)},
  };
  for (const auto& paths : inputs) {
    SCOPED_TRACE(paths[1]);
    // Both runs use the same folder, so the second merge replaces the first result.
    ASSERT_TRUE(merge(dir, paths, {"one.pdf", "two.pdf"}).has_value());
    auto doc = test::openForTest(dir + "/merged.pdf");
    auto items = test::outlineItems(*doc);
    ASSERT_EQ(test::titles(items), (std::vector<std::string>{"one.pdf", "two.pdf"}));

    // Accumulates the page counts of earlier files, turning a source page index into a result
    // index; if the first file had 3 pages, the second file's page 0 would be page 3 of the
    // result.
    int offset = 0;
    for (size_t f = 0; f < 2; ++f) {
      SCOPED_TRACE(f);
      auto source = test::openForTest(paths[f]);
      auto expected = test::outlineItems(*source);
      auto children = test::outlineChildren(items[f]);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(test::titles(children), test::titles(expected));
      // Every bookmark still reaches its own page, in its own file's part of the result.
      auto want = targetPages(*source, expected);
      for (int& page : want) page += offset;
      EXPECT_EQ(targetPages(*doc, children), want);
      for (auto child : children) {
        // Nested bookmarks must point back at their file's item as /Parent.
        EXPECT_EQ(child.getKey("/Parent").getObjGen(), items[f].getObjGen());
      }
      // The first item is shown closed (negative count), the others open.
      int count = items[f].getKey("/Count").getIntValue();
      EXPECT_EQ(f == 0 ? count < 0 : count > 0, true) << count;
      // The magnitude of /Count covers the visible descendants, so it is at least the number of
      // direct children.
      EXPECT_GE(std::abs(count), static_cast<int>(children.size()));
      offset += static_cast<int>(source->getAllPages().size());
    }
  }
}

TEST(MergePDFs, StoresFontsSharedByEqualFilesOnce) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  std::string file = test::corpus("004-pdflatex-4-pages/pdflatex-4-pages.pdf");
  // The same file twice, so the result should share its font objects rather than hold two copies.
  ASSERT_TRUE(merge(dir, {file, file}, {"a.pdf", "a.pdf"}).has_value());
  auto fonts = [](QPDF& doc) {
    std::set<QPDFObjGen> seen;
    for (auto page : doc.getAllPages()) {
      // getAttribute also finds /Resources inherited from the page tree.
      auto res = QPDFPageObjectHelper(page).getAttribute("/Resources", false).getKey("/Font");
      if (!res.isDictionary()) continue;
      // Fonts are counted by object and generation number, so a font reached from several pages
      // counts once.
      for (auto& [name, font] : res.ditems()) seen.insert(font.getObjGen());
    }
    return seen.size();
  };
  auto doc = test::openForTest(dir + "/merged.pdf");
  EXPECT_EQ(doc->getAllPages().size(), 8u);
  EXPECT_EQ(test::titles(test::outlineItems(*doc)), (std::vector<std::string>{"a.pdf", "a.pdf"}));
  // The merged file must hold as many distinct font objects as one copy of the source.
  EXPECT_EQ(fonts(*doc), fonts(*test::openForTest(file)));
}

TEST(MergePDFs, KeepsEveryFilesFormFieldsApart) {
  // Builds the names a source's fields should have in the result, each prefixed with its parent
  // field's name and a dot.
  auto names = [](const std::string& path, const std::string& prefix) {
    auto doc = test::openForTest(path);
    std::vector<std::string> out;
    for (const auto& name : test::fieldNames(*doc)) out.push_back(prefix + name);
    return out;
  };
  // Reads /T of each entry of the form's /Fields array, keeping their order.
  auto topLevel = [](QPDF& doc) {
    std::vector<std::string> out;
    for (auto field : doc.getRoot().getKey("/AcroForm").getKey("/Fields").aitems()) {
      out.push_back(field.getKey("/T").getUTF8Value());
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> prefixes;  // per file; later ones under a parent field
  };
  // In the second case the base has no form, so the later file's form is taken over whole with
  // unprefixed names.
  const Case cases[] = {
      {"same form twice", {kForm2, kForm2}, {"", "8."}},
      {"form taken over whole by a base without one",
       {"001-trivial/minimal-document.pdf", kForm2},
       {"", ""}},
      {"three forms", {kForm, kForm2, kForm}, {"", "3.", "4."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder tmp;
    const std::string& dir = tmp.path();
    std::vector<std::string> paths, expected, expectedTop;
    size_t widgets = 0;
    for (size_t i = 0; i < c.files.size(); ++i) {
      paths.push_back(test::corpus(c.files[i]));
      auto more = names(paths.back(), c.prefixes[i]);
      expected.insert(expected.end(), more.begin(), more.end());
      auto source = test::openForTest(paths.back());
      // A form taken over keeps its fields' order; a later one adds its parent field.
      if (c.prefixes[i].empty()) {
        if (source->getRoot().hasKey("/AcroForm")) {
          for (const auto& name : topLevel(*source)) expectedTop.push_back(name);
        }
      } else {
        // The parent field's name is the prefix without its dot: "8." gives "8".
        expectedTop.push_back(c.prefixes[i].substr(0, c.prefixes[i].size() - 1));
      }
      for (auto page : QPDFPageDocumentHelper(*source).getAllPages()) {
        // Widgets of every input are summed, because all of them must appear in the result.
        widgets += QPDFAcroFormDocumentHelper(*source).getWidgetAnnotationsForPage(page).size();
      }
    }
    // Sorted to match fieldNames, which sorts too.
    std::sort(expected.begin(), expected.end());
    auto st = merge(dir, paths);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    auto doc = test::openForTest(dir + "/merged.pdf");
    EXPECT_EQ(test::fieldNames(*doc), expected);
    EXPECT_EQ(topLevel(*doc), expectedTop);
    // Each widget sits on a page of the result, names no other page, and belongs to a field.
    QPDFAcroFormDocumentHelper form(*doc);
    size_t found = 0;
    for (auto page : QPDFPageDocumentHelper(*doc).getAllPages()) {
      for (auto& widget : form.getWidgetAnnotationsForPage(page)) {
        ++found;
        auto p = widget.getObjectHandle().getKey("/P");
        // /P is optional; when present it must name the page that holds the widget.
        if (!p.isNull()) {
          EXPECT_EQ(p.getObjGen(), page.getObjectHandle().getObjGen());
        }
        EXPECT_FALSE(form.getFieldForAnnotation(widget).isNull());
      }
    }
    EXPECT_EQ(found, widgets);
    // The result must have NeedAppearances set.
    EXPECT_TRUE(form.getNeedAppearances());
  }
}

TEST(MergePDFs, CarriesNamedDestinationsAndLinks) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // Pages of a two-page file are objects 4 and 6.
  PDFSpec first{.pages = 2,
                .catalog =
                    "/Dests << /x [ 4 0 R /Fit ] /y [ 4 0 R /Fit ] >> /Names << /Dests << "
                    "/Names [ (n1) [ 4 0 R /Fit ] (n2) [ 6 0 R /Fit ] ] >> >>"};
  // The second file's first page lists objects 8 and 9, its two extras, as annotations: a link to
  // named destination n1 and a direct link to its own page 2.
  PDFSpec second{
      .pages = 2,
      .catalog =
          "/Dests << /y [ 6 0 R /Fit ] /z [ 4 0 R /Fit ] >> /Names << /Dests << /Names [ "
          "(n1) [ 6 0 R /Fit ] (n3) [ 4 0 R /Fit ] ] >> >>",
      .perPage = {"/Annots [ 8 0 R 9 0 R ]"},
      .extra = {"<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /GoTo /D (n1) >> >>",
                "<< /Type /Annot /Subtype /Link /Rect [0 10 10 20] /Dest [ 6 0 R /Fit ] >>"}};
  ASSERT_TRUE(
      merge(dir, {test::writePDF(dir, "000.pdf", first), test::writePDF(dir, "001.pdf", second)})
          .has_value());
  auto doc = test::openForTest(dir + "/merged.pdf");
  ASSERT_EQ(doc->getAllPages().size(), 4u);

  // The legacy dictionary follows the later file.
  auto dests = doc->getRoot().getKey("/Dests");
  // x exists only in the first file, so it reaches page 0; y is in both, and the second file's
  // copy, its page 6 0 R, becomes result page 3; z is the second file's first page, result page 2.
  EXPECT_EQ(test::destinationPage(*doc, dests.getKey("/x")), 0);
  EXPECT_EQ(test::destinationPage(*doc, dests.getKey("/y")), 3);
  EXPECT_EQ(test::destinationPage(*doc, dests.getKey("/z")), 2);

  // The name trees are joined; a taken name is given to the later file's entry with a suffix.
  QPDFNameTreeObjectHelper tree(doc->getRoot().getKey("/Names").getKey("/Dests"), *doc);
  std::map<std::string, int> named;
  for (auto& [name, dest] : tree) named[name] = test::destinationPage(*doc, dest);
  // n1 is taken by the first file, so the second file's n1, its second page, becomes "n1-2" at
  // result page 3.
  EXPECT_EQ(named, (std::map<std::string, int>{{"n1", 0}, {"n2", 1}, {"n3", 2}, {"n1-2", 3}}));

  // The later file's links reach their pages: by the renamed destination, and directly to a
  // page that was copied after the link's own page.
  auto annots = QPDFObjectHandle(doc->getAllPages().at(2)).getKey("/Annots");
  ASSERT_EQ(annots.getArrayNItems(), 2);
  // The link's action names the renamed destination too, so the link still resolves.
  EXPECT_EQ(annots.getArrayItem(0).getKey("/A").getKey("/D").getUTF8Value(), "n1-2");
  EXPECT_EQ(targetPage(*doc, annots.getArrayItem(0)), 3);
  // The direct link aimed at object 6 now reaches result page 3, a page copied after the link's
  // own page.
  EXPECT_EQ(targetPage(*doc, annots.getArrayItem(1)), 3);
  EXPECT_EQ(
      annots.getArrayItem(1).getKey("/P").isNull() ||
          annots.getArrayItem(1).getKey("/P").getObjGen() == doc->getAllPages().at(2).getObjGen(),
      true);
}

TEST(MergePDFs, ReadsFilesThatOpenWithoutAPassword) {
  // Files with restrictions only are encrypted all the same; their copied pages must come out
  // decrypted, and the result carries no encryption.
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // An empty user password gives files that open without one.
  std::string base = test::writeEncryptedPDF(dir, "000.pdf", {.text = "A"}, "");
  std::string later = test::writeEncryptedPDF(dir, "001.pdf", {.pages = 2, .text = "B"}, "");
  auto st = merge(dir, {base, later});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto doc = test::openForTest(dir + "/merged.pdf");
  EXPECT_FALSE(doc->isEncrypted());
  ASSERT_EQ(doc->getAllPages().size(), 3u);
  EXPECT_EQ(test::pageText(*doc, 0), "A 1");
  // Result page 2 is the second input's second page, whose text is "B 2".
  EXPECT_EQ(test::pageText(*doc, 2), "B 2");
}

TEST(MergePDFs, CarriesAttachments) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // The default PDFSpec is a single page without attachments, so all attachments come from the
  // corpus file.
  ASSERT_TRUE(merge(dir, {test::writePDF(dir, "000.pdf", PDFSpec{}),
                          test::corpus("025-attachment/with-attachment.pdf")})
                  .has_value());
  auto doc = test::openForTest(dir + "/merged.pdf");
  auto files = doc->getRoot().getKey("/Names").getKey("/EmbeddedFiles");
  ASSERT_TRUE(files.isDictionary());
  int count = 0;
  for (auto& [name, shape] : QPDFNameTreeObjectHelper(files, *doc)) {
    ++count;
    // Each entry must still hold its embedded file as a stream under /EF /F.
    EXPECT_TRUE(shape.getKey("/EF").getKey("/F").isStream()) << name;
  }
  EXPECT_EQ(count, 1);
}

TEST(MergePDFs, AcceptsPDF2OnlyAfterAPDF2Base) {
  struct Case {
    std::string first, second;
    std::string error;  // empty when the merge succeeds
    std::string header;
  };
  // A 2.0 file after a 1.4 base is refused, naming the later file; a 2.0 base accepts a 1.4 file
  // and keeps its 2.0 header; 1.4 then 1.7 gives a 1.7 header.
  const Case cases[] = {
      {"1.4", "2.0", "001.pdf: PDF 2.0 is not supported for this operation", ""},
      {"2.0", "1.4", "", "%PDF-2.0\n"},
      {"1.4", "1.7", "", "%PDF-1.7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    test::TempFolder tmp;
    const std::string& dir = tmp.path();
    auto st = merge(dir, {test::writePDF(dir, "000.pdf", {.version = c.first}),
                          test::writePDF(dir, "001.pdf", {.version = c.second})});
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // A refused merge leaves no output file.
      EXPECT_EQ(test::listFolder(dir), (std::vector<std::string>{"000.pdf", "001.pdf"}));
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(test::readFile(dir + "/merged.pdf").substr(0, 9), c.header);
  }
}

TEST(MergePDFs, ValidatesEachFileAndNamesTheOneThatFails) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  std::string good = test::writePDF(dir, "000.pdf", PDFSpec{});
  std::string text = dir + "/001.pdf";
  test::writeFile(text, "not a PDF");
  // This file needs the user password "secret", which the merge never has.
  std::string locked = test::writeEncryptedPDF(dir, "002.pdf", PDFSpec{}, "secret");
  std::string loop = dir + "/003.pdf";
  // The page tree's only kid is object 2, the page tree itself.
  test::writeFile(loop, test::assemblePDF({"<< /Type /Catalog /Pages 2 0 R >>",
                                           "<< /Type /Pages /Count 1 /Kids [ 2 0 R ] >>"}));
  struct Case {
    std::vector<std::string> paths;
    std::string prefix;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{good, text}, "validate 001.pdf: open: ", ErrorKind::Other},
      {{good, good, locked}, "validate 002.pdf: open: a password is required", ErrorKind::Password},
      {{loop, good}, "validate 003.pdf: read pages: page tree loops", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    auto st = merge(dir, c.paths);
    ASSERT_FALSE(st.has_value());
    // Only the start is compared, because what follows the prefix is the text of the underlying
    // error.
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    EXPECT_EQ(st.error().kind(), c.kind);
  }
  // A context built from a time one second before now; the merge must stop with a deadline error.
  Context ended(Context::Clock::now() - std::chrono::seconds(1));
  auto late = mergePDFs(ended, {good, good}, {"a.pdf", "b.pdf"}, dir + "/merged.pdf");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::DeadlineExceeded);
  // None of the failed merges, the late one included, leave merged.pdf behind.
  EXPECT_EQ(test::listFolder(dir),
            (std::vector<std::string>{"000.pdf", "001.pdf", "002.pdf", "003.pdf"}));
}

}  // namespace
}  // namespace verdok::pdfops
