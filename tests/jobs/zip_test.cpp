// Zip bundles, built directly and read back with unzip and by their central directory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "jobs/zip.h"
#include "jobs/zip_reader.h"
#include "support/files.h"

namespace verdok::jobs {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Text that deflates well, so that the compression level shows in the compressed size.
std::string wordyText(int words) {
  std::string text;
  unsigned seed = 7;
  for (int i = 0; i < words; ++i) {
    // Fixed seed and unsigned wraparound make the text identical on every run; drawing from 3000
    // word numbers gives the repetition deflate exploits, and every 17th word ends a line.
    seed = seed * 1103515245 + 12345;
    text += "word" + std::to_string((seed >> 8) % 3000) + (i % 17 == 0 ? "\n" : " ");
  }
  return text;
}

size_t rawDeflateSize(const std::string& data, int level) {
  z_stream z{};
  // Window bits of -15 select raw deflate with no zlib header or checksum, the form a zip entry's
  // data takes.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so one Z_FINISH call completes the stream; total_out is then the
  // compressed size.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

std::time_t fromDos(std::uint16_t date, std::uint16_t time) {
  std::tm t{};
  // DOS dates count years from 1980 and tm_year from 1900, so a stored year of 44 becomes 124;
  // months are 1-based in DOS and 0-based in tm.
  t.tm_year = (date >> 9) + 80;
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  // Seconds are stored halved, so stamps have two-second resolution.
  t.tm_sec = (time & 31) * 2;
  // -1 leaves daylight saving to mktime, which reads the fields as local time.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(BuildZip, HoldsEveryFileInOrderUnderItsDisplayName) {
  TempFolder dir;
  // Large enough that levels 5 and 6 give different compressed sizes, which the check at the end
  // requires.
  std::string big = wordyText(60000);
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"Report - page 1.png", "\x89PNG first page"},
      {"Report - page 2.png", big},
      {"\xC3\x9Cn\xC3\xAF c\xC3\xB8"
       "d\xC3\xA9 (2).txt",
       "third"},
  };
  std::vector<jobFile> files;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Stored files get neutral names, so only the display names can account for the names found in
    // the archive.
    std::string tmp = dir / ("0000" + std::to_string(i) + ".bin");
    test::writeFile(tmp, inputs[i].second);
    files.push_back({tmp, inputs[i].first});
  }
  std::string zip = dir / "bundle.zip";
  test::writeFile(zip, std::string(1 << 20, 'x'));  // a stale file is truncated, not appended to

  // The stamps must fall between these two readings.
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(buildZip(zip, files).has_value());
  std::time_t after = std::time(nullptr);

  EXPECT_TRUE(test::unzipTests(zip)) << test::runCommand("unzip -t " + test::shellQuote(zip)).out;
  std::vector<std::string> names;
  for (const auto& [name, data] : inputs) {
    names.push_back(name);
    EXPECT_EQ(test::unzipData(zip, name), data) << name;
  }
  EXPECT_EQ(test::unzipNames(zip), names);

  std::string bytes = test::readFile(zip);
  auto entries = test::centralDirectory(bytes);
  ASSERT_EQ(entries.size(), inputs.size());
  EXPECT_EQ(test::archiveCommentLength(bytes), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.versionNeeded, 20);
    // Bit 3: the sizes and CRC follow the data instead of sitting in the local header.
    EXPECT_TRUE(e.flags & 0x0008) << "sizes follow the data";
    // Bit 11 marks UTF-8 names; only the third display name has non-ASCII bytes.
    EXPECT_EQ(bool(e.flags & 0x0800), i == 2) << "UTF-8 flag only where the name needs it";
    EXPECT_EQ(e.commentLength, 0);
    EXPECT_EQ(e.size, inputs[i].second.size());
    std::time_t stamped = fromDos(e.dosDate, e.dosTime);
    // Minus two allows for the two-second truncation of DOS time.
    EXPECT_GE(stamped, before - 2);
    EXPECT_LE(stamped, after);
  }
  // Matching a raw level-5 deflate pins the level used for entry data.
  EXPECT_EQ(entries[1].compressedSize, rawDeflateSize(big, 5));
  EXPECT_NE(rawDeflateSize(big, 5), rawDeflateSize(big, 6))
      << "the fixture must tell the levels apart";
}

TEST(BuildZip, AFailureLeavesNoArchive) {
  struct Case {
    const char* what;
    // Each case gets fresh files in a fresh folder.
    std::function<void(const TempFolder&)> spoil;  // applied to the second of three files
    std::string zipName;
    std::function<std::string(const TempFolder&)> error;
  } cases[] = {
      {"second file vanished", [](const TempFolder& d) { fs::remove(d / "00001.png"); },
       "bundle.zip",
       [](const TempFolder& d) {
         return "open " + (d / "00001.png") + ": No such file or directory";
       }},
      {"second file emptied", [](const TempFolder& d) { test::writeFile(d / "00001.png", ""); },
       "bundle.zip", [](const TempFolder&) { return std::string("b.png is empty"); }},
      {"archive can't be created", [](const TempFolder&) {}, "missing/bundle.zip",
       [](const TempFolder& d) {
         return "open " + (d / "missing/bundle.zip") + ": No such file or directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    std::vector<jobFile> files;
    for (const char* name : {"a.png", "b.png", "c.png"}) {
      // The name is built from files.size() before the push, so the second file is 00001.png, the
      // one each spoil touches.
      std::string tmp = dir / ("0000" + std::to_string(files.size()) + ".png");
      test::writeFile(tmp, std::string("data of ") + name);
      files.push_back({tmp, name});
    }
    c.spoil(dir);
    std::string zip = dir / c.zipName;
    auto st = buildZip(zip, files);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error(dir));
    // No partial archive remains after any failure.
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(test::readFile(dir / "00000.png"), "data of a.png")
        << "stored files stay as they were";
  }
}

}  // namespace
}  // namespace verdok::jobs
