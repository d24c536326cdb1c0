// Starts the real verdok binary in serve-only mode for one test and talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace verdok::test {

struct ProcessOptions {
  // Extra environment; a value of "\x01unset" removes the variable.
  std::map<std::string, std::string> env;
  std::string cwd;            // empty: a fresh folder of the test
  bool setOutDir = true;      // VERDOK_OUT_DIR = <test folder>/out
  bool serveOnly = true;      // VERDOK_SERVE_ONLY=1
  bool waitForAddress = true;
  std::vector<std::string> wrapper;  // a program that runs the binary, with its arguments
};

class VerdokProcess {
 public:
  explicit VerdokProcess(ProcessOptions options = {});
  ~VerdokProcess();
  VerdokProcess(const VerdokProcess&) = delete;
  VerdokProcess& operator=(const VerdokProcess&) = delete;

  const std::string& startLine() const { return startLine_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  const std::string& root() const { return root_; }      // the test's own folder
  const std::string& outDir() const { return outDir_; }  // the default output folder
  const std::string& tmpDir() const { return tmpDir_; }  // the child's TMPDIR

  // A client for the server; `withToken` sends the API token in "X-Token".
  std::unique_ptr<httplib::Client> client(bool withToken = true) const;

  // Entries of the child's temporary folder whose names start with "verdok-".
  std::vector<std::string> stagingLeft() const;

  // Waits for the process to end (up to `seconds`); its exit status, or -1 when it didn't.
  int waitExit(double seconds);
  // Everything the process wrote to standard error so far.
  std::string stderrText() const;
  pid_t pid() const { return pid_; }

 private:
  std::string root_, outDir_, tmpDir_, startLine_, token_, stderrPath_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A gtest fixture with one running server per test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<VerdokProcess>(options()); }
  void TearDown() override { server.reset(); }
  virtual ProcessOptions options() { return {}; }
  std::unique_ptr<httplib::Client> client(bool withToken = true) { return server->client(withToken); }

  std::unique_ptr<VerdokProcess> server;
};

}  // namespace verdok::test
