/*
 * Tests PDF checking and repair: trimming of error messages, the repair strategy table, preparePDF
 * on valid, password-protected, curable and incurable files, batch checking with and without kept
 * documents and early work, and stripping of catalog and page entries. Fixtures are PDFSpec shapes
 * whose catalog text and extra objects plant a specific fault; one is cured by the narrower
 * strategy and one only by the broader, so the note shows which rewrite validated first. Each test
 * works in a TempFolder and compares file bytes and folder listings, showing that refusals leave
 * files as they were and repairs replace the file in place without leftovers. Notes and messages
 * are matched exactly.
 */
#include "pdfops/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <qpdf/QPDF.hh>

#include "base/text.h"
#include "pdfops/fixtures.h"
#include "support/files.h"

namespace verdok::pdfops {
namespace {

using test::PDFSpec;

// Validation fails on an attachment whose data isn't a stream; dropping attachments cures it.
PDFSpec brokenAttachment() {
  PDFSpec shape;
  shape.catalog = "/Names << /EmbeddedFiles << /Names [ (a.txt) 6 0 R ] >> >>";
  // /EF /F holds the integer 42 where the embedded file stream belongs.
  shape.extra = {"<< /Type /Filespec /F (a.txt) /EF << /F 42 >> >>"};
  return shape;
}

// Validation fails on metadata that isn't a stream; only the broader rewrite cures it.
PDFSpec brokenMetadata() {
  PDFSpec shape;
  // /MarkInfo sits beside /Metadata so the broader strategy's removal of both can be checked.
  shape.catalog = "/Metadata 6 0 R /MarkInfo << /Marked true >>";
  // A dictionary with no stream body.
  shape.extra = {"<< /Type /Metadata /Subtype /XML >>"};
  return shape;
}

// A page tree that holds itself: no rewrite cures it.
std::string loopingPageTree() {
  // The Pages object lists itself as its only kid, so walking the tree never reaches a page.
  return test::assemblePDF(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [ 2 0 R ] >>"});
}

TEST(ShortErr, KeepsTheInnermostReasonWhenItIsShort) {
  // Longer than the 160-byte cap, with no separator to fall back on.
  const std::string long300(300, 'a');
  const std::string tail158(158, 'b');
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // Together the cases pin the rule: the text after the last ": " is returned when it is at most
  // 157 bytes; otherwise the whole message is kept up to 160 bytes and cut there with an ellipsis.
  // A separator at position 0 doesn't count, and "C:\" isn't one since no space follows its colon.
  const Case cases[] = {
      {"chain", "validate C:\\x\\000.pdf: read context: corrupt xref", "corrupt xref"},
      {"no separator, long", long300, std::string(160, 'a') + "\u2026"},
      {"no separator, short", "corrupt xref", "corrupt xref"},
      {"tail of 157 bytes is taken", "x: " + std::string(157, 'c'), std::string(157, 'c')},
      {"tail of 158 bytes is too long", "x: " + tail158,
       ("x: " + tail158).substr(0, 160) + "\u2026"},
      {"separator at the start", ": reason", ": reason"},
      {"exactly 160 bytes", std::string(160, 'd'), std::string(160, 'd')},
      {"161 bytes", std::string(161, 'd'), std::string(160, 'd') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortErr(Error(c.message)), c.expected);
  }
}

TEST(RepairStrategies, TableAndPageEntriesFollowTheirBreadth) {
  auto table = repairStrategies();
  // Ordered from narrowest to broadest; preparePDF tries them in this order.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].label, "embedded attachments");
  EXPECT_EQ(table[1].label, "attachments, document metadata and accessibility tags");
  // pageEntries gives the keys removed from each page dictionary, which the stripping test checks
  // against real pages.
  EXPECT_EQ(pageEntries(table[0]), (std::vector<std::string_view>{"AF"}));
  EXPECT_EQ(pageEntries(table[1]),
            (std::vector<std::string_view>{"AF", "StructParents", "PieceInfo", "Metadata"}));
}

TEST(PreparePDF, ValidFilesStayUntouched) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // The corpus files carry an attachment and a form, showing that valid files with such features
  // aren't rewritten.
  const std::string files[] = {
      test::writePDF(dir, "000.pdf", PDFSpec{}),
      test::corpus("025-attachment/with-attachment.pdf"),
      test::corpus("012-libreoffice-form/libreoffice-form.pdf"),
  };
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    std::string before = test::readFile(path);
    auto note = preparePDF(backgroundContext(), path, "a.pdf");
    ASSERT_TRUE(note.has_value()) << note.error().message();
    // An empty note means the file passed as it was; the byte comparison below confirms it wasn't
    // touched.
    EXPECT_EQ(*note, "");
    EXPECT_EQ(test::readFile(path), before);
  }
}

TEST(PreparePDF, RefusesFilesThatNeedAPassword) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // One corpus file and one written here with the user password "secret".
  const std::string files[] = {
      test::corpus("005-libreoffice-writer-password/libreoffice-writer-password.pdf"),
      test::writeEncryptedPDF(dir, "000.pdf", PDFSpec{}, "secret"),
  };
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    auto note = preparePDF(backgroundContext(), path, "Tax \"2023\".pdf");
    ASSERT_FALSE(note.has_value());
    // The display name is quoted, with its own quotes escaped by a backslash.
    EXPECT_EQ(note.error().message(),
              "\"Tax \\\"2023\\\".pdf\" is password-protected. Remove the password in your PDF "
              "reader and try again");
    // The kind lets callers tell a password refusal from damage without parsing the message.
    EXPECT_TRUE(is(note.error(), ErrorKind::Password));
  }
  // Restrictions without a password to open are no obstacle.
  auto open = test::writeEncryptedPDF(dir, "001.pdf", PDFSpec{}, "");
  // An empty user password opens without prompting, so the file passes with no note.
  auto note = preparePDF(backgroundContext(), open, "b.pdf");
  ASSERT_TRUE(note.has_value()) << note.error().message();
  EXPECT_EQ(*note, "");
}

