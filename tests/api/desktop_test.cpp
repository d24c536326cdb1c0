// The desktop routes against the real binary, with stand-in desktop programs on PATH that
// record how they were called.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/verdok_process.h"

namespace verdok::test {
namespace {

namespace fs = std::filesystem;

// Written under each program's name. It finds its own name from $0 and writes its arguments
// NUL-separated to a .tmp file. It then moves that file into place, so a poller never reads a
// half-written record. It prints $name.out if present and exits with the number in $name.status,
// or 0 without one. PATH is reset inside the script so that basename, mv and cat resolve although
// the server's PATH holds only the stub folder.
const char* kStub = R"(#!/bin/sh
PATH=/usr/bin:/bin
name=$(basename "$0")
printf '%s\0' "$@" > "$STUB_LOG/$name.args.tmp" && mv "$STUB_LOG/$name.args.tmp" "$STUB_LOG/$name.args"
[ -f "$STUB_LOG/$name.out" ] && cat "$STUB_LOG/$name.out"
exit $(cat "$STUB_LOG/$name.status" 2>/dev/null || echo 0)
)";

// Splits the stub's record at each NUL, since printf ends every argument with one. For example,
// "a\0b c\0" gives {"a", "b c"}. Bytes after the last NUL would be dropped, but the stub never
// writes any.
std::vector<std::string> splitArgs(const std::string& recorded) {
  std::vector<std::string> args;
  size_t start = 0, end;
  while ((end = recorded.find('\0', start)) != std::string::npos) {
    args.push_back(recorded.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class DesktopTest : public ServerTest {
 protected:
  // Creates a fresh temp folder with a log subfolder and one executable stub for each name from
  // programs(). The server's PATH is set to only that bin folder, and STUB_LOG tells the stubs
  // where to write.
  ProcessOptions options() override {
    stubs = makeTempFolder("verdok-stubs-");
    log = stubs + "/log";
    fs::create_directories(log);
    for (const auto& name : programs()) writeFile(stubs + "/bin/" + name, kStub, true);
    ProcessOptions o;
    o.env["PATH"] = stubs + "/bin";
    o.env["STUB_LOG"] = log;
    return o;
  }
  void TearDown() override {
    ServerTest::TearDown();
    // Runs after the base teardown, so the stub folder is removed last.
    fs::remove_all(stubs);
  }
  // Virtual, so that subclasses can decide which desktop programs exist on PATH.
  virtual std::vector<std::string> programs() { return {"xdg-open", "gdbus", "zenity", "kdialog"}; }

  // Calls the route and returns the arguments `program` was started with.
  std::vector<std::string> callAndRecord(const std::string& target, const std::string& program,
                                         std::string* body = nullptr) {
    // Removes the last record first, so that waitForFile waits for this call's arguments and not
    // an earlier call's.
    fs::remove(log + "/" + program + ".args");
    auto r = client()->Get(target);
    EXPECT_TRUE(r);
    if (!r) return {};
    if (body) *body = r->body;
    return splitArgs(waitForFile(log + "/" + program + ".args"));
  }

  std::string stubs, log;
};

TEST_F(DesktopTest, OpenHandsFoldersToTheFileManager) {
  std::string spaced = server->root() + "/My Scans";
  fs::create_directories(spaced);
  writeFile(spaced + "/scan 1.pdf", "%PDF-1.4");
  struct Case {
    std::string target;
    std::string opened;
  } cases[] = {
      {"/api/open", server->outDir()},
      {"/api/open?path=" + urlEncode(spaced), spaced},
      // A file is never handed to an opener: its folder opens instead.
      {"/api/open?path=" + urlEncode(spaced + "/scan 1.pdf"), spaced},
      // Only "1" selects; anything else opens the path itself.
      {"/api/open?select=true&path=" + urlEncode(spaced), spaced},
      {"/api/open?select=01&path=" + urlEncode(spaced), spaced},
      {"/api/open?select=yes&path=" + urlEncode(spaced), spaced},
      // An argument that looks like an option reaches the opener as a path.
      {"/api/open?path=--help", server->root() + "/--help"},
  };
  for (const auto& c : cases) {
    std::string body;
    auto args = callAndRecord(c.target, "xdg-open", &body);
    EXPECT_EQ(body, "{\"ok\":true}\n") << c.target;
    EXPECT_EQ(args, std::vector<std::string>{c.opened}) << c.target;
  }
}

TEST_F(DesktopTest, SelectShowsTheItemThroughTheFileManagerInterface) {
  std::string file = server->root() + "/a b&c.pdf";
  writeFile(file, "%PDF-1.4");
  struct Case {
    std::string target, url;
  } cases[] = {
      {"/api/open?select=1&path=" + urlEncode(file),
       "['file://" + server->root() + "/a%20b%26c.pdf']"},
      {"/api/open?select=1", "['file://" + server->outDir() + "']"},
  };
  for (const auto& c : cases) {
    std::string body;
    auto args = callAndRecord(c.target, "gdbus", &body);
    EXPECT_EQ(body, "{\"ok\":true}\n");
    // The ShowItems call is checked only at positions 7 and 8. The URI in argument 8 is
    // percent-encoded, so a space becomes %20 and & becomes %26. Without a path, the output folder
    // is shown.
    ASSERT_EQ(args.size(), 10u) << c.target;
    EXPECT_EQ(args[7], "org.freedesktop.FileManager1.ShowItems");
    EXPECT_EQ(args[8], c.url);
  }
}

TEST_F(DesktopTest, SelectFallsBackToTheContainingFolder) {
  // Makes the gdbus stub exit with 1, so the route must fall back to opening the file's containing
  // folder with xdg-open.
  writeFile(log + "/gdbus.status", "1");
  std::string file = server->root() + "/report.pdf";
  writeFile(file, "%PDF-1.4");
  auto args = callAndRecord("/api/open?select=1&path=" + urlEncode(file), "xdg-open");
  EXPECT_EQ(args, std::vector<std::string>{server->root()});
}

TEST_F(DesktopTest, ChooseFolderReadsTheDialogsAnswer) {
  struct Case {
    std::string out, status, body;
  } cases[] = {
      {"/home/me/Dokumente/Ärger & Co\n", "0", "{\"dir\":\"/home/me/Dokumente/Ärger \\u0026 Co\"}\n"},
      {"  /spaced/ends \t\r\n", "0", "{\"dir\":\"/spaced/ends\"}\n"},
      {"", "1", "{\"dir\":\"\"}\n"},
      {"", "5", "{\"error\":\"exit status 5\"}\n"},
  };
  for (const auto& c : cases) {
    // Both files are rewritten for every case, so one case's answer or status cannot leak into the
    // next.
    writeFile(log + "/zenity.out", c.out);
    writeFile(log + "/zenity.status", c.status);
    std::string body;
    auto args = callAndRecord("/api/choose-folder", "zenity", &body);
    EXPECT_EQ(body, c.body) << c.out;
    EXPECT_EQ(args, (std::vector<std::string>{"--file-selection", "--directory",
                                              "--title=Choose where Verdok saves files"}));
  }
}

class KdialogOnlyTest : public DesktopTest {
  // With only kdialog present, the folder chooser has to pass over zenity.
  std::vector<std::string> programs() override { return {"kdialog"}; }
};

TEST_F(KdialogOnlyTest, ChooseFolderFallsBackToKdialog) {
  writeFile(log + "/kdialog.out", "/picked\n");
  std::string body;
  auto args = callAndRecord("/api/choose-folder", "kdialog", &body);
  EXPECT_EQ(body, "{\"dir\":\"/picked\"}\n");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "--getexistingdirectory");
}

class NoDesktopProgramsTest : public DesktopTest {
  // An empty bin folder on PATH, so every desktop program is missing.
  std::vector<std::string> programs() override { return {}; }
};

// Each route answers 400 and names the program it tried first.
TEST_F(NoDesktopProgramsTest, MissingProgramsAreNamedInTheError) {
  auto chooser = client()->Get("/api/choose-folder");
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->status, 400);
  EXPECT_EQ(chooser->body, "{\"error\":\"couldn't start zenity: executable file not found\"}\n");
  auto opener = client()->Get("/api/open");
  ASSERT_TRUE(opener);
  EXPECT_EQ(opener->status, 400);
  EXPECT_EQ(opener->body, "{\"error\":\"couldn't start xdg-open: executable file not found\"}\n");
}

}  // namespace
}  // namespace verdok::test
