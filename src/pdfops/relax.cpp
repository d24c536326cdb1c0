#include "pdfops/relax.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace verdok::pdfops {

namespace {

constexpr size_t kWindow = 1024;
constexpr std::string_view kMarker = "%PDF-1.";

// Fills `buf` from offset 0 until it is full or the file ends. A read error counts as the end
// of what could be read: a shorter window only means fewer bytes are examined.
size_t readWindow(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

Status relaxPDFVersion(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));

  char buf[kWindow];
  size_t got = readWindow(fd, buf, sizeof buf);
  std::string_view window(buf, got);
  size_t at = window.find(kMarker);
  if (at == std::string_view::npos || at + kMarker.size() >= got) {
    ::close(fd);  // nothing was changed, so a failed close loses nothing
    return {};
  }

  size_t p = at + kMarker.size();
  if (buf[p] >= '0' && buf[p] <= '6') {
    ssize_t n;
    do {
      n = ::pwrite(fd, "7", 1, static_cast<off_t>(p));
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(pathError("write", path, err));
    }
  }
  if (::close(fd) != 0) return fail(pathError("close", path, errno));
  return {};
}

}  // namespace verdok::pdfops
