// The default output folder: worked out once at start-up, read-only afterwards.
#pragma once

#include <string>

namespace verdok::intake {

// Set once by start-up before the server starts; never changed afterwards.
void setDefaultOutputFolder(std::string dir);
const std::string& defaultOutputFolder();

}  // namespace verdok::intake
