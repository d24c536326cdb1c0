// The desktop window.
#pragma once

#include <string>

namespace verdok::host {

// Shows the page at `address` and returns once the user has closed the window. Where no window
// can be shown it opens the address in the default browser and never returns.
void runUI(const std::string& address);

// Where no window can be shown: one line on standard error naming the address, the address
// opened in the default browser, and serving on until the process is killed.
[[noreturn]] void browserFallback(const std::string& address);

}  // namespace verdok::host
