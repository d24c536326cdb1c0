/*
 * Looks up and edits the ordered name/value lists of requests and responses: header names match
 * without regard to case through one shared comparison, query names match exactly, and the first
 * match wins.
 */
#include "api/http.h"

#include <strings.h>

namespace verdok::api {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string first(const Fields& fields, std::string_view name, bool anyCase) {
  for (const auto& [k, v] : fields) {
    if (anyCase ? sameName(k, name) : k == name) return v;
  }
  return {};
}

}  // namespace

std::string Request::header(std::string_view name) const { return first(headers, name, true); }
std::string Request::queryValue(std::string_view name) const { return first(query, name, false); }

// Replaces the value of the first header with that name in place, keeping its position; later
// duplicates stay as they are, and only when none matches is a new header appended.
void Response::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

std::string Response::header(std::string_view name) const { return first(headers, name, true); }

}  // namespace verdok::api
