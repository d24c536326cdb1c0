/*
 * File helpers for tests: reading and writing whole files, making a fresh temporary folder that
 * TempFolder removes again, listing a folder, polling for a file to appear, and percent-encoding
 * query values.
 */
#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace verdok::test {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  // Binary mode returns bytes unchanged; a file that can't be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data, bool executable) {
  // Missing parent folders are created first, so tests can write into nested paths.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  if (executable) chmod(path.c_str(), 0755);
}

std::string makeTempFolder(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
  // which is why the string's own buffer is passed.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing folder give an empty list instead of throwing.
  // Directory order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string waitForFile(const std::string& path, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) {
      // A file that has only just appeared may still be being filled, so the read waits briefly
      // first. When the deadline passes first, the result is empty.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer finish
      return readFile(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace verdok::test

namespace verdok::test {
std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 positive for isalnum and the shifts; e.g. a space, 0x20,
  // becomes %20.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace verdok::test

namespace verdok::test {
TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps a failing removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}
}  // namespace verdok::test
