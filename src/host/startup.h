// Start-up: turns the executable into a running local service.
#pragma once

#include <string>

#include "base/error.h"

namespace verdok::host {

// 32 lower-case hexadecimal characters from 16 bytes of the secure random source.
Result<std::string> makeToken();

// The default output folder: VERDOK_OUT_DIR as set, else <Documents>/Verdok.
std::string defaultOutDir();

// Runs the program; returns the process's exit status.
int start();

}  // namespace verdok::host
