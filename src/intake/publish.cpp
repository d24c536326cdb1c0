/*
 * Chooses output folders and safe, free file names, then moves each checked output into place
 * without ever replacing an existing entry. Names come from baseName and extensionOf, and
 * uniquePath numbers them until one is free. A publisher makes new folders, tests each output
 * before placing it through moveFile, and records every folder and file it makes. Its rollback can
 * then remove them when the request fails later.
 */
#include "intake/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "intake/outdir.h"
#include "intake/write.h"
#include "pdfops/validate.h"
#include "platform/platform.h"

namespace verdok::intake {

namespace fs = std::filesystem;

namespace {

// However busy a folder is, the search for a free name ends.
constexpr int kMaxCandidates = 10000;

std::string finalElement(const std::string& path) { return fs::path(path).filename().string(); }
std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Normalising can leave a trailing separator, for example when `name` is empty; trimming it keeps
// the root "/" intact.
std::string joinClean(const std::string& dir, const std::string& name) {
  std::string joined = (fs::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// stat follows symbolic links, so a link to a folder is accepted; an empty `dir` skips the test.
std::string validDir(const std::string& dir) {
  struct stat st;
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  (void)platform::makeFolders(defaultOutputFolder(), 0755);
  return defaultOutputFolder();
}

// The first "outDir" key found settles it, even with an empty or unusable value: validDir then
// falls back to the default, and the query is not consulted.
std::string targetDir(const FormFields& form, const FormFields& query) {
  for (const auto* fields : {&form, &query}) {
    for (const auto& [k, v] : *fields) {
      if (k == "outDir") return validDir(v);
    }
  }
  return validDir("");
}

// Scanning back from the end, a separator met before any dot means no extension: "a.b/c" gives "",
// "x.tar.gz" gives ".gz", ".bashrc" gives ".bashrc".
std::string extensionOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (isSeparator(name[i])) return {};
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return {};
}

// Traced: "C:\docs\report.pdf" gives "report"; "C:" becomes "." and then loses its dot, giving
// "document"; "///" gives "_". The extension is taken from the whole path, so "a.txt/" keeps
// "a.txt".
std::string baseName(std::string_view path) {
  // 1. The final element; a path that is only a drive or share names nothing.
  std::string_view rest = path;
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  std::string element;
  if (rest.empty()) {
    element = path.empty() ? "." : "_";
  } else {
    auto sep = rest.find_last_of("/\\");
    element = std::string(sep == std::string_view::npos ? rest : rest.substr(sep + 1));
    if (sep == std::string_view::npos && element.size() == 2 && element[1] == ':') element = ".";
  }
  // 2. Without the path's extension.
  std::string ext = extensionOf(path);
  if (!ext.empty() && element.size() >= ext.size() &&
      element.compare(element.size() - ext.size(), ext.size(), ext) == 0)
    element.resize(element.size() - ext.size());
  // 3. Characters that names can't hold become "_"; bytes that aren't UTF-8 become U+FFFD.
  element = validUtf8(element);
  for (char& c : element) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
        c == '?' || c == '*')
      c = '_';
  }
  // 4. No trailing dots or spaces.
  while (!element.empty() && (element.back() == '.' || element.back() == ' ')) element.pop_back();
  // 5. Never empty.
  return element.empty() ? "document" : element;
}

// The name itself is tried first, then "(2)" through "(10000)", 10000 candidates in all. lstat
// makes a dangling link count as taken, and any error other than ENOENT also skips the candidate.
// Example: "report.pdf" taken gives "report (2).pdf".
Result<std::string> uniquePath(const std::string& dir, const std::string& name) {
  std::string ext = extensionOf(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string candidate = joinClean(dir, name);
  for (int n = 2; n <= kMaxCandidates + 1; ++n) {
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    candidate = joinClean(dir, fmt("%s (%d)%s", stem.c_str(), n, ext.c_str()));
  }
  return fail(saveErr(dir, Error(fmt("no free name for %s", quote(name).c_str()))));
}

Error saveErr(const std::string& dir, const Error& cause) {
  return Error(fmt("couldn't save to %s. Check that the folder exists, you can write to it and the disk "
                   "isn't full. (%s)",
                   dir.c_str(), cause.message().c_str()));
}

bool moveClash(const Error& err) { return err.kind() == ErrorKind::Exists; }

// A successful rename or a clash is returned as it is; any other rename failure falls through to
// the copy.
Status moveFile(const std::string& src, const std::string& dst) {
  // 1. A rename within one volume; it never replaces an entry at `dst`.
  auto renamed = platform::renameNoReplace(src, dst);
  if (renamed || moveClash(renamed.error())) return renamed;

  // 2-6. Otherwise a copy beside the destination, flushed, then renamed into place. The
  // temporary name is taken only when it is free.
  std::string part = dst + ".part";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(pathError("open", src, errno));
  // Exclusive creation makes an existing ".part" file fail the copy instead of being overwritten.
  auto copied = writeFileFrom(part, fdSource(in), /*exclusive=*/true);
  ::close(in);
  if (!copied) return copied;
  auto placed = platform::renameNoReplace(part, dst);
  // Removing the copy leaves nothing behind. A clash error still reaches the caller, so place can
  // retry with another name.
  if (!placed) ::unlink(part.c_str());
  return placed;
}

// Only the folder itself is recorded in dirs_, never the parents made for it, so rollback removes
// just that folder. Example: an existing "out/Scans" gives "out/Scans (2)"; "v1.2" would give "v1
// (2).2" because the number goes before the extension.
Result<std::string> publisher::mkdir(const std::string& dir) {
  std::string parent = folderOf(dir);
  if (!parent.empty()) {
    if (auto st = platform::makeFolders(parent, 0755); !st) return fail(saveErr(dir, st.error()));
  }
  // The folder itself must be new: outputs never go into a folder that was there before.
  std::string made = dir;
  for (int tries = 0; tries < kMaxCandidates; ++tries) {
    if (::mkdir(made.c_str(), 0755) == 0) {
      dirs_.push_back(made);
      return made;
    }
    if (errno != EEXIST) return fail(saveErr(made, pathError("mkdir", made, errno)));
    auto next = uniquePath(parent, finalElement(dir));
    if (!next) return fail(next.error());
    made = *next;
  }
  return fail(saveErr(dir, Error(fmt("no free name for %s", quote(finalElement(dir)).c_str()))));
}

Result<std::string> publisher::add(const std::string& src, const std::string& dst) {
  if (auto st = test(src, dst); !st) return fail(st.error());
  return place(src, dst);
}

// Each index is claimed once through the atomic counter, so the two threads write separate slots
// of `tested`. Placing stays on this thread, in order. Items after the first failure are never
// placed, and earlier ones stay placed until rollback.
Status publisher::addAll(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<Status> tested(items.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < items.size();) tested[i] = test(items[i].first, items[i].second);
  };
  std::thread helper;
  if (items.size() > 1 && std::thread::hardware_concurrency() >= 2) {
    try {
      helper = std::thread(work);
    } catch (const std::system_error&) {
      // This thread tests them all.
    }
  }
  work();
  // The join must come before `tested` is read.
  if (helper.joinable()) helper.join();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!tested[i]) return tested[i];
    if (auto placed = place(items[i].first, items[i].second); !placed) return fail(placed.error());
  }
  return {};
}

