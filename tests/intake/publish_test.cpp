/*
 * Exercises file writing and publishing. writeFileFrom fills a file from a Source callback all or
 * nothing. moveFile never replaces a file and copies when the target is on another volume.
 * publisher checks each staged output, moves it to a free name, records it and can roll back what
 * it published. stringSource drives the write paths from memory and can break halfway to reach
 * their failure branches.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "intake/publish.h"
#include "intake/write.h"
#include "support/files.h"

namespace verdok::intake {
namespace {

namespace fs = std::filesystem;
using test::listFolder;
using test::readFile;
using test::TempFolder;
using test::writeFile;

// A valid PDF from the test corpus, for the cases that must pass the PDF check.
const std::string kPdf = std::string(VERDOK_CORPUS) + "/001-trivial/minimal-document.pdf";

// Each call copies up to size bytes from a shared position and returns the count, which is 0 once
// the data is used up. The position lives in a shared_ptr so that copies of the callback share
// progress. With failHalfway, reads stop at half the data and the next call fails: 3 << 20 bytes
// yields 1572864 bytes, then "source broke".
Source stringSource(std::string data, bool failHalfway) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, failHalfway](char* buf, size_t size) -> Result<size_t> {
    if (failHalfway && *pos >= data.size() / 2) return fail("source broke");
    size_t n = std::min(size, data.size() - *pos);
    if (failHalfway) n = std::min(n, data.size() / 2 - *pos);
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// A 5000-byte file replaced with "new" must be exactly 3 bytes afterwards. A failed write leaves
// no file, a missing parent folder makes the write fail, and fileSize of a missing file is 0.
TEST(WriteFileFrom, ReplacesTheWholeContentOrLeavesNothing) {
  TempFolder dir;
  writeFile(dir / "f", std::string(5000, 'o'));
  ASSERT_TRUE(writeFileFrom(dir / "f", stringSource("new", false)));
  EXPECT_EQ(readFile(dir / "f"), "new");

  auto broken = writeFileFrom(dir / "g", stringSource(std::string(3 << 20, 'x'), true));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "source broke");
  EXPECT_FALSE(fs::exists(dir / "g"));
  EXPECT_FALSE(writeFileFrom(dir / "missing/f", stringSource("x", false)));

  EXPECT_EQ(fileSize(dir / "f"), 3);
  EXPECT_EQ(fileSize(dir / "nothing"), 0);
}

TEST(MoveFile, NeverReplacesAndCopiesAcrossVolumes) {
  TempFolder here;
  writeFile(here / "src", "payload");
  writeFile(here / "taken", "theirs");
  // A clash leaves both files as they were, and moveClash tells it apart from other errors.
  auto clash = moveFile(here / "src", here / "taken");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(moveClash(clash.error()));
  EXPECT_EQ(readFile(here / "taken"), "theirs");
  EXPECT_TRUE(fs::exists(here / "src"));

  // /dev/shm is a memory file system, a volume of its own on most machines.
  struct stat a, b;
  // st_dev differs only when the two paths lie on different volumes.
  if (stat("/dev/shm", &b) != 0 || stat(here.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second volume";
  std::string shm = "/dev/shm/verdok-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(shm.data()));
  // Across volumes the data reaches the target, no .part file remains and the source stays.
  ASSERT_TRUE(moveFile(here / "src", shm + "/moved"));
  EXPECT_EQ(readFile(shm + "/moved"), "payload");
  EXPECT_FALSE(fs::exists(shm + "/moved.part"));
  EXPECT_TRUE(fs::exists(here / "src"));  // the staging folder's owner removes it
  writeFile(here / "other", "second");
  // A move onto an existing file across volumes fails as well, and leaves only the first file in
  // the folder.
  auto crossClash = moveFile(here / "other", shm + "/moved");
  EXPECT_FALSE(crossClash);
  EXPECT_EQ(readFile(shm + "/moved"), "payload");
  EXPECT_EQ(listFolder(shm), std::vector<std::string>{"moved"});
  fs::remove_all(shm);
}

// Three outputs are refused, each with its own message: a missing source, an empty file, and a
// file named .pdf in any case that fails the PDF check. Other extensions aren't checked, so text
// named .png is published. paths() keeps the order of the adds.
TEST(Publisher, TestsEachOutputBeforeMovingIt) {
  TempFolder staging, out;
  writeFile(staging / "empty", "");
  writeFile(staging / "text", "not a pdf at all");
  fs::copy_file(kPdf, staging / "good.pdf");
  struct Case {
    std::string src, dst, error;
  } cases[] = {
      {staging / "none", out / "a.pdf", "the converter produced no output for a.pdf"},
      {staging / "empty", out / "b.txt", "the converter produced an empty file for b.txt"},
      {staging / "text", out / "x.pdf", "the result for x.pdf didn't pass a PDF check, so it wasn't saved"},
      {staging / "text", out / "X.PDF", "the result for X.PDF didn't pass a PDF check, so it wasn't saved"},
      {staging / "text", out / "ok.png", ""},
      {staging / "good.pdf", out / "ok.pdf", ""},
  };
  publisher pub;
  for (const auto& c : cases) {
    auto r = pub.add(c.src, c.dst);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.dst;
    } else {
      ASSERT_FALSE(r) << c.dst;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(pub.paths(), (std::vector<std::string>{out / "ok.png", out / "ok.pdf"}));
  EXPECT_EQ(listFolder(out.path()), (std::vector<std::string>{"ok.pdf", "ok.png"}));
}

// Adding a list at once publishes exactly what adding one by one would: everything before the
// first refused output, which is the error.
TEST(Publisher, AddingAListStopsAtTheFirstRefusedOutput) {
  // Item 3 is text, and page 1.pdf is taken beforehand. So items 0 to 2 are published, item 1 as
  // page 1 (2).pdf, and items 4 and 5 never are. Rollback leaves only the stranger's file.
  TempFolder staging, out;
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 6; ++i) {
    std::string src = staging / ("p" + std::to_string(i) + ".pdf");
    if (i == 3) {
      writeFile(src, "not a pdf at all");
    } else {
      fs::copy_file(kPdf, src);
    }
    items.emplace_back(src, out / ("page " + std::to_string(i) + ".pdf"));
  }
  writeFile(out / "page 1.pdf", "theirs");  // taken meanwhile
  publisher pub;
  auto st = pub.addAll(items);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the result for page 3.pdf didn't pass a PDF check, so it wasn't saved");
  EXPECT_EQ(pub.paths(), (std::vector<std::string>{out / "page 0.pdf", out / "page 1 (2).pdf", out / "page 2.pdf"}));
  EXPECT_EQ(readFile(out / "page 1.pdf"), "theirs");
  pub.rollback();
  EXPECT_EQ(listFolder(out.path()), std::vector<std::string>{"page 1.pdf"});
}

TEST(Publisher, ANameTakenMeanwhileGoesToTheNextFreeName) {
  TempFolder staging, out;
  writeFile(staging / "r", "mine");
  writeFile(out / "r.txt", "theirs");  // appeared after the free-name test
  publisher pub;
  auto r = pub.add(staging / "r", out / "r.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, out / "r (2).txt");
  EXPECT_EQ(readFile(out / "r.txt"), "theirs");

  // r.txt and r (2).txt are both taken by now, so the folder gets r (3).txt.
  auto made = pub.mkdir(out / "r.txt");  // a folder whose name is taken by a file
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, out / "r (3).txt");
}

// Files go first, so their folder is empty when its own turn comes. strangers stays because it
// holds a file the publisher didn't put there, and paths() is cleared.
TEST(Publisher, RollbackTakesBackFilesThenFolders) {
  TempFolder staging, out;
  publisher pub;
  auto folder = pub.mkdir(out / "parts");
  ASSERT_TRUE(folder);
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
    writeFile(staging / name, name);
    ASSERT_TRUE(pub.add(staging / name, *folder + "/" + name));
  }
  auto other = pub.mkdir(out / "strangers");
  ASSERT_TRUE(other);
  writeFile(*other + "/theirs.txt", "x");  // somebody else's file landed there meanwhile
  pub.rollback();
  EXPECT_EQ(listFolder(out.path()), std::vector<std::string>{"strangers"});
  EXPECT_TRUE(pub.paths().empty());

  auto unwritable = publisher().mkdir(out / "strangers/theirs.txt/sub");
  ASSERT_FALSE(unwritable);
  // rfind with position 0 is a prefix test; the text after the opening parenthesis isn't checked.
  EXPECT_EQ(unwritable.error().message().rfind("couldn't save to " + out.path() + "/strangers/theirs.txt/sub. Check that "
                                               "the folder exists, you can write to it and the disk isn't full. (",
                                               0),
            0u)
      << unwritable.error().message();
}

}  // namespace
}  // namespace verdok::intake
