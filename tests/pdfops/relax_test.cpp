/*
 * Checks that relaxPDFVersion rewrites, in place, the minor-version digit after the first
 * "%PDF-1." marker found in a file's first 1,024 bytes, raising digits below 7 to 7 and leaving
 * every other byte alone, and that it fails only when the file can't be opened for writing.
 */
#include "pdfops/relax.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"

namespace verdok::pdfops {
namespace {

TEST(RelaxPDFVersion, ChangesAtMostTheOneDigitAfterTheFirstMarker) {
  const std::string junk500(500, 'x');
  const std::string tail = "\n1 0 obj\n<< >>\nendobj\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The window cases pin its edge: 1,016 filler bytes plus the 8-byte marker put the digit at byte
  // 1,024, which is changed, and one more filler byte pushes it out of reach.
  const Case cases[] = {
      {"1.4 is raised", "%PDF-1.4" + tail, "%PDF-1.7" + tail},
      {"1.0 is raised", "%PDF-1.0" + tail, "%PDF-1.7" + tail},
      {"1.6 is raised", "%PDF-1.6" + tail, "%PDF-1.7" + tail},
      {"1.7 stays", "%PDF-1.7" + tail, "%PDF-1.7" + tail},
      {"1.9 stays", "%PDF-1.9" + tail, "%PDF-1.9" + tail},
      {"2.0 stays", "%PDF-2.0" + tail, "%PDF-2.0" + tail},
      {"marker after junk", junk500 + "%PDF-1.3" + tail, junk500 + "%PDF-1.7" + tail},
      {"only the first marker counts", "%PDF-1.9\n%PDF-1.2" + tail, "%PDF-1.9\n%PDF-1.2" + tail},
      {"a letter after the marker", "%PDF-1.x" + tail, "%PDF-1.x" + tail},
      {"marker alone", "%PDF-1.", "%PDF-1."},
      {"empty file", "", ""},
      {"marker past the window", std::string(1025, 'x') + "%PDF-1.3",
       std::string(1025, 'x') + "%PDF-1.3"},
      // The marker fits but its digit is byte 1,025, which is never read.
      {"digit just past the window", std::string(1017, 'x') + "%PDF-1.3",
       std::string(1017, 'x') + "%PDF-1.3"},
      {"digit last in the window", std::string(1016, 'x') + "%PDF-1.3",
       std::string(1016, 'x') + "%PDF-1.7"},
  };
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same path, so each write replaces the previous case's bytes.
    std::string path = dir + "/in.pdf";
    test::writeFile(path, c.before);
    auto st = relaxPDFVersion(path);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(test::readFile(path), c.after);
  }
}

TEST(RelaxPDFVersion, FailsOnlyWhenTheFileCantBeOpenedForWriting) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  auto missing = relaxPDFVersion(dir + "/missing.pdf");
  ASSERT_FALSE(missing.has_value());
  // A missing file is reported with the NotFound kind rather than being created.
  EXPECT_TRUE(is(missing.error(), ErrorKind::NotFound));
  EXPECT_FALSE(relaxPDFVersion(dir).has_value());  // a folder can't be opened for writing
}

}  // namespace
}  // namespace verdok::pdfops
