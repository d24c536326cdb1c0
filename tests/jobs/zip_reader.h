// Reading zips back in tests: the standard unzip tool, and a plain walk over the central
// directory for the fields that unzip doesn't show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace verdok::test {

struct CommandOutput {
  int status = -1;  // the exit status
  std::string out;  // standard output and standard error
};

// Runs a shell command line with a UTF-8 locale and collects what it prints.
CommandOutput runCommand(const std::string& command);
std::string shellQuote(const std::string& text);

// "unzip -t": true when every entry tests OK.
bool unzipTests(const std::string& zip);
// "unzip -Z1": the entry names in archive order.
std::vector<std::string> unzipNames(const std::string& zip);
// "unzip -p": one entry's data.
std::string unzipData(const std::string& zip, const std::string& name);

struct CentralEntry {
  std::string name;
  std::uint16_t versionNeeded = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
  std::uint32_t compressedSize = 0, size = 0;
  std::uint16_t commentLength = 0;
};

// The central directory's records, in order; empty when the bytes hold no end record.
std::vector<CentralEntry> centralDirectory(const std::string& zipBytes);
// The archive comment's length from the end record.
int archiveCommentLength(const std::string& zipBytes);

}  // namespace verdok::test
