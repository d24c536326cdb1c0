// The request and response types that handlers see. The HTTP library stays behind server.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/body.h"

namespace verdok::api {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  std::string method;
  std::string path;  // URL-decoded, without the query
  Fields headers;    // in the order received
  Fields query;      // URL-decoded query parameters, in order
  std::string rawQuery;  // the query as sent, without "?"

  // The first header of that name, matched without regard to case; empty when missing.
  std::string header(std::string_view name) const;
  // The first query parameter of that name; empty when missing.
  std::string queryValue(std::string_view name) const;

  RequestBody& body() const { return *body_; }
  // True once the client has closed its connection.
  bool clientGone() const { return clientGone_ && clientGone_(); }
  const std::function<bool()>& goneProbe() const { return clientGone_; }

  RequestBody* body_ = nullptr;
  std::function<bool()> clientGone_;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  bool closeConnection = false;

  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(Response&, Request&)>;

}  // namespace verdok::api
