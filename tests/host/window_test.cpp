// The desktop window under a real X server (Xvfb) and window manager (openbox).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/platform.h"
#include "support/files.h"
#include "support/verdok_process.h"

namespace verdok::test {
namespace {

namespace fs = std::filesystem;
const std::string kTitle = "Verdok \u2014 PDF Converter";

// Runs a command and returns its standard output.
std::string output(const std::vector<std::string>& argv) {
  // An empty string stands for a failed run, which the polling loops below treat as "not yet".
  auto r = platform::run(argv);
  return r ? r->output : std::string();
}

class WindowTest : public ::testing::Test {
 protected:
  // Skips unless all six tools are found. The display number is 50 + pid % 400, so it runs from
  // :50 to :449; pid 12345 gives :395, which keeps parallel test processes apart. DISPLAY is set
  // in this process so the xdotool calls reach the new server. The server is polled every 50 ms
  // for up to 5 s before the window manager starts.
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "wmctrl", "strace", "import"}) {
      if (platform::findExecutable(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    display = ":" + std::to_string(50 + getpid() % 400);
    xvfb = spawn({"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    setenv("DISPLAY", display.c_str(), 1);
    for (int i = 0; i < 100 && output({"xdotool", "getdisplaygeometry"}).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wm = spawn({"openbox"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The app is reset first so it ends before the window manager and X server it draws on. A pid
  // still at -1 means SetUp skipped before spawning it, so that pid is not signalled.
  void TearDown() override {
    app.reset();
    for (pid_t p : {wm, xvfb}) {
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
    unsetenv("DISPLAY");
  }

  // args is taken by value, so the strings that argv points into stay alive until execvp. The
  // child gets its own process group and exits with 127 when exec fails.
  static pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // The window's id, once it is there.
  std::string waitForWindow() {
    // Polls every 100 ms for up to 30 s. xdotool lists one id per line, and only the first is
    // kept.
    for (int i = 0; i < 300; ++i) {
      std::string id = output({"xdotool", "search", "--name", kTitle});
      if (!id.empty()) return id.substr(0, id.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  // Width and height from the "Geometry: WxH" line of xdotool's output, or {0, 0} when that line
  // is missing.
  std::pair<int, int> sizeOf(const std::string& id) {
    std::smatch m;
    std::string geo = output({"xdotool", "getwindowgeometry", id});
    if (!std::regex_search(geo, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) return {0, 0};
    return {std::stoi(m[1]), std::stoi(m[2])};
  }

  std::string display;
  pid_t xvfb = -1, wm = -1;
  TempFolder home;
  std::unique_ptr<VerdokProcess> app;
};

TEST_F(WindowTest, ShowsThePageInItsOwnWindowAndEndsWhenClosed) {
  ProcessOptions o;
  o.serveOnly = false;
  o.waitForAddress = false;
  o.env["DISPLAY"] = display;
  o.env["XDG_DATA_HOME"] = home / "data";
  std::string trace = home / "requests.txt";
  // strace follows the binary's forks and logs each recvfrom call with up to 4096 bytes of data,
  // so the requests the page sends can be read as the server received them. strace writes \r\n as
  // escaped text, hence the doubled backslashes in the pattern further down.
  o.wrapper = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=recvfrom", "-s", "4096", "-o", trace};
  app = std::make_unique<VerdokProcess>(o);

  std::string id = waitForWindow();
  ASSERT_FALSE(id.empty()) << app->stderrText();
  EXPECT_EQ(sizeOf(id), std::make_pair(1180, 780));
  EXPECT_TRUE(fs::is_directory(home / "data/Verdok/WebView"));

  // The page asks the server for its settings with the token of its start address.
  std::smatch m;
  std::string seen;
  // Allows up to 20 s for the page's info request to appear in the log.
  for (int i = 0; i < 200; ++i) {
    seen = readFile(trace);
    if (seen.find("GET /api/info") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::regex_search(seen, m, std::regex(R"(GET /\?t=([0-9a-f]{32}) )"))) << seen.substr(0, 2000);
  std::string token = m[1];
  EXPECT_TRUE(std::regex_search(seen, std::regex("GET /api/info HTTP/1.1\\\\r\\\\n.*[Xx]-[Tt]oken: " + token)))
      << seen.substr(0, 4000);

  fs::create_directories(fs::path(VERDOK_BINARY).parent_path() / "../tests/artifacts");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  output({"import", "-window", "root",
          (fs::path(VERDOK_BINARY).parent_path() / "../tests/artifacts/window.png").string()});

  // The window can't be made smaller than the page's narrowest layout.
  output({"xdotool", "windowsize", id, "500", "300"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [w, h] = sizeOf(id);
  EXPECT_GE(w, 940);
  EXPECT_GE(h, 640);

  output({"wmctrl", "-c", kTitle});
  EXPECT_EQ(app->waitExit(20), 0);
}

}  // namespace
}  // namespace verdok::test
