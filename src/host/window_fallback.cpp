// Until the desktop window exists, the page opens in the default browser.
#include <unistd.h>

#include <cstdio>

#include "host/window.h"
#include "platform/platform.h"

namespace verdok::host {

void runUI(const std::string& address) {
  std::fprintf(stderr, "Verdok is running. Open %s in your browser.\n", address.c_str());
  std::fflush(stderr);
  platform::openInBrowser(address);
  for (;;) pause();
}

}  // namespace verdok::host