TEST(PreparePDF, ReplacesADamagedFileWithTheFirstRewriteThatValidates) {
  struct Case {
    const char* name;
    PDFSpec shape;
    std::string note;
    std::vector<std::string> goneFromCatalog;
  };
  // The note names the label of the strategy whose rewrite validated, so each case tells which
  // strategy was reached.
  const Case cases[] = {
      {"attachments",
       brokenAttachment(),
       "scan.pdf: embedded attachments couldn't be carried over",
       {"/Names"}},
      {"metadata",
       brokenMetadata(),
       "scan.pdf: attachments, document metadata and accessibility tags couldn't be carried over",
       {"/Metadata", "/MarkInfo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder tmp;
    const std::string& dir = tmp.path();
    std::string path = test::writePDF(dir, "000.pdf", c.shape);
    // Precondition: the shape really fails validation before any repair.
    ASSERT_FALSE(validatePDF(backgroundContext(), path).has_value());

    auto note = preparePDF(backgroundContext(), path, "scan.pdf");
    ASSERT_TRUE(note.has_value()) << note.error().message();
    EXPECT_EQ(*note, c.note);
    // Only the original name remains: the rewrite replaced it, and no temporary output is left.
    EXPECT_EQ(test::listFolder(dir), std::vector<std::string>{"000.pdf"});
    EXPECT_TRUE(validatePDF(backgroundContext(), path).has_value());
    auto doc = test::openForTest(path);
    EXPECT_EQ(doc->getAllPages().size(), 1u);
    // The keys the strategy removes are absent from the repaired catalog.
    for (const auto& key : c.goneFromCatalog) EXPECT_FALSE(doc->getRoot().hasKey(key)) << key;
  }
}

TEST(PreparePDF, RefusesDamageNoRewriteCures) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  std::string loop = dir + "/000.pdf";
  test::writeFile(loop, loopingPageTree());
  std::string text = dir + "/001.pdf";
  // Plain text isn't a PDF at all; only the message prefix is checked below, since its reason
  // isn't pinned.
  test::writeFile(text, "just some text, not a PDF\n");
  const Case cases[] = {
      {"page tree loop", loop, "page tree loops"},
      // Its cross-reference table is rebuilt, but the page tree was lost with the damage.
      {"real damaged file", test::corpus("017-unreadable-meta-data/unreadablemetadata.pdf"),
       "the catalog has no page tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = test::readFile(c.path);
    auto note = preparePDF(backgroundContext(), c.path, "old.pdf");
    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().message(),
              "\"old.pdf\" is damaged or uses features Verdok can't process (" + c.reason + ")");
    // A refused file keeps its bytes.
    EXPECT_EQ(test::readFile(c.path), before);
  }
  auto garbage = preparePDF(backgroundContext(), text, "notes.pdf");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().message().starts_with(
      "\"notes.pdf\" is damaged or uses features Verdok can't process ("));
  // Failed rewrites leave no output files behind.
  EXPECT_EQ(test::listFolder(dir), (std::vector<std::string>{"000.pdf", "001.pdf"}));
}

