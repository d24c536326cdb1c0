// The one way the program writes a file it receives or copies: create or truncate, copy, flush
// to stable storage, close, and remove the file again on any failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verdok::intake {

// Writes a file in pieces under the write discipline. After `finish` succeeds the file is
// complete and on stable storage; after any failure (or destruction without `finish`) no file
// remains at the path.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates the file, or truncates it when it exists (or, with `exclusive`, fails when it
  // exists), permission bits 0666 before the umask.
  Status create(const std::string& path, bool exclusive = false);
  Status write(std::string_view data);
  // Flushes and closes; the first error of copy, flush and close, with the file removed.
  Status finish();
  // Writes out what is still buffered and hands over the open file, whose flush to stable
  // storage and closing become the caller's (`syncAndClose`). On a write error the file is
  // removed, as with `finish`.
  Result<int> release();
  // Closes and removes the file.
  void abort();
  bool open() const { return fd_ >= 0; }

 private:
  Status flushBuffer();
  Status put(std::string_view data);

  std::string path_;
  std::string buffer_;
  int fd_ = -1;
  bool failed_ = false;
  std::int64_t written_ = 0;  // bytes handed to the system
  std::int64_t queued_ = 0;   // of those, bytes whose write-back has been started
};

// Flushes the open file `fd` (written at `path`) to stable storage and closes it; the first
// error of the two. The file is left in place either way.
Status syncAndClose(int fd, const std::string& path);

// A source of bytes: called with a buffer, returns how many bytes it filled (0 at the end) or an
// error.
using Source = std::function<Result<size_t>(char* buffer, size_t size)>;

// Writes the whole source to `path`. On failure no file remains at `path`.
Status writeFileFrom(const std::string& path, const Source& source, bool exclusive = false);

// A source that reads an open file descriptor; the caller keeps ownership.
Source fdSource(int fd);

// Size in bytes of the entry at `path`; 0 when it can't be examined.
std::int64_t fileSize(const std::string& path);

}  // namespace verdok::intake
