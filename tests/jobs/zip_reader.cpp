/*
 * Reads zip archives back in two ways: by running the unzip tool through a shell and capturing its
 * combined output and exit status, and by parsing the archive bytes directly. The byte path finds
 * the end-of-central-directory record by its signature, then walks the central directory records
 * it points to, decoding little-endian fields with two small helpers. Shell arguments are
 * single-quoted so that names with spaces, quotes or non-ASCII bytes reach unzip unchanged.
 */
#include "jobs/zip_reader.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace verdok::test {

namespace {

// Little-endian 16-bit read with no bounds check; each byte goes through unsigned char so values
// above 0x7F don't sign-extend. Bytes 0x34 0x12 give 0x1234.
std::uint16_t u16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
// Low half first, as zip stores it.
std::uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16;
}

// Searches from the back and accepts a hit only when the record's 22 fixed bytes fit, so the reads
// at offsets 10, 16 and 20 stay inside the buffer.
size_t endRecord(const std::string& b) {
  auto at = b.rfind(std::string("PK\x05\x06", 4));
  return at == std::string::npos || at + 22 > b.size() ? std::string::npos : at;
}

}  // namespace

CommandOutput runCommand(const std::string& command) {
  CommandOutput result;
  // 2>&1 merges standard error into the captured text; if popen fails, status stays -1 and out
  // stays empty.
  FILE* p = popen(("LC_ALL=C.UTF-8 " + command + " 2>&1").c_str(), "r");
  if (!p) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  int status = pclose(p);
  // A process ended by a signal reports -1 rather than an exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  // Each single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool unzipTests(const std::string& zip) {
  return runCommand("unzip -t " + shellQuote(zip)).status == 0;
}

std::vector<std::string> unzipNames(const std::string& zip) {
  std::vector<std::string> names;
  std::istringstream in(runCommand("unzip -Z1 " + shellQuote(zip)).out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

std::string unzipData(const std::string& zip, const std::string& name) {
  // The entry's bytes come back as printed, with anything unzip writes to standard error mixed in.
  return runCommand("unzip -p " + shellQuote(zip) + " " + shellQuote(name)).out;
}

std::vector<CentralEntry> centralDirectory(const std::string& b) {
  std::vector<CentralEntry> entries;
  size_t end = endRecord(b);
  if (end == std::string::npos) return entries;
  // Offset 16 of the end record holds where the central directory starts; offset 10 holds the
  // entry count.
  size_t at = u32(b, end + 16);
  // Stops early when a 46-byte fixed header would run past the buffer or the central header
  // signature is absent.
  for (int count = u16(b, end + 10); count > 0 && at + 46 <= b.size() && u32(b, at) == 0x02014b50;
       --count) {
    CentralEntry e;
    e.versionNeeded = u16(b, at + 6);
    e.flags = u16(b, at + 8);
    e.method = u16(b, at + 10);
    e.dosTime = u16(b, at + 12);
    e.dosDate = u16(b, at + 14);
    e.compressedSize = u32(b, at + 20);
    e.size = u32(b, at + 24);
    size_t nameLength = u16(b, at + 28), extraLength = u16(b, at + 30);
    e.commentLength = u16(b, at + 32);
    e.name = b.substr(at + 46, nameLength);
    entries.push_back(e);
    // A record with a 10-byte name, no extra field and no comment advances at by 56.
    at += 46 + nameLength + extraLength + e.commentLength;
  }
  return entries;
}

int archiveCommentLength(const std::string& b) {
  size_t end = endRecord(b);
  // Offset 20 holds the comment length; -1 means no end record was found.
  return end == std::string::npos ? -1 : u16(b, end + 20);
}

}  // namespace verdok::test
