// The router, the guard and the interface files, against the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "support/raw_http.h"
#include "support/verdok_process.h"

namespace verdok::test {
namespace {

// No members beyond ServerTest: each test uses the running server, its token and its port.
class RoutesTest : public ServerTest {};

TEST_F(RoutesTest, StartLineCarriesALowerCaseHexToken) {
  // The start line must be a loopback URL with some port and a token of exactly 32 lowercase hex
  // digits in the t query parameter.
  EXPECT_TRUE(std::regex_match(server->startLine(), std::regex(R"(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{32})")))
      << server->startLine();
}

TEST_F(RoutesTest, InfoNamesTheDefaultOutputFolderAndVersion) {
  // client() is used without a raw connection here, so the request carries whatever headers the
  // support client adds.
  auto r = client()->Get("/api/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // The body is compared exactly: keys come out sorted (outDir before version), and the folder is
  // the server's own output directory.
  EXPECT_EQ(r->body, "{\"outDir\":\"" + server->outDir() + "\",\"version\":\"1.0.1\"}\n");
}

TEST_F(RoutesTest, GuardAdmitsOnlyTheExactToken) {
  std::string upper = server->token();
  // An uppercased copy of the token is built to prove that the comparison is case-sensitive.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* name;
    std::string headers;
    // Only the exact token passes: empty, uppercased, truncated or extended values are refused.
    // The header name itself matches in any case. With two X-Token headers only the first is
    // checked, so a correct second one does not help.
    int status;
  } cases[] = {
      {"missing", "", 403},
      {"empty", "X-Token: \r\n", 403},
      {"upper-cased", "X-Token: " + upper + "\r\n", 403},
      {"one character short", "X-Token: " + server->token().substr(1) + "\r\n", 403},
      {"with a suffix", "X-Token: " + server->token() + "0\r\n", 403},
      {"right", "X-Token: " + server->token() + "\r\n", 200},
      {"lower-case header name", "x-token: " + server->token() + "\r\n", 200},
      {"first of two counts", "X-Token: " + server->token() + "\r\nX-Token: nope\r\n", 200},
      {"second of two doesn't", "X-Token: nope\r\nX-Token: " + server->token() + "\r\n", 403},
  };
  for (const auto& c : cases) {
    // A raw connection sends the request bytes exactly as written, so duplicate and lowercase
    // header lines reach the server unchanged.
    RawConnection conn(server->port());
    conn.send("GET /api/info HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only refusals have their body and content type checked. A 200 answer is already proven by
    // its status.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.name;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

// No X-Token is sent: the interface files are served without the guard, for any method at "/".
// Every answer, redirects included, must carry Cache-Control: no-store. /index.html redirects to
// "./" and /vendor to "vendor/". A query string on "/" is ignored.
TEST_F(RoutesTest, InterfaceFilesAreServedFromMemoryWithoutCaching) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;      // expected Content-Type ("" for don't care)
    const char* location;  // expected Location for redirects
    const char* bodyStart;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "", "<!doctype html>"},
      {"POST", "/", 200, "text/html; charset=utf-8", "", "<!doctype html>"},
      {"DELETE", "/", 200, "text/html; charset=utf-8", "", "<!doctype html>"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", "", ""},
      {"GET", "/app.css", 200, "text/css; charset=utf-8", "", ""},
      {"GET", "/logo.svg", 200, "image/svg+xml", "", "<svg"},
      {"GET", "/vendor/pdf.min.mjs", 200, "text/javascript", "", ""},
      {"GET", "/vendor/pdf.worker.min.mjs", 200, "text/javascript", "", ""},
      {"GET", "/index.html", 301, "", "./", ""},
      {"GET", "/vendor", 301, "", "vendor/", ""},
      {"GET", "/?t=abc", 200, "text/html; charset=utf-8", "", "<!doctype html>"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    // Content-Length: 0 makes the POST and DELETE requests complete, so the server does not wait
    // for a body.
    conn.send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto r = conn.read();
    std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
    // An empty string in a case means "don't check": the first character is tested rather than the
    // whole string.
    if (*c.type) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << what;
    }
    if (*c.location) {
      EXPECT_EQ(r.header("Location"), c.location) << what;
    }
    if (*c.bodyStart) {
      // rfind with position 0 only looks at the start, so this asserts that the body begins with
      // bodyStart.
      EXPECT_EQ(r.body.rfind(c.bodyStart, 0), 0u) << what;
    }
    if (c.status == 200) {
      EXPECT_FALSE(r.body.empty()) << what;
    }
  }
}

TEST_F(RoutesTest, UnknownPathsAnswer404WithoutATokenTest) {
  // Every path sends the valid token, yet all four answer 404. A trailing slash on /api/info or on
  // /vendor is not matched, and unknown API and file paths fall through to the same plain-text
  // 404.
  for (const char* path : {"/api/info/", "/api/nothing", "/nothing.js", "/vendor/"}) {
    RawConnection conn(server->port());
    conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nX-Token: " + server->token() + "\r\n\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    // Unlike the interface files, the 404 answer carries no Cache-Control header.
    EXPECT_EQ(r.header("Cache-Control"), "") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// Compressing costs far more than sending over the loopback (brotli took seconds for pdf.js's
// worker): every reply goes out as it is, whatever encodings the browser accepts.
TEST_F(RoutesTest, RepliesGoOutUncompressed) {
  for (const char* path : {"/", "/app.js", "/vendor/pdf.worker.min.mjs", "/api/info"}) {
    RawConnection conn(server->port());
    // The client offers every common encoding, yet each reply must come back without
    // Content-Encoding. Its Content-Length must equal the received body size, which proves the
    // body was sent as is.
    conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nX-Token: " + server->token() +
              "\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Encoding"), "") << path;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << path;
  }
}

TEST_F(RoutesTest, EmbeddedPdfJsIsTheWholeModule) {
  // The body must be over a million bytes, so a truncated or placeholder worker module would fail
  // here.
  auto r = client(false)->Get("/vendor/pdf.worker.min.mjs");
  ASSERT_TRUE(r);
  EXPECT_GT(r->body.size(), 1000000u);
}

}  // namespace
}  // namespace verdok::test
