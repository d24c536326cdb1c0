#include "api/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "api/multipart.h"
#include "base/text.h"

namespace verdok::api {

namespace {

// Limits of the server itself; the per-request caps are the handlers' (see RequestBody).
constexpr time_t kHeaderReadSeconds = 30;
constexpr time_t kIdleSeconds = 24 * 60 * 60;
constexpr size_t kMaxRequestsPerConnection = 1u << 30;
constexpr std::int64_t kBodyBackstop = std::int64_t(1) << 30;

// Every connection gets a thread of its own: a request may legitimately stay open for
// minutes (a folder dialog), and it must never hold up another.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

Error tooLarge(std::int64_t cap) { return Error::tooLarge("http: request body too large", cap); }

// The socket of the connection a request came in on, found by its two ports. The connection's
// thread keeps it open while the handler runs, so the descriptor can't change under us.
int findConnectionSocket(int localPort, int remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET)
      continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) == localPort && ntohs(peer.sin_port) == remotePort) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The connection's socket, looked up on first use.
class ConnectionSocket {
 public:
  ConnectionSocket(int localPort, int remotePort) : localPort_(localPort), remotePort_(remotePort) {}
  int get() {
    if (fd_ == -2) fd_ = findConnectionSocket(localPort_, remotePort_);
    return fd_;
  }

 private:
  int localPort_, remotePort_;
  int fd_ = -2;
};

// Waits up to `seconds` for the socket to have data; false on time-out or error.
bool waitReadable(int fd, time_t seconds) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, static_cast<int>(seconds * 1000));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// The body of a request whose handler reads it through the library's content reader.
//
// The library reads a body 4 KiB at a time, with a poll before each read, which holds an upload
// to a fraction of what the disk takes. So once the library has handed over what it read along
// with the request's head (its first chunk; its buffer is empty after that), the rest of a body
// of known length is read from the connection directly, a megabyte at a time, and the library is
// told to stop. The connection stays usable: exactly the body's bytes are read.
class StreamedBody : public RequestBody {
 public:
  StreamedBody(httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
               std::shared_ptr<ConnectionSocket> socket)
      : req_(req), res_(res), reader_(reader), socket_(std::move(socket)) {}

  bool consumed() const { return consumed_; }
  bool complete() const { return complete_; }

  Status read(std::int64_t cap, const DataSink& sink) override {
    if (auto st = begin(cap); !st) return st;
    if (!reader_) return deliverInMemory(cap, sink);
    if (auto st = pump(cap, sink); !st) return st;
    complete_ = true;
    return {};
  }

  Status readForm(std::int64_t cap, const PartSink& onPart, const DataSink& onData) override {
    std::string type = req_.get_header_value("Content-Type");
    if (!req_.is_multipart_form_data())
      return fail("request Content-Type isn't multipart/form-data");
    auto boundary = multipartBoundary(type);
    if (!boundary) return fail("no multipart boundary param in Content-Type");
    if (auto st = begin(cap); !st) return st;
    if (!reader_) return fail("multipart: NextPart: EOF");

    MultipartParser parser(*boundary, onPart, onData);
    // The library would parse the form itself; read as a plain body, it hands over the bytes.
    auto plain = [&](const DataSink& sink) {
      auto saved = req_.headers.find("Content-Type");
      std::string original = saved->second;
      saved->second = "application/octet-stream";
      Status st = pump(cap, sink);
      saved->second = std::move(original);
      return st;
    };
    if (auto st = plain([&](std::string_view chunk) { return parser.feed(chunk); }); !st) return st;
    if (auto st = parser.finish(); !st) return st;
    if (parser.parts() == 0) return fail("multipart: NextPart: EOF");
    complete_ = true;
    return {};
  }

 private:
  static constexpr size_t kDirectReadSize = 1 << 20;
  static constexpr std::int64_t kDirectReadFrom = 64 << 10;

  Status begin(std::int64_t cap) {
    if (consumed_) return fail("http: request body already read");
    consumed_ = true;
    if (contentLength() > cap) return fail(tooLarge(cap));
    return {};
  }

  // The body's length as the request states it; -1 when it doesn't (no length, or chunked).
  std::int64_t contentLength() const {
    if (!req_.has_header("Content-Length") || req_.has_header("Transfer-Encoding")) return -1;
    return std::strtoll(req_.get_header_value("Content-Length").c_str(), nullptr, 10);
  }

  // The whole body to `sink`, at most `cap` bytes.
  Status pump(std::int64_t cap, const DataSink& sink) {
    const std::int64_t length = contentLength();
    // A small body is left to the library: a few of its reads cost less than finding the socket.
    const bool direct = kLibraryBuffersOneChunk && length > kDirectReadFrom;
    std::int64_t total = 0;
    bool tookOver = false;
    Status failure;
    bool ok = (*reader_)([&](const char* data, size_t n) {
      total += static_cast<std::int64_t>(n);
      if (total > cap) {
        failure = fail(tooLarge(cap));
        return false;
      }
      failure = sink(std::string_view(data, n));
      if (!failure) return false;
      if (!direct || total >= length) return true;
      int fd = socket_->get();
      if (fd < 0) return true;
      tookOver = true;
      failure = readRest(fd, length - total, sink);
      return false;
    });
    if (!failure) return failure;
    if (tookOver) return {};
    if (!ok) return readFailure(cap);
    return {};
  }

