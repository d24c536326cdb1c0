// Built without the desktop window: the page opens in the default browser.
#include "host/window.h"

namespace verdok::host {

void runUI(const std::string& address) { browserFallback(address); }

}  // namespace verdok::host