TEST(PreparePDF, AnEndedContextIsReportedAsDamage) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  std::string path = test::writePDF(dir, "000.pdf", PDFSpec{});
  // The deadline is an hour away, so the failure comes from cancel() and the reason reads "context
  // canceled".
  Context ctx(Context::Clock::now() + std::chrono::hours(1));
  ctx.cancel();
  auto note = preparePDF(ctx, path, "a.pdf");
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error().message(),
            "\"a.pdf\" is damaged or uses features Verdok can't process (context canceled)");
  EXPECT_EQ(test::listFolder(dir), std::vector<std::string>{"000.pdf"});
}

TEST(PreparePDFs, ReturnsNotesInOrderAndTheFirstRefusalInOrder) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  std::vector<std::string> paths = {
      test::writePDF(dir, "000.pdf", brokenAttachment()),
      test::writePDF(dir, "001.pdf", PDFSpec{}),
      test::writePDF(dir, "002.pdf", brokenMetadata()),
  };
  auto notes = preparePDFs(backgroundContext(), paths, {"a.pdf", "b.pdf", "c.pdf"});
  ASSERT_TRUE(notes.has_value()) << notes.error().message();
  // Only repaired files give notes, in input order; the valid second file gives none.
  EXPECT_EQ(*notes, (std::vector<std::string>{
                        "a.pdf: embedded attachments couldn't be carried over",
                        "c.pdf: attachments, document metadata and accessibility tags couldn't be "
                        "carried over"}));

  // Files may be checked at the same time; a later file refused sooner (a password is found at
  // once, damage only after both rewrites) still doesn't take the earlier one's place.
  test::TempFolder otherTmp;
  const std::string& other = otherTmp.path();
  // The second path is filled at the next step with a looping page tree; the last two need a
  // password.
  std::vector<std::string> refused = {
      test::writePDF(other, "000.pdf", PDFSpec{}),
      other + "/001.pdf",
      test::writeEncryptedPDF(other, "002.pdf", PDFSpec{}, "secret"),
      test::writeEncryptedPDF(other, "003.pdf", PDFSpec{}, "secret"),
  };
  test::writeFile(refused[1], loopingPageTree());
  // Repeated runs give concurrent checks chances to finish in different orders; the refusal
  // reported is the earliest in input order every time.
  for (int run = 0; run < 20; ++run) {
    auto err = preparePDFs(backgroundContext(), refused, {"a.pdf", "b.pdf", "c.pdf", "d.pdf"});
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(),
              "\"b.pdf\" is damaged or uses features Verdok can't process (page tree loops)");
  }
}

