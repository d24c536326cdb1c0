#include "intake/uploads.h"

#include <chrono>
#include <filesystem>

#include "base/text.h"
#include "intake/write.h"
#include "pdfops/relax.h"
#include "platform/platform.h"

namespace verdok::intake {

namespace {
constexpr auto kConversionTime = std::chrono::minutes(15);
}  // namespace

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Result<StagingFolder> StagingFolder::make(std::string_view prefix) {
  auto dir = platform::makeTempDir(prefix);
  if (!dir) return fail(dir.error());
  return StagingFolder(*dir);
}

void StagingFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

std::string Uploads::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return {};
}

std::string uploadName(std::string_view filename) {
  while (filename.size() > 1 && (filename.back() == '/' || filename.back() == '\\'))
    filename.remove_suffix(1);
  auto sep = filename.find_last_of("/\\");
  if (sep != std::string_view::npos && filename.size() > 1) filename.remove_prefix(sep + 1);
  return std::string(filename);
}

std::string stagedExtension(std::string_view name) {
  std::string element = uploadName(name);
  auto dot = element.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = element.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

Result<Uploads> saveUploads(RequestBody& body) {
  Uploads up;
  FileWriter out;        // the file part being written, if any
  std::string current;   // its upload name
  std::string path;      // its staged path
  bool inField = false;  // the part being read is a text field

  auto readError = [&](const Error& cause) {
    return fail(Error::wrap("couldn't read " + quote(current) + ": %w", cause));
  };

  // A file part that has ended joins the lists; a PDF gets its header relaxed first.
  auto endFile = [&]() -> Status {
    if (!out.open()) return {};
    if (auto st = out.finish(); !st) return readError(st.error());
    if (stagedExtension(current) == ".pdf") {
      if (auto st = pdfops::relaxPDFVersion(path); !st) return st;
    }
    up.paths.push_back(path);
    up.names.push_back(current);
    return {};
  };

  auto onPart = [&](const FormPartHeader& part) -> Status {
    if (auto st = endFile(); !st) return st;
    inField = part.filename.empty();
    if (inField) {
      up.fields.emplace_back(part.name, std::string());
      return {};
    }
    if (part.name != "files") return {};  // a file under another name isn't staged
    if (up.staging.path().empty()) {
      auto staging = StagingFolder::make("verdok-");
      if (!staging) return fail(staging.error());
      up.staging = std::move(*staging);
    }
    current = uploadName(part.filename);
    path = up.staging.file(fmt("%03zu%s", up.paths.size(), stagedExtension(current).c_str()));
    if (auto st = out.create(path); !st) return readError(st.error());
    return {};
  };

  auto onData = [&](std::string_view chunk) -> Status {
    if (inField) {
      up.fields.back().second.append(chunk);
    } else if (out.open()) {
      if (auto st = out.write(chunk); !st) return readError(st.error());
    }
    return {};
  };

  // The parser's own errors (too large, malformed, cut off) come back as they are; the staging
  // folder and a partly written part go with `up` and `out`.
  auto st = body.readForm(maxUploadBytes, onPart, onData);
  if (st) st = endFile();
  if (!st) return fail(st.error());
  if (up.paths.empty()) return fail("no files received");
  return up;
}

std::unique_ptr<Context> convCtx(std::function<bool()> clientGone) {
  return std::make_unique<Context>(Context::Clock::now() + kConversionTime, std::move(clientGone));
}

}  // namespace verdok::intake
