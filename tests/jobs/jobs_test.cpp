// Output jobs over HTTP with the real binary: the four routes, names, refusals, publishing and
// rollback, and never a staging folder left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

#include <nlohmann/json.hpp>

#include "jobs/zip_reader.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/verdok_process.h"

namespace verdok::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One answer for every job the server no longer holds: unknown, finished, aborted, dropped by a
// failed finish, or expired.
const std::string kGone = "this conversion was cancelled or has expired. Please try again";

class JobsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    http = client();
  }

  // Every reply is JSON, and its status must be 400 exactly when it holds an error and 200
  // otherwise. Returns an empty json when no reply came.
  json post(const std::string& target, const std::string& body = "") {
    auto r = http->Post(target, body, "application/octet-stream");
    EXPECT_TRUE(r) << target;
    if (!r) return {};
    auto j = json::parse(r->body);
    EXPECT_EQ(r->status, j.contains("error") ? 400 : 200) << r->body;
    return j;
  }
  std::string start(const json& settings = json::object()) {
    auto j = post("/api/job/start", settings.dump());
    EXPECT_TRUE(j.contains("job")) << j;
    return j.value("job", "");
  }
  // Job id and file name are URL-encoded, so names with backslashes, colons or spaces reach the
  // server as sent.
  json add(const std::string& id, const std::string& name, const std::string& data) {
    return post("/api/job/add?job=" + urlEncode(id) + "&name=" + urlEncode(name), data);
  }
  json finish(const std::string& id) { return post("/api/job/finish?job=" + urlEncode(id)); }
  json abort(const std::string& id) { return post("/api/job/abort?job=" + urlEncode(id)); }

  // The stored files of every open job, by folder-relative name.
  std::vector<std::string> stored() {
    std::vector<std::string> names;
    for (const auto& dir : server->stagingLeft()) {
      for (const auto& n : listFolder(server->tmpDir() + "/" + dir)) names.push_back(n);
    }
    return names;
  }
  std::string out(const std::string& name) const { return server->outDir() + "/" + name; }

  std::unique_ptr<httplib::Client> http;
};

// The shape of a successful finish: the published paths, the folder they went to, and a count
// note.
json reply(std::vector<std::string> files, const std::string& dir, const std::string& note) {
  return json{{"files", files}, {"dir", dir}, {"note", note}};
}

// Ids are 24 lowercase hex digits. Each start makes its staging folder at once, so two starts
// leave two folders.
TEST_F(JobsTest, IdsAreFreshHexadecimal) {
  std::string a = start(), b = start();
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(server->stagingLeft().size(), 2u);
}

// Stored files are numbered from 00000 and keep the case of the sent extension (00004.PNG).
// Published names go through the series: a repeat gets " (2)", names that differ only in case both
// stay, and the path and reserved characters are cleaned. page (2).png clashes with the earlier
// page (2).png and becomes page (2) (2).png. count is the job's running total.
TEST_F(JobsTest, AddsAreNumberedAndNamedInSeries) {
  std::string id = start();
  struct Add {
    std::string name, data, shown;
  } adds[] = {
      {"page.png", "one", "page.png"},
      {"page.png", "two", "page (2).png"},
      {"A.png", "three", "A.png"},
      {"a.png", "four", "a.png"},  // names differ in case only: both kept
      {"C:\\scans\\a:b|c?.PNG", "five", "a_b_c_.PNG"},
      {"page (2).png", "six", "page (2) (2).png"},
  };
  for (size_t i = 0; i < std::size(adds); ++i)
    EXPECT_EQ(add(id, adds[i].name, adds[i].data), json({{"count", i + 1}}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"00000.png", "00001.png", "00002.png", "00003.png",
                                                "00004.PNG", "00005.png"}));

  std::vector<std::string> files;
  for (const auto& a : adds) files.push_back(out(a.shown));
  EXPECT_EQ(finish(id), reply(files, server->outDir(), "6 file(s) saved"));
  for (const auto& a : adds) EXPECT_EQ(readFile(out(a.shown)), a.data) << a.shown;
  EXPECT_TRUE(server->stagingLeft().empty());
}

