// Errors as values: a message, an optional cause, and a kind that survives wrapping.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace verdok {

enum class ErrorKind {
  Other,
  RequestTooLarge,   // a size-capped request body passed its cap; `limit` holds the cap
  NotFound,          // a file system entry does not exist
  Exists,            // a file system entry is in the way
  Canceled,          // the client went away or the work was called off
  DeadlineExceeded,  // the conversion deadline passed
  Password,          // a PDF needs a password to open
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // The full user-facing sentence, including the text of every wrapped cause.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::shared_ptr<const Error>& cause() const { return cause_; }
  // For RequestTooLarge: the cap in bytes.
  std::int64_t limit() const { return limit_; }

  static Error tooLarge(std::string message, std::int64_t limit) {
    Error e(std::move(message), ErrorKind::RequestTooLarge);
    e.limit_ = limit;
    return e;
  }

  // Makes an error whose message is `format` with its last "%w" replaced by the cause's
  // message, and which keeps the cause reachable for `is` and `find`. Other placeholders must
  // already be filled in by the caller (see `fmt`); the cause comes last, so user text filled
  // in before it may itself hold "%w".
  static Error wrap(std::string_view format, const Error& cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
  std::int64_t limit_ = 0;
};

// Walks the chain of causes; the first error (itself included) of the given kind, or null.
const Error* find(const Error& err, ErrorKind kind);
inline bool is(const Error& err, ErrorKind kind) { return find(err, kind) != nullptr; }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

// An error from errno: the system's own text for it, with NotFound for ENOENT.
Error sysError(int errnum);
// "op path: reason", the way the file system reports a failure on a path.
Error pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace verdok
