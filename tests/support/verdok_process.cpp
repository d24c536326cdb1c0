/*
 * Runs the server binary as a child process in a temporary folder of its own and reads its address
 * line. The constructor builds the environment and argument lists and forks, with stdout on a pipe
 * and stderr in a file. When asked, it parses the port and token from the first output line, then
 * closes the pipe. client, stagingLeft, waitExit and stderrText work on that state. The destructor
 * kills the process group unless waitExit has seen the exit, then removes the folder.
 */
#include "support/verdok_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace verdok::test {

namespace fs = std::filesystem;

VerdokProcess::VerdokProcess(ProcessOptions options) {
  root_ = makeTempFolder();
  tmpDir_ = root_ + "/tmp";
  fs::create_directories(tmpDir_);
  outDir_ = root_ + "/out";
  stderrPath_ = root_ + "/stderr.txt";

  std::map<std::string, std::string> env;
  // Starts from the test's own environment, then drops the output folder, serve-only switch and
  // display variables, so the child only gets them through options.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("VERDOK_OUT_DIR");
  env.erase("VERDOK_SERVE_ONLY");
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  // TMPDIR points into the test folder, so stagingLeft sees what the child leaves there.
  env["TMPDIR"] = tmpDir_;
  if (options.setOutDir) env["VERDOK_OUT_DIR"] = outDir_;
  if (options.serveOnly) env["VERDOK_SERVE_ONLY"] = "1";
  for (const auto& [k, v] : options.env) {
    if (v == "\x01unset") {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string cwd = options.cwd.empty() ? root_ : options.cwd;
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  // O_CLOEXEC keeps errFd from reaching the executed program; the child's fd 2 made by dup2 does
  // not carry the flag.
  int errFd = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  // Everything the child needs is made before the fork: it only calls async-signal-safe code.
  std::vector<std::string> args = options.wrapper;
  // With a wrapper, its first entry is the program run and the binary becomes its last argument.
  args.push_back(VERDOK_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(errFd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // A process group of its own lets the destructor kill the child and anything it started with
    // one kill(-pid).
    setpgid(0, 0);
    // Exit codes 120 and 127 let waitExit tell a failed chdir from a failed execve.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    // Closes every inherited descriptor from 3 up, including both pipe ends, errFd and devnull,
    // which are already duplicated where needed.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops the write end, so reading sees end of file once the child closes its stdout.
  close(out[1]);
  close(errFd);

  if (options.waitForAddress) {
    // The address line comes once the server is serving.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    char c;
    // Reads one byte at a time until a newline, end of file or 20 seconds.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    startLine_ = line;
    // E.g. a line ending in ":8080/?t=abc" gives port 8080 and token "abc". Without both marks, or
    // with the token mark before the last colon, the port stays 0 and the token empty.
    auto colon = line.rfind(':');
    auto slash = line.find("/?t=");
    if (colon != std::string::npos && slash != std::string::npos && slash > colon) {
      port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
      token_ = line.substr(slash + 4);
    }
  }
  close(out[0]);
}

VerdokProcess::~VerdokProcess() {
  if (pid_ > 0 && status_ < 0) {
    // Kills the group, then the process itself, and reaps it so no zombie is left.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::unique_ptr<httplib::Client> VerdokProcess::client(bool withToken) const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_read_timeout(120, 0);
  c->set_write_timeout(120, 0);
  if (withToken) c->set_default_headers({{"X-Token", token_}});
  return c;
}

std::vector<std::string> VerdokProcess::stagingLeft() const {
  std::vector<std::string> left;
  for (const auto& name : listFolder(tmpDir_)) {
    // rfind from position 0 works as a prefix test.
    if (name.rfind("verdok-", 0) == 0) left.push_back(name);
  }
  return left;
}

int VerdokProcess::waitExit(double seconds) {
  if (status_ >= 0) return status_;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal maps to 128 plus the signal number. The cached status keeps later calls
      // and the destructor from waiting on the child again.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string VerdokProcess::stderrText() const { return readFile(stderrPath_); }

}  // namespace verdok::test
