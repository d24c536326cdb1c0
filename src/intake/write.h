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
  // Closes and removes the file.
  void abort();
  bool open() const { return fd_ >= 0; }

 private:
  Status flushBuffer();

  std::string path_;
  std::string buffer_;
  int fd_ = -1;
  bool failed_ = false;
};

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
