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
