#include "api/replies.h"

#include <gtest/gtest.h>

namespace verdok::api {
namespace {

TEST(Replies, ResultKeepsMemberOrderAndLeavesOutAnEmptyNote) {
  Response res;
  jsonOut(res, result{{"/out/a - merged.pdf"}, "/out", "2 files merged"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // Every JSON body ends in a newline, so the expected strings here and below all carry a trailing
  // \n.
  EXPECT_EQ(res.body, "{\"files\":[\"/out/a - merged.pdf\"],\"dir\":\"/out\",\"note\":\"2 files merged\"}\n");

  Response bare;
  // An empty note drops the "note" key entirely instead of writing an empty string.
  jsonOut(bare, result{{"/out/x.pdf"}, "/out", ""});
  EXPECT_EQ(bare.body, "{\"files\":[\"/out/x.pdf\"],\"dir\":\"/out\"}\n");
}

TEST(Replies, AdHocObjectsHaveSortedKeys) {
  Response res;
  // The object is built as version, outDir, ok, yet it comes out alphabetically, because
  // nlohmann::json objects keep their keys in a sorted map.
  jsonOut(res, nlohmann::json{{"version", "1.0.1"}, {"outDir", "/o"}, {"ok", true}});
  EXPECT_EQ(res.body, "{\"ok\":true,\"outDir\":\"/o\",\"version\":\"1.0.1\"}\n");
}

TEST(Replies, TextIsEscapedForAnyPage) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Tom & Jerry.pdf", "\"Tom \\u0026 Jerry.pdf\""},
      {"<b>", "\"\\u003cb\\u003e\""},
      {"C:\\Docs\\\"x\"", "\"C:\\\\Docs\\\\\\\"x\\\"\""},
      {"line\nbreak\ttab\x01", "\"line\\nbreak\\ttab\\u0001\""},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "\"sep\\u2028par\\u2029\""},
      {"Ünïcødé", "\"Ünïcødé\""},
  };
  // Each case's expected text gets the trailing newline added here, so the table lists only the
  // escaped string. The \xff case shows a bad byte becoming U+FFFD, written as raw UTF-8 rather
  // than escaped.
  for (const auto& c : cases) EXPECT_EQ(toJson(nlohmann::json(c.in)), c.want + "\n") << c.in;
  // What a standard reader gets back is the text itself.
  EXPECT_EQ(nlohmann::json::parse(toJson(nlohmann::json("a&<>\xE2\x80\xA8"))).get<std::string>(),
            "a&<>\xE2\x80\xA8");
}

TEST(Replies, ErrorReplyRewordsARequestSizeErrorAnywhereInTheChain) {
  Response plain;
  // A plain Error with no kind is passed through word for word as the error text, with status 400.
  jsonErr(plain, Error("no files received"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  EXPECT_EQ(plain.body, "{\"error\":\"no files received\"}\n");

  // The limit of 1073741824 bytes (1024^3) is shown as "1.0 GB" in the reworded message. This
  // matches the format that human() uses for gigabytes.
  Error cap = Error::tooLarge("http: request body too large", 1073741824);
  // The same size error is tried bare, wrapped once and wrapped twice, and all three must yield
  // the identical reworded text. jsonErr therefore has to search the whole cause chain, not just
  // the outer error.
  for (const Error& e : {cap, Error::wrap("couldn't read \"a.pdf\": %w", cap),
                         Error::wrap("outer: %w", Error::wrap("inner: %w", cap))}) {
    Response res;
    jsonErr(res, e);
    EXPECT_EQ(res.body,
              "{\"error\":\"these files are too large to convert in one go (limit 1.0 GB). Try fewer or "
              "smaller files\"}\n");
  }
}

TEST(Replies, RefusalIsPlainText) {
  Response res;
  // The Content-Length set beforehand must be cleared by refuse, so that a stale length cannot
  // contradict the new ten-byte body.
  res.setHeader("Content-Length", "12");
  refuse(res);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Content-Length"), "");
}

}  // namespace
}  // namespace verdok::api