  // The last `remaining` bytes of the body, straight from the connection.
  Status readRest(int fd, std::int64_t remaining, const DataSink& sink) {
    std::string buffer(static_cast<size_t>(std::min<std::int64_t>(remaining, kDirectReadSize)), '\0');
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
      ssize_t n = ::recv(fd, buffer.data(), want, MSG_DONTWAIT);
      if (n > 0) {
        remaining -= n;
        if (auto st = sink(std::string_view(buffer.data(), static_cast<size_t>(n))); !st) return st;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReadable(fd, kHeaderReadSeconds)) {
        continue;
      }
      return fail("unexpected EOF", ErrorKind::Canceled);
    }
    return {};
  }

  Status deliverInMemory(std::int64_t cap, const DataSink& sink) {
    if (static_cast<std::int64_t>(req_.body.size()) > cap) return fail(tooLarge(cap));
    complete_ = true;
    if (req_.body.empty()) return {};
    return sink(req_.body);
  }

  Status readFailure(std::int64_t cap) {
    if (res_.status == 413) return fail(tooLarge(cap));
    return fail("unexpected EOF", ErrorKind::Canceled);
  }

  // What the direct read relies on: this library version's reader empties its buffer with the
  // first chunk it hands over.
  static constexpr bool kLibraryBuffersOneChunk = std::string_view(CPPHTTPLIB_VERSION) == "0.11.4";

  httplib::Request& req_;
  httplib::Response& res_;
  const httplib::ContentReader* reader_;
  std::shared_ptr<ConnectionSocket> socket_;
  bool consumed_ = false;
  bool complete_ = false;
};

}  // namespace

struct Server::Impl {
  Handler handler;
  httplib::Server http;
  std::thread thread;

  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.query = queryOf(req.target);
    if (auto q = req.target.find('?'); q != std::string::npos) r.rawQuery = req.target.substr(q + 1);
    // The library hands over its own request object, which it doesn't treat as constant: the
    // body reader adjusts a header of it while it reads (see StreamedBody::readForm), and one
    // header is taken out before the reply is written (below).
    auto& request = const_cast<httplib::Request&>(req);
    auto socket = std::make_shared<ConnectionSocket>(req.local_port, req.remote_port);
    StreamedBody body(request, res, reader, socket);
    r.body_ = &body;
    r.clientGone_ = [socket] {
      int fd = socket->get();
      if (fd < 0) return false;
      pollfd p{fd, POLLRDHUP, 0};
      return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };

    Response out;
    handler(out, r);

    res.status = out.status;
    std::string type;
    for (auto& [k, v] : out.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(std::move(out.body), type.c_str());
    if (type.empty()) res.headers.erase("Content-Type");
    // A body left unread can't be told from the next request: the reply says the connection
    // ends with it, and a client that goes on sending is cut off at the first bytes that don't
    // read as a request.
    if (out.closeConnection || (reader && !body.complete())) res.set_header("Connection", "close");
    // The library would compress the reply for a browser that accepts it, which over the
    // loopback costs far more than it saves (brotli takes seconds for pdf.js's worker module).
    request.headers.erase("Accept-Encoding");
  }

  // Query parameters as the target gives them, decoded, in order ("+" reads as a space).
  static Fields queryOf(const std::string& target) {
    Fields out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    httplib::Params params;
    std::string query = target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(start, end - start);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
        out.emplace_back(httplib::detail::decode_url(k, true), httplib::detail::decode_url(v, true));
      }
      start = end + 1;
    }
    return out;
  }
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto& http = impl_->http;
  http.new_task_queue = [] { return new ThreadPerConnection(); };
  http.set_read_timeout(kHeaderReadSeconds, 0);
  // A reply goes out as header and body in two writes; without this the client's delayed
  // acknowledgement holds the body back on a kept-alive connection.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_timeout(kIdleSeconds);
  http.set_keep_alive_max_count(kMaxRequestsPerConnection);
  http.set_payload_max_length(static_cast<size_t>(kBodyBackstop));

  auto* impl = impl_.get();
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res, nullptr); };
  auto streamed = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->serve(req, res, &reader); };
  // Routing is the handler's: every path and every method reaches it.
  const std::string all = ".*";
  http.Get(all, plain);
  http.Options(all, plain);
  http.Post(all, httplib::Server::HandlerWithContentReader(streamed));
  http.Put(all, httplib::Server::HandlerWithContentReader(streamed));
  http.Patch(all, httplib::Server::HandlerWithContentReader(streamed));
  http.Delete(all, httplib::Server::HandlerWithContentReader(streamed));
  http.Post(all, httplib::Server::Handler(plain));
  http.Put(all, httplib::Server::Handler(plain));
  http.Patch(all, httplib::Server::Handler(plain));
  http.Delete(all, httplib::Server::Handler(plain));
}

Server::~Server() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::string> Server::listen(const std::string& host) {
  errno = 0;
  int port = impl_->http.bind_to_any_port(host);
  if (port <= 0) {
    int err = errno ? errno : EADDRNOTAVAIL;
    return fail(fmt("listen tcp %s:0: %s", host.c_str(), std::strerror(err)));
  }
  return host + ":" + std::to_string(port);
}

void Server::serveInBackground() {
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() { impl_->http.stop(); }

}  // namespace verdok::api
