// Images to PDF and Text to PDF over HTTP with the real binary.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cmath>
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

// Builds one upload part under the form field "files": the content is the bytes read from `path`,
// the filename is `name`, and the content type is left empty. The server therefore sees the chosen
// name and not the corpus file's name.
httplib::MultipartFormData file(const std::string& path, const std::string& name) {
  return {"files", readFile(path), name, ""};
}

// Opens the PDF with qpdf and returns each page's MediaBox upper-right corner (items 2 and 3),
// rounded to whole points, in page order. This equals the page size for boxes that start at 0,0.
// For example, an A4 box of 595.28 by 841.89 comes back as {595, 842}.
std::vector<std::pair<int, int>> pageSizes(const std::string& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  std::vector<std::pair<int, int>> out;
  for (auto& p : QPDFPageDocumentHelper(pdf).getAllPages()) {
    auto box = p.getAttribute("/MediaBox", false);
    out.emplace_back(std::lround(box.getArrayItem(2).getNumericValue()),
                     std::lround(box.getArrayItem(3).getNumericValue()));
  }
  return out;
}

class ConvertTest : public ServerTest {
 protected:
  // Records a failure when no response arrives and returns null JSON, so the comparisons that
  // follow fail rather than crash. The body is parsed whatever the HTTP status, because errors
  // also come back as JSON.
  nlohmann::json post(const std::string& route, const Items& items) {
    auto r = client()->Post(route, items);
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  // The absolute path a reply is expected to report for an output named `name`.
  std::string out(const std::string& name) { return server->outDir() + "/" + name; }
};

TEST_F(ConvertTest, ImagesBecomeOnePdfNamedAfterTheFirst) {
  std::string tiff = kCorpus + "/007-imagemagick-images/smile.tiff";
  std::string jpg = kCorpus + "/003-pdflatex-image/image.jpg";
  // The name is built from the first upload without its extension, plus a count of the rest:
  // "Smile.TIFF" and one more gives "Smile + 1 more.pdf". "A4" expects 595 by 842 pages and
  // "Letter" expects 612 by 792. The lowercase "a4" expects 16 by 16, so that value is not taken
  // as A4.
  struct Case {
    Items items;
    std::string file, note;
    std::vector<std::pair<int, int>> sizes;
  } cases[] = {
      {{file(tiff, "Smile.TIFF"), file(jpg, "photo.jpg"), {"pageSize", "A4", "", ""}},
       "Smile + 1 more.pdf", "2 image(s) \u2192 1 PDF", {{595, 842}, {595, 842}}},
      {{file(tiff, "one.tiff"), {"pageSize", "a4", "", ""}}, "one.pdf", "1 image(s) \u2192 1 PDF", {{16, 16}}},
      {{file(tiff, "letter.tiff"), {"pageSize", "Letter", "", ""}}, "letter.pdf", "1 image(s) \u2192 1 PDF",
       {{612, 792}}},
  };
  for (const auto& c : cases) {
    auto j = post("/api/images-to-pdf", c.items);
    // The whole reply is compared, so a missing or extra key fails the case.
    EXPECT_EQ(j, nlohmann::json({{"files", {out(c.file)}}, {"dir", server->outDir()}, {"note", c.note}}));
    EXPECT_EQ(pageSizes(out(c.file)), c.sizes) << c.file;
  }
  EXPECT_TRUE(server->stagingLeft().empty());
}

// The JPG is valid, yet the output folder must stay empty. One unreadable upload therefore stops
// the whole batch, and the error names that file by its upload name.
TEST_F(ConvertTest, ANonImageIsRefusedByName) {
  auto j = post("/api/images-to-pdf", {file(kCorpus + "/003-pdflatex-image/image.jpg", "a.jpg"),
                                       {"files", "just text", "notes.txt", ""}});
  EXPECT_EQ(j["error"], "\"notes.txt\" isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)");
  EXPECT_TRUE(listFolder(server->outDir()).empty());
  EXPECT_TRUE(server->stagingLeft().empty());
}

TEST_F(ConvertTest, TextFilesPrintToOnePdfEach) {
  // b.txt holds the bytes 0xE9 and 0x80, which are not valid UTF-8, so the note counts it as read
  // as Windows-1252. Both files end in CR or CRLF, and each produces its own PDF named after it.
  auto j = post("/api/text-to-pdf", {{"files", "Hello <b>world</b>\r\n", "a.txt", ""},
                                     {"files", "caf\xe9 \x80" "5\r", "b.txt", ""},
                                     {"font", "Mono", "", ""},
                                     {"fontSize", "12", "", ""}});
  EXPECT_EQ(j["files"], nlohmann::json({out("a.pdf"), out("b.pdf")}));
  EXPECT_EQ(j["note"],
            "2 text file(s) converted \u00b7 1 file(s) weren't UTF-8 and were read as Western (Windows-1252). Save "
            "as UTF-8 if characters look wrong");
  EXPECT_EQ(pageSizes(out("a.pdf")), (std::vector<std::pair<int, int>>{{595, 842}}));
  EXPECT_TRUE(server->stagingLeft().empty());
}

class NoBrowserTest : public ConvertTest {
  ProcessOptions options() override {
    ProcessOptions o;
    // A PATH folder that does not exist leaves no browser to be found by name, so the route must
    // report which engines it looks for.
    o.env["PATH"] = "/nonexistent";
    return o;
  }
};

TEST_F(NoBrowserTest, TextToPdfSaysWhichEnginesItNeeds) {
  auto j = post("/api/text-to-pdf", {{"files", "x", "a.txt", ""}});
  EXPECT_EQ(j["error"],
            "Text to PDF uses Microsoft Edge, Google Chrome or Chromium, which wasn't found on this computer. "
            "Install one of them and try again");
}

// A print engine that prints the first file and fails on the second.
class FailingEngineTest : public ConvertTest {
 protected:
  // Writes a one-page fixture PDF and an executable script named chromium, and makes that folder
  // the server's whole PATH. The script takes its output path from --print-to-pdf=. On the first
  // call it copies the fixture there and creates a "printed" marker. Any later call sees the
  // marker, prints "engine broke" and exits with 3, so the first file converts and the second
  // fails.
  ProcessOptions options() override {
    bin = std::make_unique<TempFolder>();
    writeFile(*bin / "fixture.pdf", makePdf(1));
    writeFile(*bin / "chromium",
              "#!/bin/sh\nfor a in \"$@\"; do case $a in --print-to-pdf=*) out=${a#--print-to-pdf=};; esac; done\n"
              "if [ -e \"" + *bin / "printed" + "\" ]; then echo engine broke; exit 3; fi\n"
              "/bin/cp \"" + *bin / "fixture.pdf" + "\" \"$out\"; : > \"" + *bin / "printed" + "\"\n",
              true);
    ProcessOptions o;
    o.env["PATH"] = bin->path();
    return o;
  }
  // Holds the folder with the script, fixture and marker for the fixture's lifetime.
  std::unique_ptr<TempFolder> bin;
};

TEST_F(FailingEngineTest, ALaterFailureTakesBackEarlierPdfs) {
  auto j = post("/api/text-to-pdf", {{"files", "one", "a.txt", ""}, {"files", "two", "b.txt", ""}});
  // The error carries both the exit status and the script's output. The empty output folder shows
  // that a.pdf, already printed, was taken back.
  EXPECT_EQ(j["error"], "couldn't convert \"b.txt\": the print engine failed: exit status 3 engine broke");
  EXPECT_TRUE(listFolder(server->outDir()).empty());
  EXPECT_TRUE(server->stagingLeft().empty());
}

}  // namespace
}  // namespace verdok::test
