#include "pdfops/qpdf_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFExc.hh>

namespace verdok::pdfops::detail {

void throwIfDone(const Context& ctx) {
  if (auto st = ctx.check(); !st) throw Stopped{st.error()};
}

namespace {

// A read-only mapping of a whole file. QPDF seeks and reads in small steps; from memory that
// costs no system calls, which makes reading a large document a good deal faster.
struct Mapping {
  void* addr = MAP_FAILED;
  size_t size = 0;
  Buffer mapped;

  explicit Mapping(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Stopped{pathError("open", path, errno)};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      throw Stopped{pathError("stat", path, err)};
    }
    size = static_cast<size_t>(st.st_size);
    if (size > 0) addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int err = errno;
    ::close(fd);
    if (size > 0 && addr == MAP_FAILED) throw Stopped{pathError("read", path, err)};
    if (size > 0) mapped = Buffer(static_cast<unsigned char*>(addr), size);
  }
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

// Bases are built in order, so the mapping exists before the input source that reads it.
class MappedInputSource : private Mapping, public BufferInputSource {
 public:
  explicit MappedInputSource(const std::string& path)
      : Mapping(path), BufferInputSource(path, &mapped, false) {}
};

}  // namespace

Error caughtError() {
  try {
    throw;
  } catch (const Stopped& s) {
    return s.error;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) {
      return Error("a password is required to open this file", ErrorKind::Password);
    }
    std::string detail = e.getMessageDetail();
    return Error(detail.empty() ? std::string(e.what()) : detail);
  } catch (const std::bad_alloc&) {
    return Error("not enough memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unexpected failure in the PDF library");
  }
}

Error within(std::string_view context, const Error& cause) {
  std::string prefix(context);
  // A "%w" inside the context (say, in a file name) would take the cause's place in wrap().
  if (prefix.find("%w") != std::string::npos) {
    return Error(prefix + ": " + cause.message(), cause.kind());
  }
  return Error::wrap(prefix + ": %w", cause);
}

std::string fileName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isPDF2(QPDF& doc) {
  auto major = [](const std::string& v) { return v.empty() ? 0 : std::atoi(v.c_str()); };
  if (major(doc.getPDFVersion()) >= 2) return true;
  QPDFObjectHandle version = doc.getRoot().getKey("/Version");
  return version.isName() && major(version.getName().substr(1)) >= 2;
}

Result<std::unique_ptr<QPDF>> openPDF(const std::string& path, bool recover) {
  auto doc = std::make_unique<QPDF>();
  try {
    doc->setSuppressWarnings(true);
    doc->setAttemptRecovery(recover);
    doc->processInputSource(std::make_shared<MappedInputSource>(path));
  } catch (...) {
    return fail(caughtError());
  }
  return doc;
}

}  // namespace verdok::pdfops::detail
