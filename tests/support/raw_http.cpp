/*
 * A blocking TCP client to the loopback address that sends raw bytes and parses HTTP responses by
 * hand. read keeps bytes it has not used in pending_, so anything past one response stays for the
 * next read on the same connection. header scans the head that read has cut off.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace verdok::test {

std::string RawResponse::header(const std::string& name) const {
  size_t pos = 0;
  // Scanning starts after the first CRLF, so the status line is never matched. The name must fill
  // everything before the colon, so a search for Length does not match Content-Length.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    auto end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      auto v = line.substr(colon + 1);
      // Leading spaces after the colon are dropped; trailing ones are kept.
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
  }
  return {};
}

RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, so the
    // test sees an exception rather than being killed.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

RawResponse RawConnection::read(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // fill waits in 50 ms polls until the deadline and appends one recv's worth of data. It returns
  // false on timeout, close or error.
  auto fill = [&]() {
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  RawResponse r;
  size_t headEnd;
  // Without a complete head before the deadline or close, the response comes back with status 0
  // and an empty head.
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  r.head = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);
  // The status code sits after the nine characters "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found"
  // gives 404.
  r.status = std::stoi(r.head.substr(9, 3));
  std::string len = r.header("Content-Length");
  if (!len.empty()) {
    size_t want = std::stoul(len);
    // Reading stops when the body is complete or fill fails, so a short body is returned as far as
    // it came.
    while (pending_.size() < want && fill()) {
    }
    r.body = pending_.substr(0, want);
    pending_.erase(0, std::min(want, pending_.size()));
  } else {
    // Without Content-Length, the body runs until the server closes or the deadline passes.
    while (fill()) {
    }
    r.body = pending_;
    pending_.clear();
  }
  return r;
}

bool RawConnection::closedByServer(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    // Arriving data is read and dropped; only recv returning 0 or less counts as a close.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace verdok::test
