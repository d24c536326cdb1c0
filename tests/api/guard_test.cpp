// The guard and the server adapter, in process: a crashing handler must not take the
// connection or the server down.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "api/replies.h"
#include "api/router.h"
#include "api/server.h"
#include "support/raw_http.h"

namespace verdok::api {
namespace {

using test::RawConnection;

// Sent in the X-Token header. The guard tests compare requests against it.
const std::string kToken = "0123456789abcdef0123456789abcdef";

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler throws std::out_of_range through at(3) on an empty vector. Another throws an
    // int, which does not derive from std::exception. The third replies normally.
    std::vector<Route> routes = {
        {"/api/crash",
         [](Response&, Request&) {
           std::vector<int> empty;
           (void)empty.at(3);
         }},
        {"/api/throw", [](Response&, Request&) { throw 42; }},
        {"/api/ok", [](Response& res, Request&) { jsonOut(res, nlohmann::json{{"ok", true}}); }},
    };
    server = std::make_unique<Server>(buildRouter(kToken, routes));
    auto addr = server->listen("127.0.0.1");
    ASSERT_TRUE(addr.has_value());
    // The listen address ends in ":port", so the port is the text after the last colon.
    port = std::stoi(addr->substr(addr->rfind(':') + 1));
    server->serveInBackground();
  }

  std::string get(const std::string& path, const std::string& token) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Token: " + token + "\r\n\r\n";
  }

  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(GuardTest, CrashIsAnsweredAndTheConnectionServesOn) {
  // All three requests share one connection, so the final /api/ok shows the connection survived
  // both crashes.
  RawConnection conn(port);
  for (const char* path : {"/api/crash", "/api/throw"}) {
    conn.send(get(path, kToken));
    auto crashed = conn.read();
    EXPECT_EQ(crashed.status, 400) << path;
    EXPECT_EQ(crashed.header("Content-Type"), "application/json");
    EXPECT_EQ(crashed.body.rfind("{\"error\":\"unexpected error: ", 0), 0u) << crashed.body;
  }
  conn.send(get("/api/ok", kToken));
  auto ok = conn.read();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
}

TEST_F(GuardTest, ARefusedRequestNeverReachesTheHandler) {
  RawConnection conn(port);
  conn.send(get("/api/crash", "wrong"));
  auto r = conn.read();
  // A wrong token is answered 403 with plain text, not the handler's error JSON.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
}

}  // namespace
}  // namespace verdok::api
