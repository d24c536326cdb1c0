#include "convert/print.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"

namespace verdok::convert {

namespace {

// Edge before Chrome before Chromium, the way the Windows build prefers Edge.
constexpr std::string_view kBrowsers[] = {
    "microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
    "chromium",       "chromium-browser",
};

// At most this much of the engine's output reaches the message.
constexpr size_t kOutputTail = 300;

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool nonEmptyFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string findBrowser() {
  for (std::string_view name : kBrowsers) {
    std::string path = platform::findExecutable(name);
    if (!path.empty()) return path;
  }
  return {};
}

Result<std::string> requireBrowser() {
  std::string path = findBrowser();
  if (path.empty()) return fail(std::string(kNoBrowserMessage));
  return path;
}

std::string fileURL(std::string_view path) {
  // A relative path would otherwise be read from the root. A backslash is an ordinary file name
  // character here, not a separator, so it is escaped like any other.
  std::error_code ec;
  std::string abs = std::filesystem::absolute(std::filesystem::path(path), ec).string();
  if (ec) abs = path;
  if (!abs.starts_with('/')) abs.insert(0, "/");

  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string url = "file://";
  url.reserve(url.size() + abs.size() * 3);
  for (unsigned char c : abs) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

Status printToPDF(const Context& ctx, const std::string& browser, const std::string& htmlPath,
                  const std::string& pdfPath, const std::string& profileDir) {
  // The run's own limit; the conversion context ending (deadline, cancel, client gone) ends it
  // too, because the run context polls it.
  auto limit = Context::Clock::now() + std::chrono::seconds(kPrintSeconds);
  Context run(std::min(ctx.deadline(), limit), [&ctx] { return ctx.done(); });
  auto tooLong = [&] {
    auto parent = ctx.check();
    return fail(Error("the print engine took too long",
                      parent ? ErrorKind::DeadlineExceeded : parent.error().kind()));
  };
  if (run.done()) return tooLong();

  // Only a PDF written by this run may count as its result.
  if (unlink(pdfPath.c_str()) != 0 && errno != ENOENT) return fail(sysError(errno));

  std::vector<std::string> argv = {
      browser,
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--user-data-dir=" + profileDir,
      "--no-pdf-header-footer",
      "--print-to-pdf-no-header",
      "--print-to-pdf=" + pdfPath,
  };
  // Chromium refuses to start as root without it.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(fileURL(htmlPath));

  // Keep more than the message shows, so trailing white space can't push out the last words.
  auto result = platform::run(
      argv, platform::RunOptions{.mergeStderr = true, .keepTail = 16 * 1024, .context = &run});

  // A PDF finished after the limit is not used: the limit is checked first.
  if (run.done()) return tooLong();
  if (nonEmptyFile(pdfPath)) return {};

  std::string reason, output;
  if (!result) {
    reason = result.error().message();
  } else {
    reason = result->exitStatus != 0 ? fmt("exit status %d", result->exitStatus)
                                     : std::string("no PDF was produced");
    output = trimSpace(result->output);
    if (output.size() > kOutputTail) output.erase(0, output.size() - kOutputTail);
  }
  // Joined, not formatted: the output may hold NUL bytes.
  return fail("the print engine failed: " + reason + " " + output);
}

}  // namespace verdok::convert
