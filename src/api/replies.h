// The three forms every API route answers in: a JSON success reply, the JSON error reply, and
// the guard's plain refusal.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "base/error.h"

namespace verdok::api {

// The reply record of every operation that publishes files.
struct result {
  std::vector<std::string> files;  // absolute paths, in publishing order
  std::string dir;                 // the folder they went into
  std::string note;                // left out of the reply when empty
};

// Compact JSON with one line feed after it; invalid UTF-8 becomes U+FFFD, and < > & U+2028
// U+2029 are escaped so the text is safe wherever it is pasted.
std::string toJson(const nlohmann::ordered_json& value);
std::string toJson(const nlohmann::json& value);

// Success replies, status 200. Objects made on the spot (nlohmann::json) have sorted keys.
void jsonOut(Response& res, const result& r);
void jsonOut(Response& res, const nlohmann::json& value);

// The error reply, status 400. A request-size error anywhere in the chain of causes is
// answered with the too-large sentence instead.
void jsonErr(Response& res, const Error& err);

// The guard's refusal: status 403, plain text "forbidden".
void refuse(Response& res);

}  // namespace verdok::api
