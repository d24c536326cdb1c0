#include "intake/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace verdok::intake {

namespace {
// Received data may arrive in small pieces; writing it in larger ones saves system calls.
constexpr size_t kBufferSize = 1 << 20;
// Pieces at least this large are written as they are, without a copy into the buffer.
constexpr size_t kDirectWrite = 64 << 10;
// Write-back of what has been written is started every so many bytes, so that the flush to
// stable storage at the end finds most of the file on its way to the disk already.
constexpr std::int64_t kWriteBackStep = 1 << 20;

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

FileWriter::~FileWriter() {
  if (fd_ >= 0) abort();
}

Status FileWriter::create(const std::string& path, bool exclusive) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail(pathError("open", path, errno));
  path_ = path;
  fd_ = fd;
  failed_ = false;
  written_ = queued_ = 0;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  return {};
}

Status FileWriter::put(std::string_view data) {
  Status st = writeAll(fd_, data, path_);
  if (!st) {
    failed_ = true;
    return st;
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (written_ - queued_ >= kWriteBackStep) {
    // Only a hint: where the system can't, the flush at the end does all the work.
    ::sync_file_range(fd_, queued_, written_ - queued_, SYNC_FILE_RANGE_WRITE);
    queued_ = written_;
  }
  return {};
}

Status FileWriter::flushBuffer() {
  Status st = put(buffer_);
  buffer_.clear();
  return st;
}

Status FileWriter::write(std::string_view data) {
  if (failed_) return fail(pathError("write", path_, EIO));
  if (buffer_.size() + data.size() > kBufferSize) {
    if (auto st = flushBuffer(); !st) return st;
  }
  if (data.size() >= kDirectWrite && buffer_.empty()) return put(data);
  buffer_.append(data);
  return {};
}

Status FileWriter::finish() {
  Status result = flushBuffer();
  if (!result) {
    abort();
    return result;
  }
  int fd = std::exchange(fd_, -1);
  result = syncAndClose(fd, path_);
  if (!result) unlink(path_.c_str());
  return result;
}

Result<int> FileWriter::release() {
  Status st = flushBuffer();
  if (!st) {
    abort();
    return fail(st.error());
  }
  return std::exchange(fd_, -1);
}

Status syncAndClose(int fd, const std::string& path) {
  Status result;
  if (fdatasync(fd) != 0) result = fail(pathError("sync", path, errno));
  if (::close(fd) != 0 && result) result = fail(pathError("close", path, errno));
  return result;
}

void FileWriter::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  unlink(path_.c_str());
}

Status writeFileFrom(const std::string& path, const Source& source, bool exclusive) {
  FileWriter out;
  if (auto st = out.create(path, exclusive); !st) return st;
  std::string buf(kBufferSize, '\0');
  for (;;) {
    auto n = source(buf.data(), buf.size());
    if (!n) return fail(n.error());  // `out` removes the file
    if (*n == 0) break;
    if (auto st = out.write(std::string_view(buf.data(), *n)); !st) return st;
  }
  return out.finish();
}

Source fdSource(int fd) {
  return [fd](char* buffer, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(sysError(errno));
    }
  };
}

std::int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

}  // namespace verdok::intake
