// Merging over HTTP with the real binary: names, notes, refusals, and nothing left behind.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/raw_http.h"
#include "support/verdok_process.h"

namespace verdok::test {
namespace {

namespace fs = std::filesystem;

const std::string kCorpus = VERDOK_CORPUS;
const std::string kOutline = kCorpus + "/006-pdflatex-outline/pdflatex-outline.pdf";
const std::string kFourPages = kCorpus + "/004-pdflatex-4-pages/pdflatex-4-pages.pdf";
const std::string kTrivial = kCorpus + "/001-trivial/minimal-document.pdf";
const std::string kPassword = kCorpus + "/005-libreoffice-writer-password/libreoffice-writer-password.pdf";

// Like an upload part, but typed as application/pdf.
httplib::MultipartFormData pdfPart(const std::string& path, const std::string& name) {
  return {"files", readFile(path), name, "application/pdf"};
}

// A one-page PDF whose attachment's filespec is broken: its /EF entry is not a
// stream. Dropping the attachments cures it.
std::string brokenAttachmentPdf() {
  // Builds an empty PDF with one 200 by 200 page and an embedded-files name tree. That tree's
  // filespec has /EF /F set to the integer 42 instead of a stream. The result is written to memory
  // and returned as bytes.
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper pages(pdf);
  auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 200 200] >>"));
  pages.addPage(page, false);
  auto filespec = QPDFObjectHandle::parse("<< /Type /Filespec /F (a.txt) /EF << /F 42 >> >>");
  auto names = QPDFObjectHandle::parse("<< /EmbeddedFiles << /Names [(a.txt) null] >> >>");
  // The array is parsed with a null placeholder, which is then replaced by an indirect reference
  // to the filespec, since parse cannot point at an object made afterwards.
  names.getKey("/EmbeddedFiles").getKey("/Names").setArrayItem(1, pdf.makeIndirectObject(filespec));
  pdf.getRoot().replaceKey("/Names", names);
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

class MergeTest : public ServerTest {
 protected:
  nlohmann::json merge(const httplib::MultipartFormDataItems& items) {
    auto r = client()->Post("/api/merge", items);
    EXPECT_TRUE(r);
    if (!r) return {};
    // Every call also checks the status: 400 when the body mentions "error", 200 otherwise.
    EXPECT_EQ(r->status, r->body.find("\"error\"") == std::string::npos ? 200 : 400);
    return nlohmann::json::parse(r->body);
  }
};

TEST_F(MergeTest, JoinsFilesUnderTheFirstFilesName) {
  auto first = merge({pdfPart(kOutline, "Report.pdf"), pdfPart(kFourPages, "Annex.pdf")});
  // The output is named after the first upload without ".pdf", plus " - merged". Its page count is
  // the sum of the inputs' pages, and its top-level outline has one entry per input, titled with
  // the upload name in upload order.
  std::string want = server->outDir() + "/Report - merged.pdf";
  EXPECT_EQ(first, nlohmann::json::parse(R"({"files":[")" + want + R"("],"dir":")" + server->outDir() +
                                         R"(","note":"2 files merged"})"));
  QPDF merged;
  merged.processFile(want.c_str());
  QPDF a, b;
  a.processFile(kOutline.c_str());
  b.processFile(kFourPages.c_str());
  EXPECT_EQ(QPDFPageDocumentHelper(merged).getAllPages().size(),
            QPDFPageDocumentHelper(a).getAllPages().size() + QPDFPageDocumentHelper(b).getAllPages().size());
  std::vector<std::string> titles;
  for (auto& item : QPDFOutlineDocumentHelper(merged).getTopLevelOutlines()) titles.push_back(item.getTitle());
  EXPECT_EQ(titles, (std::vector<std::string>{"Report.pdf", "Annex.pdf"}));

