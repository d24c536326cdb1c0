// Publishing outputs: choosing the output folder, safe names, free names, moving files into
// place, and taking everything back when a later step of the request fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "intake/uploads.h"

namespace verdok::intake {

// The output folder for a requested folder: `dir` when it names an existing folder, else the
// default output folder (made again, failure ignored).
std::string validDir(const std::string& dir);

// `validDir` of the first "outDir" value of the form, else of the query.
std::string targetDir(const FormFields& form, const FormFields& query);

// A safe file-name stem from a user's file name: the final element without its extension,
// characters that file systems refuse turned into "_", trailing dots and spaces removed;
// "document" when nothing is left.
std::string baseName(std::string_view path);

// The extension of a name or path: from its last "." to the end, when no separator follows.
std::string extensionOf(std::string_view name);

// The first free path in `dir` for `name`: name.ext, name (2).ext, name (3).ext ... Fails with
// the save message when no free name turns up.
Result<std::string> uniquePath(const std::string& dir, const std::string& name);

// "couldn't save to DIR. Check that ... (CAUSE)": every failure to write into an output folder.
Error saveErr(const std::string& dir, const Error& cause);

// Moves `src` to `dst` without ever replacing an entry at `dst`: a rename, or across volumes a
// copy to "dst.part" that is flushed and then renamed. On failure nothing is left at `dst` or
// at "dst.part"; `moveClash` tells when `dst` was taken meanwhile.
Status moveFile(const std::string& src, const std::string& dst);

// True when a move failed only because its destination was taken meanwhile.
bool moveClash(const Error& err);

// One request's publishing: what it published and made, so that a later failure can take it
// all back. Never shared between threads.
class publisher {
 public:
  // Makes a folder for outputs (with missing parents) and records it. When the folder appeared
  // meanwhile the next free name is made instead; returns the folder made.
  Result<std::string> mkdir(const std::string& dir);
  // Tests the output at `src` (present, not empty, a readable PDF with pages when `dst` ends in
  // ".pdf") and moves it to `dst`, or to the next free name when `dst` is taken by then.
  // Returns the path published.
  Result<std::string> add(const std::string& src, const std::string& dst);
  // `add` for each (source, destination) pair in order, stopping at the first failure. The
  // outputs are tested side by side first where there are processors to spare, so a long list
  // is published sooner; what is published and the first error are those of adding one by one.
  Status addAll(const std::vector<std::pair<std::string, std::string>>& items);
  // Removes everything published and made, files first, folders last to first.
  void rollback();

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  Status test(const std::string& src, const std::string& dst) const;
  Result<std::string> place(const std::string& src, const std::string& dst);

  std::vector<std::string> paths_;
  std::vector<std::string> dirs_;
};

}  // namespace verdok::intake
