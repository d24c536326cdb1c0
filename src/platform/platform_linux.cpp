// Linux implementation of the platform services.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"

// Passed to posix_spawn so that each child inherits this process's environment.
extern char** environ;

namespace verdok::platform {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  // An unset variable and an empty one both come back as the empty text.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Status secureRandom(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom can return fewer bytes than requested, so the loop moves forward by what it got
    // until n reaches zero. A call interrupted by a signal is retried.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::wrap("secure random source failed: %w", sysError(errno)));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// XDG_DOCUMENTS_DIR from the user-dirs file, with $HOME expanded; empty when not configured.
std::string documentsDir() {
  std::string home = env("HOME");
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty()) {
    if (home.empty()) return {};
    config = home + "/.config";
  }
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    // Leading blanks are skipped, and lines about other keys are ignored. The first matching line
    // decides the result, even when its value is rejected below.
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // A value such as "$HOME/Docs" becomes the home folder followed by "/Docs". Without HOME, the
    // result is empty.
    if (value.rfind("$HOME", 0) == 0) {
      if (home.empty()) return {};
      value = home + value.substr(5);
    }
    // An empty or relative value is not accepted.
    if (value.empty() || value.front() != '/') return {};
    return value;
  }
  return {};
}

std::string tempDir() {
  std::string dir = env("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> makeTempDir(std::string_view prefix) {
  const std::string pattern = (fs::path(tempDir()) / (std::string(prefix) + "XXXXXX")).string();
  // The pattern is kept unchanged so that an error reports the template rather than a half-filled
  // name.
  std::string path = pattern;  // mkdtemp fills in the X's even when it fails
  if (mkdtemp(path.data()) == nullptr) return fail(pathError("mkdtemp", pattern, errno));
  return path;
}

std::string dataHome() {
  std::string dir = env("XDG_DATA_HOME");
  if (!dir.empty()) return dir;
  std::string home = env("HOME");
  // When HOME is unset, the result is a relative path.
  return home.empty() ? ".local/share" : home + "/.local/share";
}

// Parents are made first, recursively. For "a/b/c", the calls go to "a/b" and then "a", and the
// folders are created on the way back: "a", then "a/b", then "a/b/c".
Status makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return fail(pathError("mkdir", path, ENOENT));
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = fs::path(path).lexically_normal().parent_path().string();
  // Recursion stops at the root, at ".", or when a path is its own parent.
  if (!parent.empty() && parent != path && parent != "/" && parent != ".") {
    if (auto st2 = makeFolders(parent, mode); !st2) return st2;
  }
  // EEXIST is accepted because another process may create the folder between the stat and the
  // mkdir. The stat that follows confirms that the result really is a folder.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", path, errno));
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(pathError("mkdir", path, ENOTDIR));
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // Only the two errors that mean "no RENAME_NOREPLACE support" lead to the fallback.
  if (err != EINVAL && err != ENOSYS) return fail(pathError("rename", to, err));
  // File systems without RENAME_NOREPLACE: link fails when the name is taken.
  if (link(from.c_str(), to.c_str()) != 0) return fail(pathError("rename", to, errno));
  // If the unlink fails, the file is left under both names, and the call still succeeds.
  unlink(from.c_str());
  return {};
}

std::string findExecutable(std::string_view name) {
  // A name with a slash is tested as it stands, for executability only.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
  }
  std::string path = env("PATH");
  size_t start = 0;
  // Using <= means a trailing empty entry is also tried. PATH "/bin:" tests "/bin" and then ".".
  // An unset PATH tests only ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

namespace {

// The pointers point into argv's strings and stay valid only while argv is alive and unchanged.
// The final null ends the vector, as exec requires.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

Error startError(const std::string& program, int err) {
  if (err == ENOENT) return Error(fmt("couldn't start %s: executable file not found", program.c_str()));
  return Error(fmt("couldn't start %s: %s", program.c_str(), std::strerror(err)));
}

// Spawns argv[0] found on PATH in a new process group. `stdoutFd`/`stderrFd` of -1 mean
// /dev/null and inherit respectively.
Result<pid_t> spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                    const std::vector<int>& closeFds) {
  if (argv.empty()) return fail("no program to start");
  std::string path = findExecutable(argv[0]);
  if (path.empty()) return fail(startError(argv[0], ENOENT));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is always /dev/null. When stderrFd is -1, no action is added for descriptor 2,
  // so the child inherits it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  for (int fd : closeFds) posix_spawn_file_actions_addclose(&actions, fd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SIGPIPE is reset to its default in the child, because a signal ignored by this process would
  // otherwise stay ignored after exec.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of 0 gives the child a group of its own, whose id is the child's pid. run's
  // kill(-pid) relies on this.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  auto args = argvPointers(argv);
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(startError(argv[0], rc));
  return pid;
}