// The PDF check depends on the extension of `dst`, compared without regard to case, not on `src`.
Status publisher::test(const std::string& src, const std::string& dst) const {
  std::string name = finalElement(dst);
  // 1-2. Something must be there.
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return fail(fmt("the converter produced no output for %s", name.c_str()));
  if (st.st_size == 0) return fail(fmt("the converter produced an empty file for %s", name.c_str()));
  // 3. A PDF must open and have pages.
  if (auto ext = extensionOf(dst); strcasecmp(ext.c_str(), ".pdf") == 0) {
    auto pages = pdfops::countPages(src);
    if (!pages || *pages < 1)
      return fail(fmt("the result for %s didn't pass a PDF check, so it wasn't saved", name.c_str()));
  }
  return {};
}

Result<std::string> publisher::place(const std::string& src, const std::string& dst) {
  std::string name = finalElement(dst);
  // 4. Into place; a name taken meanwhile passes to the next free one.
  std::string target = dst;
  // Only a clash is retried. Each retry asks uniquePath afresh, starting again from the original
  // name.
  for (int tries = 0;; ++tries) {
    auto moved = moveFile(src, target);
    if (moved) break;
    if (!moveClash(moved.error()) || tries >= kMaxCandidates) return fail(saveErr(folderOf(dst), moved.error()));
    auto next = uniquePath(folderOf(dst), name);
    if (!next) return fail(next.error());
    target = *next;
  }
  // 5. Recorded for the reply and for a rollback.
  paths_.push_back(target);
  return target;
}

// Files go first so that the folders are empty for rmdir. Failures are ignored, and clearing both
// lists makes a second call do nothing.
void publisher::rollback() {
  for (const auto& p : paths_) ::unlink(p.c_str());
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  paths_.clear();
  dirs_.clear();
}

}  // namespace verdok::intake
