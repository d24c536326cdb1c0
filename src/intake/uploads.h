// Staging an upload: the files of the form field "files" copied into a staging folder of the
// request, under neutral numbered names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/body.h"
#include "base/context.h"
#include "base/error.h"

namespace verdok::intake {

// The whole body of one upload request: all files and fields with the form's framing.
inline constexpr std::int64_t maxUploadBytes = std::int64_t(1) << 30;

// A folder in the temporary folder owned by one request or job, removed with everything in it
// when the owner lets go of it, on every way out.
class StagingFolder {
 public:
  StagingFolder() = default;
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  ~StagingFolder() { remove(); }
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Makes a new folder "<prefix>*" in the system's temporary folder.
  static Result<StagingFolder> make(std::string_view prefix);

  const std::string& path() const { return path_; }
  // `path()` joined with a name.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void remove();

 private:
  std::string path_;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// What staging gives a handler: the staged paths and upload names, parallel and in form
// order, and the form's text fields.
struct Uploads {
  StagingFolder staging;
  std::vector<std::string> paths;
  std::vector<std::string> names;
  FormFields fields;

  // The first value of a text field; empty when there is none.
  std::string field(std::string_view name) const;
};

// Streams the multipart form of a request into a new staging folder "verdok-*": each file
// part of the field "files" is written straight to "%03d%s" (index, lower-cased extension), and
// PDFs get their header version relaxed. Fails with the form parser's error, "couldn't read
// %q: %w" for a part that can't be written, or "no files received". After a failure the
// staging folder is gone.
Result<Uploads> saveUploads(RequestBody& body);

// The upload name of a file part: its final path element, "/" and "\" both separating.
std::string uploadName(std::string_view filename);
// The lower-cased extension of a name's final element, dot included; empty without a dot.
std::string stagedExtension(std::string_view name);

// The conversion context: ends after 15 minutes, when cancelled, or when the client is gone.
std::unique_ptr<Context> convCtx(std::function<bool()> clientGone);

}  // namespace verdok::intake