// The documents kept for the operation that follows are those of the files as they are after the
// check: the repaired one for a repaired file, and none for a file changed since.
TEST(PreparePDFs, KeepsEachCheckedDocumentForOneUseWhileItsFileIsUnchanged) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  std::vector<std::string> paths = {
      test::writePDF(dir, "000.pdf", brokenAttachment()),
      test::writePDF(dir, "001.pdf", PDFSpec{.pages = 2}),
      test::writePDF(dir, "002.pdf", PDFSpec{.pages = 3}),
  };
  // Receives the parsed document of each file that passed.
  ValidatedDocuments kept;
  auto notes = preparePDFs(backgroundContext(), paths, {"a.pdf", "b.pdf", "c.pdf"}, &kept);
  ASSERT_TRUE(notes.has_value()) << notes.error().message();

  auto repaired = kept.take(paths[0]);
  ASSERT_NE(repaired, nullptr);
  // The kept document is the repaired one, without /Names.
  EXPECT_FALSE(repaired->getRoot().hasKey("/Names"));
  // take removes the entry, so a second call gets nothing.
  EXPECT_EQ(kept.take(paths[0]), nullptr);  // handed out once

  auto second = kept.take(paths[1]);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getAllPages().size(), 2u);

  // Rewriting the third file after the check makes its kept document stale, so take returns
  // nothing.
  test::writePDF(dir, "002.pdf", PDFSpec{.pages = 5});
  EXPECT_EQ(kept.take(paths[2]), nullptr);
  // openValidated reads the file again and sees the current five pages.
  auto reread = openValidated(backgroundContext(), paths[2], Validation::Relaxed, &kept);
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ((*reread)->getAllPages().size(), 5u);
}

// Work done on files before their check counts only for files that then pass it as they were.
TEST(PreparePDFsWhileWorking, KeepsEarlyWorkOnlyForFilesThatPassedUnchanged) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  std::vector<std::string> paths = {
      test::writePDF(dir, "000.pdf", brokenAttachment()),
      test::writePDF(dir, "001.pdf", PDFSpec{.pages = 2}),
      test::writePDF(dir, "002.pdf", PDFSpec{}),
  };
  std::vector<int> pages(paths.size(), 0);
  bool sawAttachments = false;
  // Opens through docs, records page counts and whether the first file still had /Names, and fails
  // on purpose for the third file.
  EarlyWork work = [&](const Context& ctx, size_t i, ValidatedDocuments* docs) -> Status {
    auto doc = openValidated(ctx, paths[i], Validation::Relaxed, docs);
    if (!doc) return fail(doc.error());
    pages[i] = static_cast<int>((*doc)->getAllPages().size());
    if (i == 0) sawAttachments = (*doc)->getRoot().hasKey("/Names");
    // The third file passes its check but its work fails, so done[2] must be false.
    if (i == 2) return fail("this work fails");
    return {};
  };
  std::vector<bool> done;
  auto notes = preparePDFsWhileWorking(backgroundContext(), paths, {"a.pdf", "b.pdf", "c.pdf"}, work, done);
  ASSERT_TRUE(notes.has_value()) << notes.error().message();
  EXPECT_EQ(*notes, std::vector<std::string>{"a.pdf: embedded attachments couldn't be carried over"});
  // The second file's work counts only when it ran alongside the checks, which the test assumes
  // needs at least two hardware threads.
  bool parallel = std::thread::hardware_concurrency() >= 2;
  // The repaired file's work counts only when it happened to read the repaired copy.
  ASSERT_EQ(done.size(), 3u);
  // Work on the repaired file may or may not count; when it does, it must have seen the copy
  // without /Names.
  if (done[0]) {
    EXPECT_FALSE(sawAttachments);
  }
  EXPECT_EQ(done[1], parallel);
  EXPECT_FALSE(done[2]);
  if (parallel) {
    EXPECT_EQ(pages[1], 2);
  }

  // A refusal is the answer, whatever the work did meanwhile.
  test::writeFile(paths[1], loopingPageTree());
  notes = preparePDFsWhileWorking(backgroundContext(), paths, {"a.pdf", "b.pdf", "c.pdf"}, work, done);
  ASSERT_FALSE(notes.has_value());
  EXPECT_EQ(notes.error().message(),
            "\"b.pdf\" is damaged or uses features Verdok can't process (page tree loops)");
}

