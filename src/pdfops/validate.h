// Validation of PDF files: the gate every staged PDF passes before a tool works on it, and the
// check every PDF output passes before it is published.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

class QPDF;

namespace verdok::pdfops {

enum class Validation {
  // Damage QPDF can repair while reading (a rebuilt cross-reference table, a recovered stream
  // length) is tolerated; the intake check and the operations use this.
  Relaxed,
  // Such damage fails, and so does anything QPDF warns about while reading; for files this
  // program wrote itself.
  Strict,
};

// Checks that the PDF at `path` can be worked on: it opens without a password (one that opens
// with the empty password, restrictions only, passes), every object reachable from the trailer
// and every stream's raw data can be read, the page tree resolves to page dictionaries without
// loops, and the catalog's optional parts have the types the PDF reference gives them.
// A failure reads "validate NAME: step: reason", NAME being the path's final element. A file
// that needs a password fails with an error of kind Password whose message says "password".
// Stops with the context's error when the context ends.
Status validatePDF(const Context& ctx, const std::string& path,
                   Validation mode = Validation::Relaxed);

// Opens the PDF at `path` and counts its pages, refusing any damage: the check of a file this
// program wrote (cross-reference data, catalog and page tree are read; streams are not).
Result<int> countPages(const std::string& path);

// What tells one version of a file from another: the same path may come to hold another file
// (a repaired copy renamed over it) or changed contents.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;  // -1: the file couldn't be looked at
  timespec mtime{};

  static FileStamp of(const std::string& path);
  // True for two stamps of the same, unchanged file.
  bool operator==(const FileStamp& other) const;
};

// Documents validated earlier in a request, kept open so that the operation that follows
// doesn't read and check them a second time. A document is handed out once, and only while its
// file is still the one that was validated (same file, size and modification time). To keep
// memory in bounds, documents beyond the first are kept only up to a total size of their files;
// the others are validated again when they are used.
class ValidatedDocuments {
 public:
  ValidatedDocuments();
  ~ValidatedDocuments();
  ValidatedDocuments(ValidatedDocuments&&) noexcept;
  ValidatedDocuments(const ValidatedDocuments&) = delete;
  ValidatedDocuments& operator=(const ValidatedDocuments&) = delete;

  // A source of documents that opens each file without validating it, for work whose result is
  // used only once the same file has passed the check.
  static ValidatedDocuments assumingValid();
  bool assumesValid() const { return assumeValid_; }

  // Keeps `doc`, the validated document of the file at `path`, unless the budget is spent.
  void keep(const std::string& path, std::unique_ptr<QPDF> doc);
  // The document kept for `path`, or null when there is none or the file has changed since.
  std::unique_ptr<QPDF> take(const std::string& path);

  // The total size of the files whose documents are kept at once, beyond the first.
  static constexpr std::int64_t kFileBudget = std::int64_t(256) << 20;

 private:
  struct Entry;
  std::map<std::string, Entry> docs_;
  std::int64_t bytes_ = 0;
  bool assumeValid_ = false;
};

// Opens and validates the PDF at `path` like `validatePDF`, and keeps the document open for
// the caller's further work. With `validated`, a document kept there for `path` is used as it
// is, without reading the file again; with a source that assumes validity, the file is only
// opened.
Result<std::unique_ptr<QPDF>> openValidated(const Context& ctx, const std::string& path,
                                            Validation mode = Validation::Relaxed,
                                            ValidatedDocuments* validated = nullptr);

}  // namespace verdok::pdfops
