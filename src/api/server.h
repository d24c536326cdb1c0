// The HTTP/1.1 server: plain TCP on one listener, every connection on a thread of its own, a
// 30-second limit for reading a request's header, bodies streamed to the handler on demand.
#pragma once

#include <memory>
#include <string>

#include "api/http.h"
#include "base/error.h"

namespace verdok::api {

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on `host` at a port the system picks; returns "host:port".
  Result<std::string> listen(const std::string& host);
  // Starts serving on a background thread and returns once the server accepts connections.
  void serveInBackground();
  // Stops accepting; for tests.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace verdok::api
