// A plain TCP connection for the tests that need exact control over the bytes on the wire.
#pragma once

#include <string>

namespace verdok::test {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, empty when missing
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  void send(const std::string& bytes);
  // Reads one response (Content-Length bodies, or up to the close).
  RawResponse read(double seconds = 30);
  // True when the server has closed the connection (within `seconds`).
  bool closedByServer(double seconds = 5);
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace verdok::test
