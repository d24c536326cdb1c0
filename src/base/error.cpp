/*
 * Builds wrapped errors that carry their cause's text, kind and limit, walks cause chains by kind,
 * and turns errno values into errors.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace verdok {

Error Error::wrap(std::string_view format, const Error& cause) {
  std::string out;
  // rfind picks the last "%w", so text filled in earlier may hold "%w" and stay literal; without
  // any "%w" the cause's text is left out of the message but the cause stays in the chain.
  auto pos = format.rfind("%w");
  if (pos == std::string_view::npos) {
    out = format;
  } else {
    out.append(format.substr(0, pos));
    out.append(cause.message());
    out.append(format.substr(pos + 2));
  }
  Error e(std::move(out), cause.kind_);
  e.cause_ = std::make_shared<const Error>(cause);
  // Copying the limit lets a wrapped RequestTooLarge error still report its cap.
  e.limit_ = cause.limit_;
  return e;
}

const Error* find(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause().get()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

namespace {
ErrorKind kindOf(int errnum) {
  if (errnum == ENOENT) return ErrorKind::NotFound;
  if (errnum == EEXIST) return ErrorKind::Exists;
  return ErrorKind::Other;
}
}  // namespace

Error sysError(int errnum) { return Error(std::strerror(errnum), kindOf(errnum)); }

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error(std::move(msg), kindOf(errnum));
}

}  // namespace verdok
