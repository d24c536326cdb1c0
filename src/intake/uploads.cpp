#include "intake/uploads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "intake/write.h"
#include "pdfops/relax.h"
#include "platform/platform.h"

namespace verdok::intake {

namespace {
constexpr auto kConversionTime = std::chrono::minutes(15);

// Flushes received files to stable storage and closes them on a thread of its own, so that the
// next part is received while the disk catches up. `finish` waits for all of them and returns
// the first failure in the order the files were added.
class Flusher {
 public:
  Flusher() = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() { (void)finish(); }

  void add(int fd, std::string path, std::string name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back({fd, std::move(path), std::move(name)});
    }
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        inline_ = true;  // no thread to be had: `finish` does the work
      }
    }
    wake_.notify_one();
  }

  // Waits for every file added so far; their failures, the first named by its upload name.
  Status finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    drain();  // whatever no thread took
    stopping_ = false;
    return std::exchange(failure_, Status{});
  }

 private:
  struct File {
    int fd;
    std::string path, name;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      File file = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Status st = syncAndClose(file.fd, file.path);
      lock.lock();
      note(file, st);
    }
  }

  // Keeps the first failure, worded like any failure to store a part.
  void note(const File& file, const Status& st) {
    if (!st && failure_) failure_ = fail(Error::wrap("couldn't read " + quote(file.name) + ": %w", st.error()));
  }

  void drain() {
    while (!queue_.empty()) {
      File file = std::move(queue_.front());
      queue_.pop_front();
      note(file, syncAndClose(file.fd, file.path));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<File> queue_;
  bool stopping_ = false;
  bool inline_ = false;
  Status failure_;
  std::thread thread_;
};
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
  Flusher flusher;       // finished files on their way to stable storage
  FileWriter out;        // the file part being written, if any
  std::string current;   // its upload name
  std::string path;      // its staged path
  bool inField = false;  // the part being read is a text field

  auto readError = [&](const Error& cause) {
    return fail(Error::wrap("couldn't read " + quote(current) + ": %w", cause));
  };

  // A file part that has ended joins the lists; a PDF gets its header relaxed first. The flush
  // to stable storage goes on while the next part arrives.
  auto endFile = [&]() -> Status {
    if (!out.open()) return {};
    auto fd = out.release();
    if (!fd) return readError(fd.error());
    if (stagedExtension(current) == ".pdf") {
      if (auto st = pdfops::relaxPDFVersion(path); !st) {
        (void)syncAndClose(*fd, path);
        return st;
      }
    }
    flusher.add(*fd, path, current);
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
  // Every staged file is on stable storage before the files are used.
  if (auto flushed = flusher.finish(); st) st = flushed;
  if (!st) return fail(st.error());
  if (up.paths.empty()) return fail("no files received");
  return up;
}

std::unique_ptr<Context> convCtx(std::function<bool()> clientGone) {
  return std::make_unique<Context>(Context::Clock::now() + kConversionTime, std::move(clientGone));
}

}  // namespace verdok::intake