TEST(StripPDF, RemovesTheStrategysEntriesFromCatalogNamesAndPages) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  PDFSpec shape;
  shape.pages = 2;
  // Names holds three subtrees, so stripping can be seen to keep some and drop others.
  shape.catalog =
      "/Names << /EmbeddedFiles << /Names [] >> /JavaScript << /Names [] >> /Dests << /Names [] >> "
      ">> /AF [] /Metadata 8 0 R /StructTreeRoot << /Type /StructTreeRoot >> /OpenAction [ 4 0 R "
      "/Fit ] /PageMode /UseOutlines";
  shape.page = "/AF [] /StructParents 0 /PieceInfo << >> /Metadata 8 0 R";
  // The extra object is a stream, so the metadata here is well formed and only removal is under
  // test.
  shape.extra = {test::streamBody("/Type /Metadata /Subtype /XML", "<x/>")};
  std::string in = test::writePDF(dir, "000.pdf", shape);

  struct Case {
    const RepairStrategy& strategy;
    std::vector<std::string> catalogGone, catalogKept, pageGone, pageKept;
  };
  auto table = repairStrategies();
  // The first strategy removes /AF and embedded files only; the second also removes /Metadata,
  // /StructTreeRoot, /OpenAction and the listed page keys. Both keep /PageMode and the /Dests
  // tree.
  const Case cases[] = {
      {table[0],
       {"/AF"},
       {"/Names", "/Metadata", "/StructTreeRoot", "/OpenAction", "/PageMode"},
       {"/AF"},
       {"/StructParents", "/PieceInfo", "/Metadata"}},
      {table[1],
       {"/AF", "/Metadata", "/StructTreeRoot", "/OpenAction"},
       {"/Names", "/PageMode"},
       {"/AF", "/StructParents", "/PieceInfo", "/Metadata"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy.label);
    // Each case writes the same output path, so the second case overwrites the first.
    std::string out = dir + "/000.pdf.fixed.pdf";
    auto st = stripPDF(backgroundContext(), in, out, c.strategy);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto doc = test::openForTest(out);
    auto root = doc->getRoot();
    for (const auto& key : c.catalogGone) EXPECT_FALSE(root.hasKey(key)) << key;
    for (const auto& key : c.catalogKept) EXPECT_TRUE(root.hasKey(key)) << key;
    // Names keeps only what the strategy leaves: here the Dests tree.
    EXPECT_EQ(root.getKey("/Names").getKeys(), std::set<std::string>{"/Dests"});
    // Every page of the two-page document is checked, not only the first.
    for (auto page : doc->getAllPages()) {
      for (const auto& key : c.pageGone) EXPECT_FALSE(page.hasKey(key)) << key;
      for (const auto& key : c.pageKept) EXPECT_TRUE(page.hasKey(key)) << key;
    }
  }

  // A Names dictionary left empty goes altogether.
  PDFSpec only;
  // Embedded files are the only subtree, so stripping them leaves /Names empty.
  only.catalog = "/Names << /EmbeddedFiles << /Names [] >> >>";
  std::string onlyIn = test::writePDF(dir, "001.pdf", only);
  ASSERT_TRUE(stripPDF(backgroundContext(), onlyIn, dir + "/x.pdf", table[0]).has_value());
  EXPECT_FALSE(test::openForTest(dir + "/x.pdf")->getRoot().hasKey("/Names"));
}

}  // namespace
}  // namespace verdok::pdfops
