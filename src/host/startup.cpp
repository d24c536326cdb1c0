#include "host/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "api/router.h"
#include "api/server.h"
#include "convert/text.h"
#include "host/window.h"
#include "intake/outdir.h"
#include "platform/platform.h"

namespace verdok::host {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Joins and cleans: one separator between parts, no "." or ".." steps, no trailing separator.
std::string join(const std::string& a, const std::string& b) {
  std::string joined = a.empty() ? b : (std::filesystem::path(a) / b).string();
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// One line on standard error, local date and time first, then exit status 1.
[[noreturn]] void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::exit(1);
}

[[noreturn]] void blockForever() {
  for (;;) pause();
}

}  // namespace

void browserFallback(const std::string& address) {
  std::fprintf(stderr, "Verdok is running. Open %s in your browser.\n", address.c_str());
  std::fflush(stderr);
  platform::openInBrowser(address);
  blockForever();
}

Result<std::string> makeToken() {
  unsigned char bytes[16];
  if (auto st = platform::secureRandom(bytes, sizeof bytes); !st) return fail(st.error());
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

std::string defaultOutDir() {
  if (std::string dir = env("VERDOK_OUT_DIR"); !dir.empty()) return dir;
  std::string documents = platform::documentsDir();
  if (documents.empty()) documents = join(env("HOME"), "Documents");
  return join(documents, "Verdok");
}

int start() {
  // Writes to a connection the client has closed must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);

  // Registries the handlers read without a lock are filled before serving starts.
  convert::fillFontMap();

  // 1. The API token; without the secure random source the program doesn't run at all.
  auto token = makeToken();
  if (!token) {
    std::fprintf(stderr, "verdok: can't make the API token: %s\n", token.error().message().c_str());
    return 2;
  }
  // 2-3. The default output folder, made now if possible; publishing makes it again later.
  intake::setDefaultOutputFolder(defaultOutDir());
  (void)platform::makeFolders(intake::defaultOutputFolder(), 0755);

  // 4-5. The listener on the loopback address at a port the system picks.
  static api::Server server(api::newMux(*token));
  auto address = server.listen("127.0.0.1");
  if (!address) fatal(address.error().message());
  std::string startAddress = "http://" + *address + "/?t=" + *token;

  // 6-8. Serve on a background thread.
  server.serveInBackground();

  // 9. Serve-only: tell whoever started us where to connect, then serve until killed.
  if (!env("VERDOK_SERVE_ONLY").empty()) {
    std::fprintf(stdout, "%s\n", startAddress.c_str());
    std::fflush(stdout);
    blockForever();
  }

  // 10. The window; closing it ends the program at once, cutting off requests still running.
  runUI(startAddress);
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace verdok::host
