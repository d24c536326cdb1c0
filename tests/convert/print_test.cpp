// Finding the print engine and running it, with small shell scripts standing in for the browser
// where a real one can't be made to fail on purpose.
#include "convert/print.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace verdok::convert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets PATH for one test and puts the old value back afterwards.
class ScopedPath {
 public:
  // Remembers whether PATH existed at all, not just its text, so the destructor can tell an unset
  // PATH from an empty one.
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    // An absent PATH is unset again rather than set to an empty string, because an empty PATH is a
    // different value for any later lookup.
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The cases show that a browser's name outranks its folder's order on PATH. A file that isn't
// executable is skipped, and so is a folder named like a browser. When several names sit in one
// folder, google-chrome is chosen over chromium.
TEST(FindBrowser, TakesTheFirstKnownNameOnPath) {
  std::string root = test::makeTempFolder();
  const std::string script = "#!/bin/sh\n";
  test::writeFile(root + "/a/chromium", script, true);
  test::writeFile(root + "/a/google-chrome", script, true);
  // Without the executable flag this file must be passed over, so in /a the choice comes down to
  // chromium and google-chrome.
  test::writeFile(root + "/a/microsoft-edge", script);  // not executable
  test::writeFile(root + "/b/microsoft-edge-stable", script, true);
  fs::create_directories(root + "/c/google-chrome");  // a folder, not a program
  test::writeFile(root + "/c/chromium-browser", script, true);
  fs::create_directories(root + "/empty");

  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {root + "/empty", ""},
      {root + "/a", root + "/a/google-chrome"},
      // The name's rank wins over the folder's place on PATH.
      {root + "/a:" + root + "/b", root + "/b/microsoft-edge-stable"},
      {root + "/c", root + "/c/chromium-browser"},
  };
  for (const auto& c : cases) {
    ScopedPath path(c.path);
    EXPECT_EQ(findBrowser(), c.want) << c.path;
    // requireBrowser gives the same path as findBrowser, or, when nothing is found, an error whose
    // message is meant to be shown to the user as it stands.
    auto required = requireBrowser();
    if (c.want.empty()) {
      ASSERT_FALSE(required) << c.path;
      EXPECT_EQ(required.error().message(),
                "Text to PDF uses Microsoft Edge, Google Chrome or Chromium, which wasn't found "
                "on this computer. Install one of them and try again");
    } else {
      EXPECT_EQ(required.value_or(""), c.want) << c.path;
    }
  }
  fs::remove_all(root);
}

