/*
 * Turns handler outcomes into HTTP replies. Every JSON reply goes through toJson, which dumps
 * compactly with invalid UTF-8 replaced and then escapes a few extra characters, and through
 * setJson, which sets the JSON content type and the body. jsonOut builds the success record,
 * jsonErr the error record with status 400, and refuse a plain-text 403 with no JSON at all.
 */
#include "api/replies.h"

#include "base/text.h"

namespace verdok::api {

namespace {

// nlohmann's dump already escapes quotes, backslashes and control characters; these few are
// escaped on top. They can only occur inside strings, so a plain replacement is exact.
std::string escapeForHtml(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      // The bytes E2 80 A8 and E2 80 A9 are the UTF-8 form of U+2028 and U+2029; the i + 2 check
      // keeps the lookahead inside the string.
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already written as part of the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

void setJson(Response& res, std::string body) {
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(body);
}

}  // namespace

std::string toJson(const nlohmann::ordered_json& value) {
  return escapeForHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string toJson(const nlohmann::json& value) {
  return escapeForHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void jsonOut(Response& res, const result& r) {
  nlohmann::ordered_json j;
  j["files"] = r.files;
  j["dir"] = r.dir;
  // ordered_json keeps insertion order, so the reply reads files, dir, then note.
  if (!r.note.empty()) j["note"] = r.note;
  setJson(res, toJson(j));
}

void jsonOut(Response& res, const nlohmann::json& value) { setJson(res, toJson(value)); }

void jsonErr(Response& res, const Error& err) {
  std::string sentence = err.message();
  // The size sentence replaces the error's own message only when a RequestTooLarge error is found
  // in its chain.
  if (const Error* big = find(err, ErrorKind::RequestTooLarge)) {
    sentence = fmt("these files are too large to convert in one go (limit %s). Try fewer or smaller files",
                   human(big->limit()).c_str());
  }
  res.status = 400;
  nlohmann::ordered_json j;
  j["error"] = sentence;
  setJson(res, toJson(j));
}

void refuse(Response& res) {
  // A Content-Length set earlier would no longer match the short "forbidden" body.
  res.removeHeader("Content-Length");
  res.status = 403;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "forbidden\n";
}

}  // namespace verdok::api
