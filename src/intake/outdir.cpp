/*
 * Keeps the default output folder in one function-local static string, set once at start-up and
 * then only read.
 */
#include "intake/outdir.h"

namespace verdok::intake {

namespace {
std::string& folder() {
  static std::string dir;
  return dir;
}
}  // namespace

void setDefaultOutputFolder(std::string dir) { folder() = std::move(dir); }
const std::string& defaultOutputFolder() { return folder(); }

}  // namespace verdok::intake