// Letters, digits and the kept punctuation pass through unchanged. Every other byte becomes %XX
// with uppercase hex, one escape per byte, so the two bytes C3 A9 of é become %C3%A9 and a space
// becomes %20.
TEST(FileURL, EscapesEveryOtherByte) {
  struct Case {
    std::string path, url;
  };
  const Case cases[] = {
      {"/tmp/verdok-x/t0.html", "file:///tmp/verdok-x/t0.html"},
      {"/tmp/a b/t0.html", "file:///tmp/a%20b/t0.html"},
      {"/k/-_.~$&+,:;=@", "file:///k/-_.~$&+,:;=@"},
      {"/k/#?%\"'<>()!*", "file:///k/%23%3F%25%22%27%3C%3E%28%29%21%2A"},
      {"/k/\xC3\xA9\xD7\xA9", "file:///k/%C3%A9%D7%A9"},
      {"/k/a\\b", "file:///k/a%5Cb"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.url) << c.path;
  EXPECT_EQ(fileURL("t0.html"), "file://" + fs::current_path().string() + "/t0.html");
}

// A folder with a page to print and a stand-in browser script written per test.
class PrintStub : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, so the page, the PDF, the profile and the stub script
  // never collide across tests.
  void SetUp() override {
    dir_ = test::makeTempFolder("verdok-print-");
    html_ = dir_ + "/t0.html";
    pdf_ = dir_ + "/t0.pdf";
    test::writeFile(html_, "<p>x</p>");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the script with a preamble that sets $dir (the test folder) and $out (the PDF path
  // from the arguments), and returns its path.
  std::string stub(const std::string& body) {
    // $out is filled from the --print-to-pdf= argument, so each body can write the PDF exactly
    // where printToPDF will look for it.
    std::string script = "#!/bin/sh\ndir='" + dir_ + "'\n";
    script += "for a in \"$@\"; do\n";
    script += "  case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; esac\n";
    script += "done\n";
    // Every call writes to the same path, so a later stub replaces the earlier one; the case loop
    // below depends on this.
    std::string path = dir_ + "/browser";
    test::writeFile(path, script + body, true);
    return path;
  }

  Status print(const std::string& browser, const Context& ctx) {
    return printToPDF(ctx, browser, html_, pdf_, dir_ + "/profile");
  }

  std::string dir_, html_, pdf_;
};

// The stub prints each argument on its own line into $dir/args. It also writes a minimal PDF so
// the run counts as a success and the argument list can be checked.
TEST_F(PrintStub, PassesTheEngineItsArguments) {
  Context ctx(Context::Clock::now() + 30s);
  std::string browser = stub("printf '%s\\n' \"$@\" > \"$dir/args\"\necho '%PDF-1.4' > \"$out\"\n");
  ASSERT_TRUE(print(browser, ctx));
  std::vector<std::string> args = {
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--user-data-dir=" + dir_ + "/profile",
      "--no-pdf-header-footer",
      "--print-to-pdf-no-header",
      "--print-to-pdf=" + pdf_,
  };
  // --no-sandbox is expected only when the test runs as root (effective uid 0).
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + dir_ + "/t0.html");
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(test::readFile(dir_ + "/args"), want);
}

// Success depends only on a non-empty PDF written during this run, never on the exit status. On
// failure the message gives the exit status if it was non-zero, followed by the engine's output
// with surrounding blank space stripped.
TEST_F(PrintStub, JudgesTheRunByThePDF) {
  // The 300-character tail is marked at both ends, so losing even one byte at either end shows up
  // in the expected message.
  std::string tail(300, 'x');
  tail.front() = '<';
  tail.back() = '>';
  struct Case {
    const char* name;
    std::string body;
    bool stalePDF;      // a PDF is at the output path before the run
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"PDF and status 0", "echo '%PDF-1.4' > \"$out\"\n", false, ""},
      {"PDF and status 1", "echo '%PDF-1.4' > \"$out\"\nexit 1\n", false, ""},
      {"no PDF and no output", "exit 0\n", false, "the print engine failed: no PDF was produced "},
      {"empty PDF", ": > \"$out\"\necho '  some words \n'\n", false,
       "the print engine failed: no PDF was produced some words"},
      {"an earlier PDF doesn't count", "exit 0\n", true,
       "the print engine failed: no PDF was produced "},
      {"long output cut to its tail",
       "i=0; while [ $i -lt 50 ]; do echo \"line $i of noise\"; i=$((i+1)); done\n"
       "printf '%s\\n\\n   \\n' '" +
           tail + "' >&2\nexit 3\n",
       false, "the print engine failed: exit status 3 " + tail},
  };
  // The PDF is removed before each case, so only the case's own run, or its deliberate stale file,
  // can leave one at the output path.
  for (const auto& c : cases) {
    fs::remove(pdf_);
    // A PDF from before the run must not be mistaken for new output; with the body only exiting,
    // the expected result is still "no PDF was produced".
    if (c.stalePDF) test::writeFile(pdf_, "%PDF-1.4 old");
    Context ctx(Context::Clock::now() + 30s);
    auto st = print(stub(c.body), ctx);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// A missing executable fails when the process is launched, before any PDF check, and the message
// names the full path.
TEST_F(PrintStub, EngineThatCantStart) {
  Context ctx(Context::Clock::now() + 30s);
  auto missing = print(dir_ + "/no-such-browser", ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the print engine failed: couldn't start " + dir_ +
                                           "/no-such-browser: executable file not found ");
}

// True while the process runs; a zombie has stopped running.
bool running(pid_t pid) {
  // A missing or unreadable stat file means the process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The state letter comes two characters after the last ')', because the command name in
  // parentheses may itself contain spaces or ')'. A zombie ('Z') counts as not running.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

pid_t readPid(const std::string& path) {
  std::string text = test::readFile(path);
  // An empty file gives 0, which the caller's ASSERT_GT rejects. stol stops at the trailing
  // newline.
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Because the engine writes its PDF at once and then hangs, the failure can only come from the
// context and not from a missing PDF. exec keeps the shell's pid, so the pid in $dir/engine is the
// process that printToPDF started.
TEST_F(PrintStub, EngineOutlivingItsContextIsKilled) {
  // The engine writes its PDF at once and then hangs, with a helper process of its own.
  std::string browser = stub(
      "echo '%PDF-1.4' > \"$out\"\n"
      "sleep 60 &\necho $! > \"$dir/helper\"\n"
      "echo $$ > \"$dir/engine\"\n"
      "exec sleep 60\n");

  enum class End { Deadline, Cancel, AlreadyOver };
  struct Case {
    const char* name;
    End end;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"deadline passes", End::Deadline, ErrorKind::DeadlineExceeded},
      {"cancelled", End::Cancel, ErrorKind::Canceled},
      {"over before the start", End::AlreadyOver, ErrorKind::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    // Stale pid files from the previous case are removed, so a case that never starts the engine
    // can't read old pids.
    fs::remove(dir_ + "/engine");
    fs::remove(dir_ + "/helper");
    auto start = Context::Clock::now();
    // AlreadyOver sets the deadline 1s in the past, and Deadline sets it 1s ahead. Cancel allows
    // 30s but is cancelled after 1s, so both live cases end at about one second.
    Context ctx(c.end == End::AlreadyOver ? start - 1s
                : c.end == End::Deadline  ? start + 1s
                                          : start + 30s);
    std::thread canceller;
    if (c.end == End::Cancel) {
      // The thread holds ctx by reference and is joined before the loop iteration ends, so ctx
      // outlives it.
      canceller = std::thread([&ctx] {
        std::this_thread::sleep_for(1s);
        ctx.cancel();
      });
    }
    auto st = print(browser, ctx);
    auto took = Context::Clock::now() - start;
    if (canceller.joinable()) canceller.join();

    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "the print engine took too long") << c.name;
    EXPECT_EQ(st.error().kind(), c.kind) << c.name;
    // Far under the stub's 60s sleep, showing the engine was killed instead of waited for.
    EXPECT_LT(took, 5s) << c.name;
    if (c.end == End::AlreadyOver) {
      // When the deadline has already passed, no process may be started, so the stub never writes
      // its pid.
      EXPECT_FALSE(fs::exists(dir_ + "/engine")) << "started anyway";
      continue;
    }
    pid_t engine = readPid(dir_ + "/engine"), helper = readPid(dir_ + "/helper");
    ASSERT_GT(engine, 0) << c.name;
    ASSERT_GT(helper, 0) << c.name;
    // The engine itself has been reaped, not left as a zombie of this process.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(engine))) << c.name;
    // The helper was sent SIGKILL with the group; give it a moment to be scheduled and die.
    auto until = Context::Clock::now() + 2s;
    while (running(helper) && Context::Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(helper)) << c.name;
    // Any helper that survived is killed here, so a failed check doesn't leave a 60s sleep running
    // after the test.
    if (running(helper)) kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace verdok::convert
