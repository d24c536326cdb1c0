#include "pdfops/validate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pdfops/check.h"
#include "pdfops/fixtures.h"
#include "support/files.h"

namespace verdok::pdfops {
namespace {

using test::PDFSpec;

// A small document whose cross-reference offsets are all wrong: QPDF rebuilds the table.
std::string brokenXref() {
  std::string pdf = test::buildPDF(PDFSpec{});
  // The 20 inserted bytes go after the header line, which stays first, and form a comment line, so
  // the file still parses while every object sits 20 bytes past its recorded offset.
  return pdf.insert(pdf.find('\n') + 1, "% twenty more bytes\n");
}

// A content stream whose Length is too short: QPDF recovers the real length.
std::string wrongStreamLength() {
  std::string pdf = test::buildPDF(PDFSpec{});
  // Replaces the first Length's digits with a 1 and zeros of the same width, so 47 becomes 10: the
  // value shrinks but no byte moves, keeping the cross-reference offsets right.
  size_t digits = pdf.find("/Length ") + 8;
  size_t end = pdf.find(' ', digits);
  return pdf.replace(digits, end - digits, "1" + std::string(end - digits - 1, '0'));
}

TEST(ValidatePDF, RealWorldFilesPass) {
  // VERDOK_CORPUS is walked recursively and only .pdf files are validated, in the default mode.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(VERDOK_CORPUS)) {
    std::string path = entry.path().string();
    if (entry.path().extension() != ".pdf") continue;
    if (path.find("/005-") != std::string::npos || path.find("/017-") != std::string::npos) {
      continue;  // the password file and the damaged one are tested on their own
    }
    SCOPED_TRACE(path);
    auto st = validatePDF(backgroundContext(), path);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
}

TEST(ValidatePDF, NamesTheFileTheStepAndTheReason) {
  struct Case {
    const char* name;
    std::string pdf;
    std::string message;
  };
  // Builds the default one-page document with extra catalog entries and extra objects; 6 0 R names
  // the first extra object, which the name-tree loop case makes a node whose only kid is itself.
  auto withCatalog = [](std::string entries, std::vector<std::string> extra = {}) {
    PDFSpec shape;
    shape.catalog = std::move(entries);
    shape.extra = std::move(extra);
    return test::buildPDF(shape);
  };
  // The step names the part being read (pages, names, catalog), and name-tree faults add the
  // tree's name, as in "read names: Dests: ...".
  const Case cases[] = {
      {"page tree loop",
       test::assemblePDF({"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Count 1 /Kids [ 3 0 R ] >>",
                          "<< /Type /Pages /Count 1 /Kids [ 2 0 R ] >>"}),
       "read pages: page tree loops"},
      {"no page tree", test::assemblePDF({"<< /Type /Catalog >>"}),
       "read pages: the catalog has no page tree"},
      {"a kid that isn't a page",
       test::assemblePDF(
           {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [ 42 ] >>"}),
       "read pages: the page tree holds an entry that isn't a page"},
      {"Names of the wrong type", withCatalog("/Names [ 1 2 ]"),
       "read names: Names is not a dictionary"},
      {"name tree loop", withCatalog("/Names << /Dests 6 0 R >>", {"<< /Kids [ 6 0 R ] >>"}),
       "read names: Dests: name tree loops"},
      {"odd name tree", withCatalog("/Names << /Dests << /Names [ (a) ] >> >>"),
       "read names: Dests: a name tree node's Names array has an odd number of items"},
      {"name tree key not a string", withCatalog("/Names << /Dests << /Names [ /a [] ] >> >>"),
       "read names: Dests: a name tree key is not a string"},
      {"attachment that isn't a stream",
       withCatalog("/Names << /EmbeddedFiles << /Names [ (a) << /EF << /F 1 >> >> ] >> >>"),
       "read names: EmbeddedFiles: an embedded file is not a stream"},
      {"Metadata not a stream", withCatalog("/Metadata << >>"),
       "read catalog: Metadata is not a stream"},
      {"MarkInfo not a dictionary", withCatalog("/MarkInfo true"),
       "read catalog: MarkInfo is not a dictionary"},
      {"StructTreeRoot not a dictionary", withCatalog("/StructTreeRoot []"),
       "read catalog: StructTreeRoot is not a dictionary"},
      {"OpenAction a number", withCatalog("/OpenAction 3"),
       "read catalog: OpenAction is neither an array nor a dictionary"},
      {"AF not an array", withCatalog("/AF << >>"), "read catalog: AF is not an array"},
      {"AF holding a broken attachment", withCatalog("/AF [ << /EF << /F (x) >> >> ]"),
       "read catalog: AF: an embedded file is not a stream"},
  };
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/003.pdf";
    test::writeFile(path, c.pdf);
    auto st = validatePDF(backgroundContext(), path);
    ASSERT_FALSE(st.has_value());
    // Each message names the base file name after "validate " and must match whole; all these
    // structural faults carry the Other kind.
    EXPECT_EQ(st.error().message(), "validate 003.pdf: " + c.message);
    EXPECT_EQ(st.error().kind(), ErrorKind::Other);
  }

  // Optional parts of the right types pass.
  std::string good = test::writePDF(
      dir, "004.pdf",
      {.catalog =
           "/Metadata 6 0 R /MarkInfo << /Marked true >> /OpenAction [ 4 0 R /Fit ] /AF [] "
           "/Names << /Dests << /Kids [ << /Names [ (a) [ 4 0 R /Fit ] ] /Limits [ (a) (a) ] "
           ">> ] >> >>",
       .extra = {test::streamBody("/Type /Metadata /Subtype /XML", "<x/>")}});
  // Metadata 6 0 R points at the extra XML stream, and the name tree has one kid whose Limits
  // match its single key.
  auto st = validatePDF(backgroundContext(), good);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST(ValidatePDF, RelaxedModeToleratesDamageQPDFRepairs) {
  struct Case {
    const char* name;
    std::string pdf;
  };
  const Case cases[] = {{"broken cross-reference table", brokenXref()},
                        {"wrong stream length", wrongStreamLength()}};
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/000.pdf";
    test::writeFile(path, c.pdf);
    auto relaxed = validatePDF(backgroundContext(), path);
    EXPECT_TRUE(relaxed.has_value()) << relaxed.error().message();
    // The same file must fail in Strict mode, still with the file-named prefix.
    auto strict = validatePDF(backgroundContext(), path, Validation::Strict);
    ASSERT_FALSE(strict.has_value());
    EXPECT_TRUE(strict.error().message().starts_with("validate 000.pdf: "))
        << strict.error().message();
  }
}

TEST(ValidatePDF, TellsPasswordsFromRestrictions) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // Both files need a password to open, one from the corpus and one encrypted here with the
  // password "secret".
  const std::string locked[] = {
      test::corpus("005-libreoffice-writer-password/libreoffice-writer-password.pdf"),
      test::writeEncryptedPDF(dir, "000.pdf", PDFSpec{}, "secret"),
  };
  for (const auto& path : locked) {
    SCOPED_TRACE(path);
    auto st = validatePDF(backgroundContext(), path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), ErrorKind::Password);
    EXPECT_NE(st.error().message().find("password"), std::string::npos) << st.error().message();
  }
  // Unlike the locked files, this encrypted one must validate and count its 2 pages.
  auto restricted = test::writeEncryptedPDF(dir, "001.pdf", PDFSpec{.pages = 2}, "");
  EXPECT_TRUE(validatePDF(backgroundContext(), restricted).has_value());
  EXPECT_EQ(countPages(restricted).value_or(-1), 2);
}

TEST(ValidatePDF, StopsWhenTheContextEnds) {
  // The deadline passed a second ago, so validation must stop with DeadlineExceeded, whose short
  // form is the fixed text checked below.
  Context ctx(Context::Clock::now() - std::chrono::seconds(1));
  auto st = validatePDF(ctx, test::corpus("004-pdflatex-4-pages/pdflatex-4-pages.pdf"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(shortErr(st.error()), "context deadline exceeded");
}

TEST(CountPages, CountsPagesOfValidFilesOnly) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  EXPECT_EQ(countPages(test::corpus("004-pdflatex-4-pages/pdflatex-4-pages.pdf")).value_or(-1), 4);
  EXPECT_EQ(countPages(test::writePDF(dir, "a.pdf", {.pages = 3})).value_or(-1), 3);
  // A document without pages counts 0 rather than failing.
  EXPECT_EQ(countPages(test::writePDF(dir, "none.pdf", {.pages = 0})).value_or(-1), 0);

  std::string text = dir + "/b.pdf";
  test::writeFile(text, "not a PDF");
  // Text that isn't a PDF, a file needing repair and a missing path all fail.
  EXPECT_FALSE(countPages(text).has_value());
  std::string xref = dir + "/c.pdf";
  test::writeFile(xref, brokenXref());
  EXPECT_FALSE(countPages(xref).has_value());  // this program writes nothing QPDF must repair
  EXPECT_FALSE(countPages(dir + "/missing.pdf").has_value());
}

}  // namespace
}  // namespace verdok::pdfops
