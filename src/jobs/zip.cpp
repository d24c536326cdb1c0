#include "jobs/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/text.h"

namespace verdok::jobs {

namespace {

// The archive reaches the file in blocks of this size; entries are read in chunks of the other.
constexpr int kBlockSize = 64 << 10;
constexpr size_t kReadSize = 256 << 10;

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Closes a file descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's errno when it fails, else 0.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Where the zip writer's blocks go: the archive file, with the system's error on failure.
struct Sink {
  int fd;
  std::string path;
};

la_ssize_t writeBlock(archive* a, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<Sink*>(data);
  const char* p = static_cast<const char*>(buffer);
  size_t left = length;
  while (left > 0) {
    ssize_t n = ::write(sink->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      archive_set_error(a, err, "write %s: %s", sink->path.c_str(), std::strerror(err));
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<la_ssize_t>(length);
}

Error writerError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "the zip writer failed");
}

// A zip writer with the settings every bundle uses, writing into `sink`.
Result<ArchivePtr> openWriter(Sink& sink) {
  ArchivePtr a(archive_write_new());
  if (!a) return fail("the zip writer couldn't be made");
  archive* w = a.get();
  if (archive_write_set_format_zip(w) != ARCHIVE_OK ||
      archive_write_set_format_option(w, "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_format_option(w, "zip", "compression-level", "5") != ARCHIVE_OK ||
      // Names are taken as UTF-8 whatever the process's locale.
      archive_write_set_format_option(w, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w, kBlockSize) != ARCHIVE_OK ||
      // No padding after the central directory.
      archive_write_set_bytes_in_last_block(w, 1) != ARCHIVE_OK ||
      archive_write_open(w, &sink, nullptr, writeBlock, nullptr) != ARCHIVE_OK)
    return fail(writerError(w));
  return a;
}

}  // namespace

Status addToZip(archive* writer, const std::string& tmp, const std::string& name) {
  // 1-2. The stored file and its size; closed on every way out.
  Fd in(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(pathError("open", tmp, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(pathError("stat", tmp, errno));
  // 3. An empty file is a fault upstream, never an entry.
  if (st.st_size == 0) return fail(fmt("%s is empty", name.c_str()));

  // 4. The entry, stamped with the moment it is added.
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!entry) return fail("the zip writer couldn't make an entry");
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), now.tv_sec, now.tv_nsec);
  if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) return fail(writerError(writer));

  // 5. The data, compressed while it is copied.
  auto buffer = std::make_unique<char[]>(kReadSize);
  long long copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.get(), kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", tmp, errno));
    }
    if (n == 0) break;
    la_ssize_t taken = archive_write_data(writer, buffer.get(), static_cast<size_t>(n));
    if (taken < 0) return fail(writerError(writer));
    copied += n;
    // The writer takes no more than the size in the entry's header.
    if (taken != n) break;
  }
  // 6. A file that changed size under us would give an entry that doesn't match its header.
  if (copied != st.st_size) return fail(fmt("%s was only partly written", name.c_str()));
  if (archive_write_finish_entry(writer) != ARCHIVE_OK) return fail(writerError(writer));
  return {};
}

Status buildZip(const std::string& path, const std::vector<jobFile>& files) {
  // 1. The archive file, new or truncated.
  Fd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(pathError("open", path, errno));
  // From here every failure leaves nothing at `path`.
  auto discard = [&](Error err) -> Status {
    out.close();
    ::unlink(path.c_str());
    return fail(std::move(err));
  };

  // 2. The zip writer on it.
  Sink sink{out.get(), path};
  auto writer = openWriter(sink);
  if (!writer) return discard(writer.error());

  // 3. The entries in order; the writer is finished even after a failure, its error ignored.
  for (const auto& f : files) {
    if (auto st = addToZip(writer->get(), f.tmp, f.name); !st) {
      archive_write_close(writer->get());
      return discard(st.error());
    }
  }
  // 4. The central directory and the last block.
  if (archive_write_close(writer->get()) != ARCHIVE_OK) return discard(writerError(writer->get()));
  // 5-6. On stable storage, then closed.
  if (::fsync(out.get()) != 0) return discard(pathError("sync", path, errno));
  if (int err = out.close(); err != 0) {
    ::unlink(path.c_str());
    return fail(pathError("close", path, err));
  }
  return {};
}

}  // namespace verdok::jobs
