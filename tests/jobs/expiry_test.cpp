// Jobs in process, where the lifetime and the temporary folder can be changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/job_routes.h"
#include "api/router.h"
#include "api/server.h"
#include "intake/outdir.h"
#include "jobs/testing.h"
#include "support/files.h"

namespace verdok::jobs {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kGone = "this conversion was cancelled or has expired. Please try again";

// Polls every 20 ms for up to 10 s and checks once more at the end, so a condition met right at
// the deadline still counts.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class ExpiryTest : public ::testing::Test {
 protected:
  // TMPDIR and the default output folder both point into the fixture's folder. Staging folders can
  // then be counted, and finished jobs publish to tmp/out.
  void SetUp() override {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    intake::setDefaultOutputFolder(tmp / "out");
    std::vector<api::Route> routes = {
        {"/api/job/start", api::handleJobStart},
        {"/api/job/add", api::handleJobAdd},
        {"/api/job/finish", api::handleJobFinish},
        {"/api/job/abort", api::handleJobAbort},
    };
    server = std::make_unique<api::Server>(api::buildRouter(kToken, routes));
    auto addr = server->listen("127.0.0.1");
    ASSERT_TRUE(addr);
    http = std::make_unique<httplib::Client>("127.0.0.1",
                                             std::stoi(addr->substr(addr->rfind(':') + 1)));
    http->set_default_headers({{"X-Token", kToken}});
    server->serveInBackground();
  }
  void TearDown() override {
    setJobLifetimeForTests(0ms);
    unsetenv("TMPDIR");
  }

  json post(const std::string& target, const std::string& body = "") {
    auto r = http->Post(target, body, "application/octet-stream");
    EXPECT_TRUE(r) << target;
    return r ? json::parse(r->body) : json();
  }
  // The lifetime is set before the request so that it applies to the job being started; returns ""
  // when the reply has no job.
  std::string start(std::chrono::milliseconds lifetime) {
    setJobLifetimeForTests(lifetime);
    return post("/api/job/start", "{}").value("job", "");
  }
  // Each add sends the 4 bytes "text" as p.txt.
  json add(const std::string& id) { return post("/api/job/add?job=" + id + "&name=p.txt", "text"); }
  json finish(const std::string& id) { return post("/api/job/finish?job=" + id); }
  // Open jobs' staging folders, recognised by their verdok-job- prefix.
  size_t stagingFolders() {
    size_t n = 0;
    for (const auto& name : test::listFolder(tmp.path())) n += name.rfind("verdok-job-", 0) == 0;
    return n;
  }

  test::TempFolder tmp;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<httplib::Client> http;
};

// kept lives an hour, and the other two live 300 ms. finishedEarly publishes out/p.txt straight
// away, so kept's add later lands as p (2).txt.
TEST_F(ExpiryTest, AJobIsDroppedItsLifetimeAfterItsStart) {
  // A later, shorter deadline must not wait behind an earlier, longer one.
  std::string kept = start(1h);
  std::string finishedEarly = start(300ms);
  std::string forgotten = start(300ms);
  ASSERT_EQ(add(finishedEarly), json({{"count", 1}}));
  ASSERT_EQ(finish(finishedEarly)["note"], "1 file(s) saved");

  // Use doesn't extend a job's life: adds go on until the job is gone.
  json last;
  EXPECT_TRUE(eventually([&] {
    last = add(forgotten);
    return last.contains("error");
  }));
  EXPECT_EQ(last, json({{"error", kGone}}));
  EXPECT_EQ(finish(forgotten), json({{"error", kGone}}));
  EXPECT_TRUE(eventually([&] { return stagingFolders() == 1; }))
      << "only the open job's folder stays";

  // The expiry of a job that was finished touches nothing it published.
  EXPECT_EQ(test::readFile(tmp / "out/p.txt"), "text");
  EXPECT_EQ(add(kept), json({{"count", 1}}));
  EXPECT_EQ(finish(kept)["files"], json({tmp / "out/p (2).txt"}));
  EXPECT_EQ(stagingFolders(), 0u);
}

// A TMPDIR that doesn't exist makes start fail. The error names the mkdtemp call and the template
// under TMPDIR, and ends with the system's text for a missing folder. TearDown unsets the variable
// again.
TEST_F(ExpiryTest, StartFailsWhenTheStagingFolderCantBeMade) {
  std::string missing = tmp / "missing";
  setenv("TMPDIR", missing.c_str(), 1);
  std::string error = post("/api/job/start", "{}").value("error", "");
  EXPECT_EQ(error.rfind("mkdtemp " + missing + "/verdok-job-", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with(": No such file or directory")) << error;
}

}  // namespace
}  // namespace verdok::jobs
