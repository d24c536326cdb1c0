// Split, Compress and Rotate over HTTP with the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/pdf.h"
#include "support/verdok_process.h"

namespace verdok::test {
namespace {

namespace fs = std::filesystem;
using Items = httplib::MultipartFormDataItems;

const std::string kCorpus = VERDOK_CORPUS;

httplib::MultipartFormData pdf(int pages, const std::string& name, const std::vector<int>& rotations = {}) {
  return {"files", makePdf(pages, rotations), name, "application/pdf"};
}
httplib::MultipartFormData field(const std::string& name, const std::string& value) {
  return {name, value, "", ""};
}
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

class ToolTest : public ServerTest {
 protected:
  nlohmann::json post(const std::string& route, const Items& items) {
    auto r = client()->Post(route, items);
    EXPECT_TRUE(r);
    if (!r) return {};
    return nlohmann::json::parse(r->body);
  }
  std::string out(const std::string& name) { return server->outDir() + "/" + name; }
  void expectNothingLeft() {
    EXPECT_TRUE(server->stagingLeft().empty());
    EXPECT_TRUE(listFolder(server->outDir()).empty()) << listFolder(server->outDir()).size();
  }
};

using SplitTest = ToolTest;

TEST_F(SplitTest, EveryNPagesGoIntoASubfolderListedInByteOrder) {
  auto j = post("/api/split", {pdf(12, "Report.pdf"), field("mode", "every"), field("span", "1")});
  std::string sub = out("Report - split");
  EXPECT_EQ(j["dir"], sub);
  EXPECT_EQ(j["note"], "12 file(s) created");
  std::vector<std::string> want;
  for (const char* p : {"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"})
    want.push_back(sub + "/Report - page " + p + ".pdf");
  EXPECT_EQ(j["files"], nlohmann::json(want));
  EXPECT_EQ(pageCodes(sub + "/Report - page 10.pdf"), std::vector<int>{10});
}

TEST_F(SplitTest, SpanDecidesThePartsAndBadSpansMeanOne) {
  struct Case {
    int pages;
    std::string span;
    std::vector<std::string> labels;
  } cases[] = {
      {5, "2", {"1-2", "3-4", "5"}},  {5, "5", {"1-5"}},      {5, "99", {"1-5"}}, {1, "3", {"1"}},
      {2, "", {"1", "2"}},            {2, "abc", {"1", "2"}}, {2, "0", {"1", "2"}}, {2, "-3", {"1", "2"}},
  };
  for (const auto& c : cases) {
    std::string name = "s" + std::to_string(c.pages) + "_" + c.span;
    auto j = post("/api/split", {pdf(c.pages, name + ".pdf"), field("span", c.span)});
    std::vector<std::string> want;
    for (const auto& l : c.labels) want.push_back(out(name + " - split/" + name + " - page " + l + ".pdf"));
    EXPECT_EQ(j["files"], nlohmann::json(want)) << name;
  }
  EXPECT_EQ(pageCodes(out("s5_2 - split/s5_2 - page 3-4.pdf")), (std::vector<int>{3, 4}));
}

TEST_F(SplitTest, TwoUploadsGetTwoSubfoldersAndTakenNamesMoveOn) {
  fs::create_directories(out("Report - split"));
  auto j = post("/api/split", {pdf(2, "Report.pdf"), pdf(3, "Annex.pdf"), field("mode", "Range")});
  EXPECT_EQ(j["dir"], server->outDir());
  EXPECT_EQ(j["note"], "5 file(s) created");
  EXPECT_EQ(j["files"][0], out("Report - split (2)/Report - page 1.pdf"));
  EXPECT_EQ(j["files"][4], out("Annex - split/Annex - page 3.pdf"));
}

TEST_F(SplitTest, RangeModeExtractsTheListedPages) {
  struct Case {
    std::string pages, file;
    std::vector<int> codes;
  } cases[] = {
      {"1-3, 5", "Report - pages 1-3_5.pdf", {1, 2, 3, 5}},
      {"5,1", "Report - pages 5_1.pdf", {1, 5}},
      {"1-10,!5", "Report - pages 1-10_!5.pdf", {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"0-3", "Report - pages 0-3.pdf", {1, 2, 3}},
      {" even ", "Report - pages even.pdf", {2, 4, 6, 8, 10}},
      {"l-1-", "Report - pages l-1-.pdf", {9, 10}},
  };
  for (const auto& c : cases) {
    auto j = post("/api/split", {pdf(10, "Report.pdf"), field("mode", "range"), field("pages", c.pages)});
    EXPECT_EQ(j["files"], nlohmann::json({out(c.file)})) << c.pages;
    EXPECT_EQ(j["dir"], server->outDir());
    EXPECT_EQ(j["note"], "1 file(s) created");
    EXPECT_EQ(pageCodes(out(c.file)), c.codes) << c.pages;
  }
}

TEST_F(SplitTest, RefusalsTakeBackEverythingPublished) {
  struct Case {
    Items items;
    std::string error;
  } cases[] = {
      {{pdf(10, "Report.pdf"), field("mode", "range"), field("pages", "!5")},
       "the converter produced an empty file for Report - pages !5.pdf"},
      {{pdf(10, "Report.pdf"), field("mode", "range"), field("pages", "0")},
       "the converter produced an empty file for Report - pages 0.pdf"},
      {{pdf(60, "Long.pdf"), pdf(10, "Short.pdf"), field("mode", "range"), field("pages", "50")},
       "the converter produced an empty file for Short - pages 50.pdf"},
      {{pdf(10, "Report.pdf"), field("mode", "range"), field("pages", "abc")}, "couldn't read page list \"abc\""},
      {{pdf(10, "Report.pdf"), field("mode", "range"), field("pages", "   ")}, "enter the pages to extract, e.g. 1-3,5"},
      {{pdf(10, "Report.pdf"), {"files", "junk", "bad.pdf", ""}, field("mode", "range"), field("pages", "abc")},
       "\"bad.pdf\" is damaged or uses features Verdok can't process ("},
  };
  for (const auto& c : cases) {
    auto j = post("/api/split", c.items);
    EXPECT_EQ(j["error"].get<std::string>().substr(0, c.error.size()), c.error);
    expectNothingLeft();
  }
}

using CompressTest = ToolTest;

TEST_F(CompressTest, KeepsTheSmallerFileAndNamesItAfterTheUpload) {
  std::string geo = kCorpus + "/009-pdflatex-geotopo/GeoTopo-komprimiert.pdf";
  auto j = post("/api/compress", {{"files", readFile(geo), "a.pdf", ""}, {"files", readFile(geo), "a.pdf", ""}});
  EXPECT_EQ(j["files"], nlohmann::json({out("a - compressed.pdf"), out("a - compressed (2).pdf")}));
  std::string note = j["note"];
  EXPECT_NE(note.find(" \u2192 "), std::string::npos) << note;
  EXPECT_TRUE(note.ends_with("% smaller)") || note.ends_with("(already well optimized)")) << note;
  EXPECT_LE(fs::file_size(out("a - compressed.pdf")), fs::file_size(geo));
  EXPECT_EQ(pageCodes(out("a - compressed.pdf")).size(), 117u);
}

TEST_F(CompressTest, AFailureTakesBackWhatWasPublished) {
  auto j = post("/api/compress", {pdf(2, "a.pdf"), {"files", "junk", "b.pdf", ""}});
  EXPECT_EQ(j["error"].get<std::string>().rfind("\"b.pdf\" is damaged", 0), 0u);
  expectNothingLeft();
}

using RotateTest = ToolTest;

TEST_F(RotateTest, TheAngleIsSettledAndAddedToEachPagesRotation) {
  struct Case {
    std::string degrees;
    std::string note;
    std::vector<int> rotations;  // of pages that start at 0, 90, 270
  } cases[] = {
      {"", "rotated 90\u00b0", {90, 180, 0}},      {"abc", "rotated 90\u00b0", {90, 180, 0}},
      {"0", "rotated 90\u00b0", {90, 180, 0}},     {"45", "rotated 90\u00b0", {90, 180, 0}},
      {"100", "rotated 90\u00b0", {90, 180, 0}},   {"-90", "rotated -90\u00b0", {270, 0, 180}},
      {"450", "rotated 450\u00b0", {90, 180, 0}},  {"180", "rotated 180\u00b0", {180, 270, 90}},
      {"270", "rotated 270\u00b0", {270, 0, 180}},
  };
  for (const auto& c : cases) {
    auto j = post("/api/rotate", {pdf(3, "r.pdf", {0, 90, 270}), field("degrees", c.degrees)});
    EXPECT_EQ(j["note"], c.note) << c.degrees;
    EXPECT_EQ(pageRotations(j["files"][0]), c.rotations) << c.degrees;
  }
}

TEST_F(RotateTest, OnlyTheListedPagesTurn) {
  auto j = post("/api/rotate", {pdf(7, "a.pdf"), pdf(3, "a.pdf"), field("pages", "2, 4-6")});
  EXPECT_EQ(j["files"], nlohmann::json({out("a - rotated.pdf"), out("a - rotated (2).pdf")}));
  EXPECT_EQ(pageRotations(out("a - rotated.pdf")), (std::vector<int>{0, 90, 0, 90, 90, 90, 0}));
  EXPECT_EQ(pageRotations(out("a - rotated (2).pdf")), (std::vector<int>{0, 90, 0}));

  auto last = post("/api/rotate", {pdf(4, "b.pdf"), pdf(2, "c.pdf"), field("pages", "l")});
  EXPECT_EQ(pageRotations(last["files"][0]), (std::vector<int>{0, 0, 0, 90}));
  EXPECT_EQ(pageRotations(last["files"][1]), (std::vector<int>{0, 90}));

  auto none = post("/api/rotate", {pdf(10, "d.pdf"), field("pages", "50")});
  EXPECT_EQ(pageRotations(none["files"][0]), std::vector<int>(10, 0));
  EXPECT_EQ(pageCodes(none["files"][0]), range(1, 10));
}

TEST_F(RotateTest, RefusalsComeBeforeAnyWorkAndLeaveNothing) {
  struct Case {
    Items items;
    std::string error;
  } cases[] = {
      {{pdf(2, "a.pdf"), {"files", "junk", "bad.pdf", ""}, field("pages", "1-3,x")},
       "couldn't read page list \"1-3,x\""},
      {{pdf(2, "a.pdf"), pdf(2, "zero.pdf"), field("pages", "0")}, "rotating \"a.pdf\" failed: "},
      {{pdf(2, "a.pdf"), {"files", "junk", "bad.pdf", ""}}, "\"bad.pdf\" is damaged"},
  };
  for (const auto& c : cases) {
    auto j = post("/api/rotate", c.items);
    EXPECT_EQ(j["error"].get<std::string>().substr(0, c.error.size()), c.error);
    expectNothingLeft();
  }
}

}  // namespace
}  // namespace verdok::test