TEST_F(JobsTest, FinishPublishesWhereTheJobAsked) {
  std::string other = server->root() + "/elsewhere";
  fs::create_directories(other);
  fs::create_directories(out("Taken"));
  struct Case {
    const char* what;
    json settings;
    std::vector<std::string> names;
    std::string dir;  // where the files land
    std::vector<std::string> published;
  } cases[] = {
      {"one file ignores the folder name",
       {{"folder", "Report"}},
       {"p.png"},
       server->outDir(),
       {"p.png"}},
      {"no folder name",
       {{"folder", ""}},
       {"p.png", "q.png"},
       server->outDir(),
       {"p (2).png", "q.png"}},
      {"folder name through baseName",
       {{"folder", "Report 1.5 - images"}},
       {"p.png", "q.png"},
       out("Report 1"),
       {"p.png", "q.png"}},
      {"folder taken already",
       {{"folder", "Taken"}},
       {"p.png", "q.png"},
       out("Taken (2)"),
       {"p.png", "q.png"}},
      {"existing outDir", {{"outDir", other}}, {"p.png"}, other, {"p.png"}},
      {"outDir that isn't a folder",
       {{"outDir", other + "/missing"}},
       {"r.png"},
       server->outDir(),
       {"r.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = start(c.settings);
    for (const auto& n : c.names) add(id, n, "data of " + n);
    std::vector<std::string> files;
    for (const auto& p : c.published) files.push_back(c.dir + "/" + p);
    EXPECT_EQ(finish(id), reply(files, c.dir, std::to_string(c.names.size()) + " file(s) saved"));
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(readFile(files[i]), "data of " + c.names[i]);
  }
  // Taken itself is left empty by its case.
  EXPECT_TRUE(listFolder(out("Taken")).empty());
  EXPECT_TRUE(server->stagingLeft().empty());
}

// A zip job publishes one archive in the output folder. It is named from the folder setting
// through baseName, or document when that is unset, and a second archive of the same name becomes
// Report 1 (2).zip. Entries keep the add order and the series names, including a non-ASCII name,
// and the 200000-byte first entry comes back whole.
TEST_F(JobsTest, ZipJobsBundleEveryFileInOrder) {
  struct Case {
    json settings;
    std::string zipName;
  } cases[] = {
      {{{"zip", true}}, "document.zip"},
      {{{"zip", true}, {"folder", "Report 1.5 - images"}}, "Report 1.zip"},
      {{{"zip", true}, {"folder", "Report 1.5 - images"}}, "Report 1 (2).zip"},
  };
  std::vector<std::pair<std::string, std::string>> adds = {{"page.png", std::string(200000, 'a')},
                                                           {"page.png", "second"},
                                                           {"\xC3\x9Cn\xC3\xAF.txt", "third"}};
  std::vector<std::string> names = {"page.png", "page (2).png", "\xC3\x9Cn\xC3\xAF.txt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zipName);
    std::string id = start(c.settings);
    for (const auto& [name, data] : adds) add(id, name, data);
    EXPECT_EQ(finish(id), reply({out(c.zipName)}, server->outDir(), "3 file(s) zipped"));
    EXPECT_TRUE(unzipTests(out(c.zipName)));
    EXPECT_EQ(unzipNames(out(c.zipName)), names);
    EXPECT_EQ(unzipData(out(c.zipName), names[0]), adds[0].second);
  }
  EXPECT_EQ(listFolder(server->outDir()),
            (std::vector<std::string>{"Report 1 (2).zip", "Report 1.zip", "document.zip"}));
  EXPECT_TRUE(server->stagingLeft().empty());
}

// A missing or unknown id gets the gone answer. A missing, empty or extension-less name counts as
// a missing file name. An empty body is refused by the file's name.
TEST_F(JobsTest, RefusedAddsLeaveTheJobAsItWas) {
  std::string id = start();
  std::string target = "/api/job/add?job=" + id + "&name=";
  struct Case {
    std::string target, body, error;
  } cases[] = {
      {"/api/job/add?name=page.png", "x", kGone},
      {"/api/job/add?job=0123456789abcdef01234567&name=page.png", "x", kGone},
      {"/api/job/add?job=" + id, "x", "missing file name"},
      {target, "x", "missing file name"},
      {target + "notes", "x", "missing file name"},
      {target + "page.png", "", "page.png came through empty"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(post(c.target, c.body), json({{"error", c.error}})) << c.target;

  // A body past the cap is refused on its declared length, before a byte of it is stored.
  RawConnection conn(server->port());
  // 268435457 is 256 × 1024 × 1024 + 1, one byte past the limit, while only ten body bytes are
  // ever sent.
  conn.send("POST " + target + "big.png HTTP/1.1\r\nHost: x\r\nX-Token: " + server->token() +
            "\r\nContent-Length: 268435457\r\n\r\nsome bytes");
  auto big = conn.read();
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(json::parse(big.body),
            json({{"error",
                   "these files are too large to convert in one go (limit 256.0 MB). Try "
                   "fewer or smaller files"}}));

  // After every refusal nothing is stored, and the job still takes its first file as count 1.
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(add(id, "page.png", "first"), json({{"count", 1}}));
  EXPECT_EQ(stored(), std::vector<std::string>{"00000.png"}) << "the empty add's number is reused";
  EXPECT_EQ(finish(id), reply({out("page.png")}, server->outDir(), "1 file(s) saved"));
}

// The body must be one JSON object whose zip is a boolean and whose folder is a string. Reader
// errors come back as the reader's own messages, which start with "[json.exception.". The long
// folder makes a body of 65536 + 13 = 65549 bytes, past the 64 KB limit.
TEST_F(JobsTest, StartReadsOneJsonObject) {
  struct Refusal {
    std::string body, error;  // error empty: any message of the JSON reader
  } refusals[] = {
      {"", ""},
      {"{\"folder\":", ""},
      {"[1,2]", ""},
      {"{\"zip\":\"yes\"}", ""},
      {"{\"folder\":5}", ""},
      {"{\"folder\":\"" + std::string(65536, 'x') + "\"}",
       "these files are too large to convert in one go (limit 64 KB). Try fewer or smaller files"},
  };
  for (const auto& r : refusals) {
    auto j = post("/api/job/start", r.body);
    ASSERT_TRUE(j.contains("error")) << r.body.substr(0, 40);
    if (r.error.empty()) {
      EXPECT_EQ(j["error"].get<std::string>().rfind("[json.exception.", 0), 0u) << j;
    } else {
      EXPECT_EQ(j["error"], r.error);
    }
  }
  EXPECT_TRUE(server->stagingLeft().empty());

  // Unknown keys, nulls and whatever follows the object are let be.
  for (const char* body :
       {"{\"zip\":true,\"extra\":[1]}", "{\"zip\":true,\"folder\":null} trailing"}) {
    // A null folder counts as no folder, so the zip is named document. Each zip is removed
    // afterwards so the next body gets the same name.
    auto j = post("/api/job/start", body);
    ASSERT_TRUE(j.contains("job")) << body;
    add(j["job"], "a.txt", "text");
    EXPECT_EQ(finish(j["job"]), reply({out("document.zip")}, server->outDir(), "1 file(s) zipped"))
        << body;
    fs::remove(out("document.zip"));
  }
}

// A finish that fails still drops the job. abort answers ok whether the job is open, already
// aborted, unknown or empty, and it discards the files added before it. Only done's a.txt is
// published.
TEST_F(JobsTest, FinishedAndAbortedJobsAreGone) {
  std::string empty = start();
  EXPECT_EQ(finish(empty), json({{"error", "nothing was produced"}}));
  EXPECT_EQ(finish(empty), json({{"error", kGone}})) << "a failed finish drops the job too";

  std::string done = start();
  add(done, "a.txt", "text");
  EXPECT_TRUE(finish(done).contains("files"));
  EXPECT_EQ(finish(done), json({{"error", kGone}}));
  EXPECT_EQ(add(done, "b.txt", "text"), json({{"error", kGone}}));

  std::string aborted = start();
  add(aborted, "a.txt", "text");
  add(aborted, "b.txt", "text");
  for (const auto& id : {aborted, aborted, std::string("unknown"), std::string()})
    EXPECT_EQ(abort(id), json({{"ok", true}})) << id;
  EXPECT_EQ(add(aborted, "c.txt", "text"), json({{"error", kGone}}));
  EXPECT_EQ(finish(aborted), json({{"error", kGone}}));

  EXPECT_EQ(listFolder(server->outDir()), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(server->stagingLeft().empty());
}

// Half of a 4194304-byte body is sent first. The job is aborted once its stored file shows up,
// polled every 10 ms for up to 5 s, and then the rest is sent. The add must answer gone and leave
// neither a staging folder nor an output.
TEST_F(JobsTest, AbortDuringAnAddLeavesNothingBehind) {
  std::string id = start();
  const size_t size = 4 << 20;
  RawConnection conn(server->port());
  conn.send("POST /api/job/add?job=" + id + "&name=big.png HTTP/1.1\r\nHost: x\r\nX-Token: " +
            server->token() + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
            std::string(size / 2, 'x'));
  // The add is under way once its stored file shows up.
  for (int i = 0; i < 500 && stored().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stored(), std::vector<std::string>{"00000.png"});

  EXPECT_EQ(abort(id), json({{"ok", true}}));
  conn.send(std::string(size / 2, 'y'));
  auto r = conn.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json({{"error", kGone}}));
  EXPECT_TRUE(server->stagingLeft().empty());
  EXPECT_TRUE(listFolder(server->outDir()).empty());
}

// Five adds go into the folder Shots, with the third one spoiled. The failed finish must remove
// whatever it published, along with the subfolder, and drop the job. 300 x's plus .png make a
// 304-byte name, over the usual 255-byte limit for one element of a file-system name.
TEST_F(JobsTest, AFailedFinishTakesBackWhatItPublished) {
  const std::string tooLong = std::string(300, 'x') + ".png";
  struct Case {
    const char* what;
    std::string third;                              // the third file's name
    std::function<void(const std::string&)> spoil;  // given the stored third file
    std::string error;                              // the answer starts with this
  } cases[] = {
      {"stored file gone", "c.png", [](const std::string& f) { fs::remove(f); },
       "the converter produced no output for c.png"},
      {"no name the file system takes", tooLong, [](const std::string&) {},
       "couldn't save to " + out("Shots") +
           ". Check that the folder exists, you can write to it and the disk isn't full. ("},
      {"not a PDF", "c.pdf", [](const std::string&) {},
       "the result for c.pdf didn't pass a PDF check, so it wasn't saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = start({{"folder", "Shots"}});
    for (const auto& name : {std::string("a.png"), std::string("b.png"), c.third,
                             std::string("d.png"), std::string("e.png")})
      add(id, name, "data of " + name);
    auto dirs = server->stagingLeft();
    ASSERT_EQ(dirs.size(), 1u);
    std::string staged = server->tmpDir() + "/" + dirs[0] + "/";
    // Index 2 is the third add's stored file, 00002 plus its extension, since the zero-padded
    // numbers sort in add order.
    c.spoil(staged + listFolder(staged)[2]);

    auto j = finish(id);
    ASSERT_TRUE(j.contains("error")) << j;
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.error, 0), 0u) << j;
    EXPECT_TRUE(listFolder(server->outDir()).empty())
        << "published files and the subfolder are removed";
    EXPECT_EQ(finish(id), json({{"error", kGone}}));
    EXPECT_TRUE(server->stagingLeft().empty());
  }
}

// Four threads, each with its own client, add 25 files apiece at the same time. The counts they
// get back must be exactly 1 to 100 with no gap or repeat, and every published file must hold its
// 10000 bytes, so no two adds shared a number or a file. The hundredth page.png becomes page
// (100).png.
TEST_F(JobsTest, ConcurrentAddsEachGetTheirOwnNumber) {
  std::string id = start({{"folder", "Pages"}});
  const int threads = 4, each = 25;
  std::vector<std::vector<int>> counts(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto c = server->client();
      for (int i = 0; i < each; ++i) {
        auto r = c->Post("/api/job/add?job=" + id + "&name=page.png",
                         std::string(10000, char('a' + t)), "application/octet-stream");
        if (r && r->status == 200) counts[t].push_back(json::parse(r->body)["count"]);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<int> all;
  for (const auto& c : counts) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end());
  std::vector<int> want(threads * each);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(all, want);

  auto j = finish(id);
  ASSERT_EQ(j["files"].size(), size_t(threads * each)) << j;
  std::vector<std::string> names = listFolder(out("Pages"));
  EXPECT_EQ(names.size(), size_t(threads * each));
  EXPECT_TRUE(std::count(names.begin(), names.end(), "page (100).png"));
  for (const auto& f : j["files"]) EXPECT_EQ(readFile(f).size(), 10000u);
}

// The 5001st add is refused, and finish still publishes the 5000 files already held.
TEST_F(JobsTest, AJobHoldsAtMostFiveThousandFiles) {
  std::string id = start({{"folder", "Many"}});
  for (int i = 1; i <= 5000; ++i) {
    auto r = http->Post("/api/job/add?job=" + id + "&name=p.txt", "x", "application/octet-stream");
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  EXPECT_EQ(
      add(id, "p.txt", "x"),
      json({{"error", "too many files in one conversion (limit 5000). Choose a page range"}}));
  auto j = finish(id);
  EXPECT_EQ(j["note"], "5000 file(s) saved");
  EXPECT_EQ(listFolder(out("Many")).size(), 5000u);
  EXPECT_TRUE(server->stagingLeft().empty());
}

}  // namespace
}  // namespace verdok::test
