// Staging uploads through the real server and its form parser, in process, so the staging
// folder can be looked at before the request ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <httplib.h>

#include "api/replies.h"
#include "api/router.h"
#include "api/server.h"
#include "intake/uploads.h"
#include "support/files.h"

namespace verdok::intake {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

const std::string kToken = "00000000000000000000000000000000";

// Runs the real router and server in this process. The /api/stage route calls saveUploads and
// reports each staged file's name, first 8 bytes and size while the staging files still exist. It
// also reports the sent names and the outDir field. TMPDIR points at the fixture's folder so that
// leftover staging folders can be counted there.
class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    std::vector<api::Route> routes = {{"/api/stage", [](api::Response& res, api::Request& req) {
      auto up = saveUploads(req.body());
      if (!up) return api::jsonErr(res, up.error());
      nlohmann::json staged = nlohmann::json::array();
      for (const auto& p : up->paths) {
        staged.push_back({{"file", fs::path(p).filename().string()}, {"head", test::readFile(p).substr(0, 8)},
                          {"size", fs::file_size(p)}});
      }
      api::jsonOut(res, nlohmann::json{{"staged", staged}, {"names", up->names}, {"outDir", up->field("outDir")}});
    }}};
    server = std::make_unique<api::Server>(api::buildRouter(kToken, routes));
    auto addr = server->listen("127.0.0.1");
    ASSERT_TRUE(addr);
    // The port is the text after the last colon of the address that listen returns.
    client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(addr->substr(addr->rfind(':') + 1)));
    client->set_default_headers({{"X-Token", kToken}});
    server->serveInBackground();
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Returns an empty json when the request fails, so the test goes on to show the mismatch.
  nlohmann::json stage(const httplib::MultipartFormDataItems& items) {
    auto r = client->Post("/api/stage", items);
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  // Staging folders still in the temporary folder, recognised by their verdok- prefix.
  std::vector<std::string> stagingLeft() {
    std::vector<std::string> left;
    for (const auto& n : test::listFolder(tmp.path()))
      if (n.rfind("verdok-", 0) == 0) left.push_back(n);
    return left;
  }

  TempFolder tmp;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<httplib::Client> client;
};

// Only parts named files that carry a file name are staged. They are numbered from 000 with the
// lower-cased extension of the sent name. A file staged as .pdf has its header version rewritten
// in place with its size unchanged (14 and 9 bytes), while the .png holding PDF bytes keeps
// %PDF-1.4. Once the request ends, no staging folder is left.
TEST_F(UploadsTest, StagesFilesUnderNumberedNamesAndRelaxesPdfHeaders) {
  auto j = stage({
      {"outDir", "/somewhere", "", ""},
      {"files", "%PDF-1.4\n%rest", "A.PDF", "application/pdf"},
      {"files", "%PDF-1.3\n", "b.pdf", "application/pdf"},
      {"files", "%PDF-1.4\n", "C:\\Users\\me\\Scan 1.png", "image/png"},
      {"files", "", "notes", "text/plain"},
      {"other", "not staged", "other.pdf", "application/pdf"},
  });
  EXPECT_EQ(j["names"], nlohmann::json({"A.PDF", "b.pdf", "Scan 1.png", "notes"}));
  EXPECT_EQ(j["staged"], nlohmann::json::parse(R"([
    {"file":"000.pdf","head":"%PDF-1.7","size":14},
    {"file":"001.pdf","head":"%PDF-1.7","size":9},
    {"file":"002.png","head":"%PDF-1.4","size":9},
    {"file":"003","head":"","size":0}])"));
  EXPECT_EQ(j["outDir"], "/somewhere");
  EXPECT_TRUE(stagingLeft().empty());
}

// A text part named files counts as no file. 1000 file parts are staged, the last as 999 with no
// extension. 1001 parts, the extra one a plain field, are refused, so the limit counts every part.
TEST_F(UploadsTest, RefusesFormsItCantStage) {
  httplib::MultipartFormDataItems tooMany, thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({"files", "x", "f" + std::to_string(i), ""});
  tooMany = thousand;
  tooMany.push_back({"outDir", "/x", "", ""});
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    std::string error;
  } cases[] = {
      {"no files field", {{"outDir", "/x", "", ""}}, "no files received"},
      {"files only as text", {{"files", "text", "", ""}}, "no files received"},
      {"one part too many", tooMany, "multipart: message too large"},
  };
  for (const auto& c : cases) {
    auto j = stage(c.items);
    EXPECT_EQ(j["error"], c.error) << c.name;
    EXPECT_TRUE(stagingLeft().empty()) << c.name;
  }
  auto j = stage(thousand);
  ASSERT_EQ(j["staged"].size(), 1000u);
  EXPECT_EQ(j["staged"][999]["file"], "999");

  auto plain = client->Post("/api/stage", "a=b", "application/x-www-form-urlencoded");
  // The error reply ends with a newline after the JSON.
  EXPECT_EQ(plain->body, "{\"error\":\"request Content-Type isn't multipart/form-data\"}\n");
}

}  // namespace
}  // namespace verdok::intake
