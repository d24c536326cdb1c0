// Small file helpers for tests.
#pragma once

#include <string>
#include <vector>

namespace verdok::test {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data, bool executable = false);
// A new empty folder under the system's temporary folder.
std::string makeTempFolder(const std::string& prefix = "verdok-test-");
// Names in a folder, sorted.
std::vector<std::string> listFolder(const std::string& dir);
// Polls until the file exists (up to `seconds`); its content, or empty when it never came.
std::string waitForFile(const std::string& path, double seconds = 10);

}  // namespace verdok::test

namespace verdok::test {
// Percent-encodes everything but letters, digits and "-._~" for a query value.
std::string urlEncode(const std::string& text);
}  // namespace verdok::test

namespace verdok::test {
// A temporary folder removed with everything in it when the test lets go of it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "verdok-test-") : path_(makeTempFolder(prefix)) {}
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
}  // namespace verdok::test
