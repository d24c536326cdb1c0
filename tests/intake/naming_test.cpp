/*
 * Checks naming helpers case by case. baseName turns any sent path into a file-name stem, and
 * uploadName and stagedExtension split a sent name. uniquePath finds the first free name of a "
 * (n)" series. validDir and targetDir pick the output folder, falling back to the one set by
 * setDefaultOutputFolder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "intake/outdir.h"
#include "intake/publish.h"
#include "intake/uploads.h"
#include "support/files.h"

namespace verdok::intake {
namespace {

using test::TempFolder;
using test::writeFile;

// Both kinds of separator end a folder part, and everything from the last dot goes even when it
// isn't an extension: "Volume 1.2 - images" gives "Volume 1". Reserved characters become "_".
// Trailing dots and spaces go, leading ones stay. An empty stem, or a name that starts with a dot,
// gives "document". An invalid byte becomes U+FFFD.
TEST(BaseName, MakesASafeStem) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Docs\\Report.final.PDF", "Report.final"},
      {"/home/me/Report.pdf", "Report"},
      {"a:b|c?.txt", "a_b_c_"},
      {"notes. .", "notes"},
      {"...", "document"},
      {"", "document"},
      {"Ünïcødé.pdf", "Ünïcødé"},
      {"Volume 1.2 - images", "Volume 1"},
      {"dir.d/README", "README"},
      {"tab\there*.png", "tab_here_"},
      {"bad\xff.pdf", "bad\xEF\xBF\xBD"},
      {"  spaced  .pdf", "  spaced"},
      {".profile", "document"},
      {"folder/", "folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

// A name that starts with a dot is all extension, a trailing dot gives ".", and a name with no dot
// gives "".
TEST(UploadName, KeepsTheFinalElementAndItsLowerCasedExtension) {
  struct Case {
    const char* sent;
    const char* name;
    const char* ext;
  } cases[] = {
      {"Report.PDF", "Report.PDF", ".pdf"},
      {"C:\\Users\\me\\Scan 1.png", "Scan 1.png", ".png"},
      {"dir/sub/archive.tar.gz", "archive.tar.gz", ".gz"},
      {".profile", ".profile", ".profile"},
      {"notes.", "notes.", "."},
      {"README", "README", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploadName(c.sent), c.name) << c.sent;
    EXPECT_EQ(stagedExtension(c.sent), c.ext) << c.sent;
  }
}

TEST(UniquePath, TakesTheFirstFreeNameOfTheSeries) {
  TempFolder dir;
  writeFile(dir / "a.pdf", "x");
  writeFile(dir / "a (2).pdf", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "nowhere", dir / "link.txt");  // a dangling link counts
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.pdf", "a (3).pdf"},
      {"b.pdf", "b.pdf"},
      {"folder", "folder (2)"},
      {"link.txt", "link (2).txt"},
      {"a.b.pdf", "a.b.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(*uniquePath(dir.path(), c.name), dir / c.want) << c.name;
  // A missing folder, or a folder path ending in "//./", still yields the joined path.
  EXPECT_EQ(*uniquePath(dir / "missing", "x.pdf"), dir / "missing/x.pdf");
  EXPECT_EQ(*uniquePath(dir.path() + "//./", "x.pdf"), dir / "x.pdf");
}

// validDir keeps only an existing folder and doesn't make a missing one, yet the fallback folder
// exists after the calls.
TEST(ValidDir, FallsBackToTheDefaultOutputFolder) {
  TempFolder root;
  setDefaultOutputFolder(root / "default/Verdok");
  writeFile(root / "file", "x");
  EXPECT_EQ(validDir(root.path()), root.path());
  EXPECT_EQ(validDir(""), root / "default/Verdok");
  EXPECT_EQ(validDir(root / "file"), root / "default/Verdok");
  EXPECT_EQ(validDir(root / "missing"), root / "default/Verdok");
  EXPECT_FALSE(std::filesystem::exists(root / "missing"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "default/Verdok"));
  // The form's value counts before the query's.
  std::filesystem::create_directory(root / "q");
  EXPECT_EQ(targetDir({{"outDir", root.path()}}, {{"outDir", root / "q"}}), root.path());
  EXPECT_EQ(targetDir({}, {{"outDir", root / "q"}}), root / "q");
}

}  // namespace
}  // namespace verdok::intake