  // The name is taken now: the next merge gets the next free one.
  auto second = merge({pdfPart(kTrivial, "Report.pdf"), pdfPart(kTrivial, "x.pdf"), pdfPart(kTrivial, "y.pdf")});
  // The second merge reuses the first name, so " (2)" is appended because "Report - merged.pdf"
  // already exists.
  EXPECT_EQ(second["files"][0], server->outDir() + "/Report - merged (2).pdf");
  EXPECT_EQ(second["note"], "3 files merged");
  EXPECT_TRUE(server->stagingLeft().empty());
}

TEST_F(MergeTest, PublishesIntoTheRequestedFolderWhenItExists) {
  std::string wanted = server->root() + "/chosen";
  fs::create_directory(wanted);
  auto items = httplib::MultipartFormDataItems{pdfPart(kTrivial, "a.pdf"), pdfPart(kTrivial, "b.pdf"),
                                               {"outDir", wanted, "", ""}};
  EXPECT_EQ(merge(items)["dir"], wanted);
  // The last item is the outDir field. Pointing it at a folder that does not exist falls back to
  // the default output folder and does not create the requested one.
  items.back().content = server->root() + "/missing";
  EXPECT_EQ(merge(items)["dir"], server->outDir());
  EXPECT_FALSE(fs::exists(server->root() + "/missing"));
}

TEST_F(MergeTest, RepairNotesFollowTheToolsNote) {
  auto j = merge({pdfPart(kTrivial, "a.pdf"), {"files", brokenAttachmentPdf(), "b.pdf", "application/pdf"},
                  pdfPart(kTrivial, "c.pdf")});
  // Repair notes for a file follow the merge count after " · " and are prefixed with the upload
  // name.
  EXPECT_EQ(j["note"], "3 files merged \u00b7 b.pdf: embedded attachments couldn't be carried over");
}

TEST_F(MergeTest, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    std::string error;
  } cases[] = {
      {"one file", {pdfPart(kTrivial, "only.pdf")}, "add at least two PDFs to merge"},
      {"password",
       {pdfPart(kTrivial, "a.pdf"), pdfPart(kPassword, "secret.pdf"), pdfPart(kTrivial, "c.pdf")},
       "\"secret.pdf\" is password-protected. Remove the password in your PDF reader and try again"},
      {"not a pdf", {pdfPart(kTrivial, "a.pdf"), {"files", "hello", "notes \"1\".pdf", ""}},
       "\"notes \\\"1\\\".pdf\" is damaged or uses features Verdok can't process ("},
      {"no files", {{"outDir", "/x", "", ""}}, "no files received"},
  };
  for (const auto& c : cases) {
    auto j = merge(c.items);
    EXPECT_EQ(j["error"].get<std::string>().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_TRUE(server->stagingLeft().empty()) << c.name;
  }
  // Checked after every case, including those where some inputs were valid.
  EXPECT_TRUE(listFolder(server->outDir()).empty());
}

TEST_F(MergeTest, ABodyOverTheCapIsRefusedAtOnce) {
  RawConnection conn(server->port());
  // The Content-Length is 2^30 + 1 bytes, and only the first boundary line is sent. The refusal
  // must therefore come from the header alone, with the connection marked for closing.
  conn.send("POST /api/merge HTTP/1.1\r\nHost: x\r\nX-Token: " + server->token() +
            "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1073741825\r\n\r\n--b\r\n");
  auto r = conn.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"error\":\"these files are too large to convert in one go (limit 1.0 GB). Try fewer or smaller "
            "files\"}\n");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(server->stagingLeft().empty());
}

TEST_F(MergeTest, AClientThatGoesAwayMidUploadLeavesNoStagingFolder) {
  std::string part = readFile(kFourPages);
  // A complete first file followed by only half of the second.
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.pdf\"\r\n\r\n" + part +
                     "\r\n--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.pdf\"\r\n\r\n" +
                     part.substr(0, part.size() / 2);
  {
    RawConnection conn(server->port());
    // The declared length exceeds what is sent by half a file, so the server keeps waiting for
    // more body.
    conn.send("POST /api/merge HTTP/1.1\r\nHost: x\r\nX-Token: " + server->token() +
              "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
              std::to_string(body.size() + part.size()) + "\r\n\r\n" + body);
    // Staging has begun once the first file is in.
    for (int i = 0; i < 200 && server->stagingLeft().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives the server up to 5 s (500 × 10 ms) to clear staging after the client is gone.
  for (int i = 0; i < 500 && !server->stagingLeft().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server->stagingLeft().empty());
  EXPECT_TRUE(listFolder(server->outDir()).empty());
}

}  // namespace
}  // namespace verdok::test
