// Start-up of the real binary: the environment it reads, the folder it makes, how it fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/files.h"
#include "support/verdok_process.h"

namespace verdok::test {
namespace {

namespace fs = std::filesystem;

// Fetches /api/info and cuts the outDir value out of the JSON text by search, not by parsing. 10
// is the length of the "outDir":" prefix, so start lands on the value's first character, and the
// value ends at the next quote. Gives "<no reply>" when the request fails, so the failed
// comparison shows it.
std::string infoOutDir(const VerdokProcess& p) {
  auto r = p.client()->Get("/api/info");
  if (!r) return "<no reply>";
  auto j = r->body;
  auto start = j.find("\"outDir\":\"") + 10;
  return j.substr(start, j.find('"', start) - start);
}

// Each of "1", "0" and "false" must turn serve-only mode on, so a value that reads as false still
// counts. The start line must be a loopback address with a 32-digit hexadecimal token.
TEST(Startup, ServeOnlyIsSelectedByAnyNonEmptyValue) {
  for (const char* value : {"1", "0", "false"}) {
    ProcessOptions o;
    o.serveOnly = false;
    o.env["VERDOK_SERVE_ONLY"] = value;
    VerdokProcess p(o);
    EXPECT_TRUE(std::regex_match(p.startLine(), std::regex(R"(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{32})")))
        << value << ": " << p.startLine();
    // The address is printed once serving has begun: a client can connect at once.
    auto r = p.client()->Get("/api/info");
    ASSERT_TRUE(r) << value;
    EXPECT_EQ(r->status, 200);
  }
}

// Each case's environment must give the folder that /api/info reports, and that folder must exist
// on disk afterwards. The user-dirs case expects $HOME in user-dirs.dirs to be replaced by the
// given home, with Verdok appended.
TEST(Startup, DefaultOutputFolderComesFromTheEnvironment) {
  std::string home = makeTempFolder();
  std::string xdgConfig = makeTempFolder();
  writeFile(xdgConfig + "/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;  // relative wants are under the working folder
  } cases[] = {
      {"HOME only", {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/none"}}, home + "/Documents/Verdok"},
      {"user-dirs", {{"HOME", home}, {"XDG_CONFIG_HOME", xdgConfig}}, home + "/Dokumente/Verdok"},
      {"no HOME", {{"HOME", "\x01unset"}, {"XDG_CONFIG_HOME", "\x01unset"}}, "Documents/Verdok"},
      {"relative VERDOK_OUT_DIR", {{"VERDOK_OUT_DIR", "results/./x"}}, "results/./x"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.setOutDir = false;
    o.env = c.env;
    VerdokProcess p(o);
    EXPECT_EQ(infoOutDir(p), c.want) << c.name;
    // A relative want is checked under the process's working folder: "Documents/Verdok" is looked
    // for at p.root() + "/Documents/Verdok". "results/./x" keeps its "." both in the reply and on
    // disk.
    std::string onDisk = c.want[0] == '/' ? c.want : p.root() + "/" + c.want;
    EXPECT_TRUE(fs::is_directory(onDisk)) << c.name << ": " << onDisk;
  }
  fs::remove_all(home);
  fs::remove_all(xdgConfig);
}

// A path below a regular file can never become a folder, yet the server still starts and reports
// the path as given.
TEST(Startup, AnOutputFolderThatCantBeMadeDoesNotStopStartUp) {
  std::string root = makeTempFolder();
  writeFile(root + "/file", "x");
  ProcessOptions o;
  o.setOutDir = false;
  o.env["VERDOK_OUT_DIR"] = root + "/file/Verdok";
  VerdokProcess p(o);
  EXPECT_EQ(infoOutDir(p), root + "/file/Verdok");
  fs::remove_all(root);
}

// Two processes run side by side and must not share a port or a token.
TEST(Startup, TwoCopiesGetTheirOwnPortAndToken) {
  VerdokProcess a, b;
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.token(), b.token());
  EXPECT_EQ(a.client()->Get("/api/info")->status, 200);
  // Each token opens only its own server.
  auto crossed = a.client(false)->Get("/api/info", {{"X-Token", b.token()}});
  EXPECT_EQ(crossed->status, 403);
}

// A stub xdg-open placed first on PATH writes its first argument to STUB_LOG/opened. The test
// waits for that file and expects the start address both in it and on standard error.
TEST(Startup, WithoutADesktopTheAddressGoesToStandardErrorAndServingGoesOn) {
  std::string stubs = makeTempFolder();
  writeFile(stubs + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$STUB_LOG/opened\"\n", true);
  ProcessOptions o;
  o.serveOnly = false;
  o.waitForAddress = false;
  o.env["PATH"] = stubs + ":/usr/bin:/bin";
  o.env["STUB_LOG"] = stubs;
  VerdokProcess p(o);
  std::string opened = waitForFile(stubs + "/opened");
  ASSERT_TRUE(std::regex_match(opened, std::regex(R"(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{32})"))) << opened;
  EXPECT_NE(p.stderrText().find(opened), std::string::npos);
  EXPECT_EQ(p.waitExit(0.5), -1);  // still serving
  fs::remove_all(stubs);
}

}  // namespace
}  // namespace verdok::test
