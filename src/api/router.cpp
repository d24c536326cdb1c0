/*
 * Dispatches each request by exact path to an API handler wrapped in a token guard, and sends
 * every other path to an in-memory file server. buildRouter wraps every route with auth once,
 * before any request arrives, so the returned handler only compares paths. auth answers 403 before
 * the handler runs when the token differs, and turns any exception into a 400 JSON error.
 * serveFiles cleans the path, serves a matching embedded file or a folder's index.html, redirects
 * index.html and slash mismatches, and otherwise answers 404.
 */
#include "api/router.h"

#include <exception>
#include <string_view>

#include "api/desktop.h"
#include "api/job_routes.h"
#include "api/replies.h"
#include "api/tools.h"
#include "api/ui_files.h"
#include "base/text.h"

namespace verdok::api {

namespace {

// Compares without an early exit, so the time taken says nothing about where they differ.
bool sameToken(std::string_view given, std::string_view token) {
  // Only the length check exits early; an empty token matches nothing, so a guard built with an
  // empty token refuses every request.
  if (given.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves a bit set in diff, and every byte is visited whatever the input.
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

}  // namespace

Handler auth(std::string token, Handler handler) {
  return [token = std::move(token), handler = std::move(handler)](Response& res, Request& req) {
    if (!sameToken(req.header("X-Token"), token)) {
      refuse(res);
      return;
    }
    try {
      handler(res, req);
    } catch (const std::exception& e) {
      jsonErr(res, Error(fmt("unexpected error: %s", e.what())));
    } catch (...) {
      jsonErr(res, Error("unexpected error: unknown failure"));
    }
  };
}

std::vector<Route> apiRoutes() {
  return {
      {"/api/info", handleInfo},
      {"/api/merge", handleMerge},
      {"/api/split", handleSplit},
      {"/api/images-to-pdf", handleImagesToPDF},
      {"/api/text-to-pdf", handleTextToPDF},
      {"/api/compress", handleCompress},
      {"/api/rotate", handleRotate},
      {"/api/job/start", handleJobStart},
      {"/api/job/add", handleJobAdd},
      {"/api/job/finish", handleJobFinish},
      {"/api/job/abort", handleJobAbort},
      {"/api/open", handleOpen},
      {"/api/choose-folder", handleChooseFolder},
  };
}

Handler buildRouter(std::string token, std::vector<Route> routes) {
  // Each route gets its own copy of the token; the wrapped routes are then moved into the closure.
  for (auto& r : routes) r.handler = auth(token, std::move(r.handler));
  return [routes = std::move(routes)](Response& res, Request& req) {
    for (const auto& r : routes) {
      // The first exact match in registration order wins, so a duplicate path shadows the later
      // one.
      if (r.path == req.path) {
        r.handler(res, req);
        return;
      }
    }
    // Any path no route claims, including unlisted /api/ paths, reaches the file server without
    // the token check.
    serveFiles(res, req);
  };
}

Handler newMux(const std::string& token) { return buildRouter(token, apiRoutes()); }

namespace {

std::string_view typeByExtension(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".json", "application/json"},          {".png", "image/png"},
  };
  for (const auto& t : types) {
    // Suffix match in table order: "app.js" gets text/javascript, anything unlisted gets
    // application/octet-stream.
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

// "/a/./b/../c//" → "/a/c": the path as the file tree sees it.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root is dropped, so "/../x" cleans to "/x" and the result never climbs above
      // "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // One past a trailing slash ends the loop, so "/a/" yields just "a".
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

void redirect(Response& res, const Request& req, std::string location) {
  res.status = 301;
  // The original query string is carried over to the new location.
  res.setHeader("Location", req.rawQuery.empty() ? location : location + "?" + req.rawQuery);
  // Only GET and HEAD get the small HTML link body; other methods get the bare redirect.
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
}

void notFound(Response& res) {
  res.status = 404;
  res.removeHeader("Cache-Control");
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

const EmbeddedFile* lookup(std::string_view path) {
  for (const auto& f : uiFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

bool isFolder(std::string_view path) {
  if (path == "/") return true;
  std::string prefix = std::string(path) + "/";
  for (const auto& f : uiFiles()) {
    if (f.path.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void serveFiles(Response& res, const Request& req) {
  res.setHeader("Cache-Control", "no-store");
  // ".mjs" is missing from the extension table; a matched file keeps this type because the file
  // branch sets one only when none is present.
  if (req.path.ends_with(".mjs")) res.setHeader("Content-Type", "text/javascript");

  const std::string& raw = req.path;
  // Checked on the raw path, before cleaning: "/docs/index.html" redirects to "./", the folder
  // itself.
  if (raw.ends_with("/index.html")) return redirect(res, req, "./");
  // A path without a leading slash is made absolute before cleaning.
  std::string path = cleanPath(raw.empty() || raw[0] != '/' ? "/" + raw : raw);

  if (const EmbeddedFile* file = lookup(path)) {
    // "/app.js/" is redirected to "../app.js", which the browser resolves against "/app.js/" to
    // "/app.js".
    if (raw.ends_with("/")) return redirect(res, req, "../" + std::string(lastElement(path)));
    if (res.header("Content-Type").empty()) res.setHeader("Content-Type", std::string(typeByExtension(path)));
    res.body.assign(file->data);
    return;
  }
  if (isFolder(path)) {
    // "/docs" is redirected to "docs/", which resolves against "/" to "/docs/".
    if (!raw.ends_with("/")) return redirect(res, req, std::string(lastElement(path)) + "/");
    std::string index = path == "/" ? "/index.html" : path + "/index.html";
    if (const EmbeddedFile* file = lookup(index)) {
      res.setHeader("Content-Type", std::string(typeByExtension(index)));
      res.body.assign(file->data);
      return;
    }
  }
  notFound(res);
}

}  // namespace verdok::api