// A child killed by SIGKILL (9) gives 128 + 9 = 137. A status that is neither an exit nor a signal
// gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Status startDetached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1, -1, {});
  if (!pid) return fail(pid.error());
  // The detached thread waits for the child so that it doesn't stay a zombie, retrying if a signal
  // interrupts the wait.
  std::thread([p = *pid] {
    int status;
    while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options) {
  int fds[2];
  // Because of O_CLOEXEC, the child gets only the write end, through dup2. The write end is closed
  // here right after the spawn, so a read sees end of file once the child's writers are gone.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(sysError(errno));
  auto pid = spawn(argv, fds[1], options.mergeStderr ? fds[1] : -1, {});
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return fail(pid.error());
  }

  RunResult result;
  bool eof = false;
  char buf[65536];
  while (!eof) {
    if (options.context && options.context->done()) {
      result.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The 100 ms timeout means the context is checked about ten times a second even when no output
    // arrives.
    int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        if (options.keepTail && result.output.size() > 2 * options.keepTail)
          result.output.erase(0, result.output.size() - options.keepTail);
      } else if (n == 0 || errno != EINTR) {
        eof = true;
      }
    }
    // A child that has ended may leave helpers behind that hold the pipe open; stop waiting
    // for them once it has gone and nothing more is readable.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so its pid stays reserved for the kill that follows.
    if (!eof && ready == 0 && waitid(P_PID, *pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == *pid) {
      break;
    }
  }
  // Whatever is left of the process group goes with it; the leader is not reaped yet, so its
  // group id can't have been reused.
  kill(-*pid, SIGKILL);
  close(fds[0]);
  int status = 0;
  // The leader is reaped here, after the kill, retrying if a signal interrupts the wait.
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = decodeStatus(status);
  if (options.keepTail && result.output.size() > options.keepTail)
    result.output.erase(0, result.output.size() - options.keepTail);
  return result;
}

namespace {

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If the path can't be made absolute, it is returned unchanged.
  if (ec) return path;
  return abs.lexically_normal().string();
}

// Each byte other than letters, digits and "/-._~" is percent-encoded; a space, for example,
// becomes %20.
std::string fileUrl(const std::string& absPath) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absPath) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string parentOf(const std::string& absPath) {
  fs::path p(absPath);
  // A path ending in a slash has an empty file name, so it goes up two levels: "/a/b/" gives "/a".
  if (p.has_filename()) return p.parent_path().string();
  return p.parent_path().parent_path().string();
}

}  // namespace

Status openFolder(const std::string& path) {
  std::string target = absolutePath(path);
  struct stat st;
  // Anything that exists and is not a folder is replaced by the folder that holds it. A path that
  // doesn't exist is passed on as it is.
  if (stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) target = parentOf(target);
  return startDetached({"xdg-open", target});
}

Status showItem(const std::string& path) {
  std::string target = absolutePath(path);
  // Without gdbus, the containing folder is opened instead.
  if (findExecutable("gdbus").empty()) return openFolder(parentOf(target));
  // The file manager may take its time to answer; the caller doesn't wait for it.
  std::thread([target] {
    // The ten-second deadline makes run kill the call's process group if the file manager doesn't
    // answer in time.
    Context ctx(Context::Clock::now() + std::chrono::seconds(10));
    auto r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                  "org.freedesktop.FileManager1.ShowItems", "['" + fileUrl(target) + "']", ""},
                 RunOptions{.mergeStderr = true, .keepTail = 4096, .context = &ctx});
    // A failed start, a non-zero exit or a timeout falls back to opening the folder, and that
    // fallback's own error is ignored.
    if (!r || r->exitStatus != 0 || r->timedOut) (void)openFolder(parentOf(target));
  }).detach();
  return {};
}

Result<std::string> chooseFolder() {
  const std::string title = "Choose where Verdok saves files";
  std::vector<std::string> argv;
  // zenity is tried before kdialog.
  if (!findExecutable("zenity").empty()) {
    argv = {"zenity", "--file-selection", "--directory", "--title=" + title};
  } else if (!findExecutable("kdialog").empty()) {
    argv = {"kdialog", "--title", title, "--getexistingdirectory"};
  } else {
    argv = {"zenity"};  // reports zenity as the program that wasn't found
  }
  auto r = run(argv);
  if (!r) return fail(r.error());
  // Both dialogs end with status 1 when the user cancels.
  if (r->exitStatus == 1) return std::string();
  if (r->exitStatus != 0) return fail(fmt("exit status %d", r->exitStatus));
  std::string out = r->output;
  const char* ws = " \t\r\n\v\f";
  // The dialog's output is trimmed of surrounding whitespace, including the trailing newline.
  // Output that is all whitespace counts as a cancel.
  auto b = out.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  auto e = out.find_last_not_of(ws);
  return out.substr(b, e - b + 1);
}

// A failure to start the opener is ignored.
void openInBrowser(const std::string& url) { (void)startDetached({"xdg-open", url}); }

}  // namespace verdok::platform
