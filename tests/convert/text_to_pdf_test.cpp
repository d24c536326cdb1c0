// Text files converted end to end by the real print engine, read back with poppler.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/print.h"
#include "convert/text.h"
#include "platform/platform.h"
#include "support/files.h"

namespace verdok::convert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string utf16le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// The output of a poppler tool, which must succeed.
std::string poppler(const std::vector<std::string>& argv) {
  auto r = platform::run(argv);
  EXPECT_TRUE(r && r->exitStatus == 0) << argv[0];
  return r ? r->output : std::string();
}

// A word of `pdftotext -bbox`: <word xMin="…" yMin="…" xMax="…" yMax="…">text</word>.
struct Word {
  double xMin = 0, xMax = 0;
  std::string text;
};

std::vector<Word> words(const std::string& boxes) {
  auto attribute = [&](size_t from, const std::string& name) {
    size_t at = boxes.find(name + "=\"", from) + name.size() + 2;
    return std::stod(boxes.substr(at, boxes.find('"', at) - at));
  };
  std::vector<Word> out;
  for (size_t at = boxes.find("<word "); at != std::string::npos;
       at = boxes.find("<word ", at + 1)) {
    size_t text = boxes.find('>', at) + 1;
    out.push_back({attribute(at, "xMin"), attribute(at, "xMax"),
                   boxes.substr(text, boxes.find("</word>", text) - text)});
  }
  return out;
}

class TextToPDF : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fillFontMap(); }

  void SetUp() override {
    // A space and a letter beyond ASCII in the folder's name must survive the page's URL.
    dir_ = test::makeTempFolder("verdok text \xC3\xA9-");
    options_.font = fontFamily("Sans");
    options_.size = 11;
    options_.profileDir = dir_ + "/profile";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stages `bytes` as the i-th upload and converts it into t<i>.pdf.
  Result<bool> convert(int i, const std::string& uploadName, const std::string& bytes) {
    std::string staged = dir_ + "/" + std::to_string(i) + ".txt";
    test::writeFile(staged, bytes);
    Context ctx(Context::Clock::now() + 60s);
    return textFileToPDF(ctx, TextFile{staged, uploadName, "page"}, html(i), pdf(i), options_);
  }
  std::string html(int i) const { return dir_ + "/t" + std::to_string(i) + ".html"; }
  std::string pdf(int i) const { return dir_ + "/t" + std::to_string(i) + ".pdf"; }

  std::string dir_;
  TextOptions options_;
};

TEST_F(TextToPDF, PrintsEachEncodingAsWritten) {
  options_.browser = findBrowser();
  ASSERT_FALSE(options_.browser.empty()) << "no print engine on PATH";
  struct Case {
    const char* name;
    std::string bytes;
    bool windows1252;
    std::string text;  // pdftotext's reading, without the line breaks at the end
  };
  const Case cases[] = {
      {"UTF-8 with mark, markup and CR LF",
       "\xEF\xBB\xBF"
       "Bold <b>not</b> & 'quoted'\r\nsecond line\r\n",
       false, "Bold <b>not</b> & 'quoted'\nsecond line"},
      {"Windows-1252 with CR line ends",
       "caf\xE9 \xA3"
       "5 \x80"
       "9\rline two\rline three",
       true,
       "caf\xC3\xA9 \xC2\xA3"
       "5 \xE2\x82\xAC"
       "9\nline two\nline three"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto flag = convert(i, "a.txt", c.bytes);
    ASSERT_TRUE(flag) << c.name << ": " << flag.error().message();
    EXPECT_EQ(*flag, c.windows1252) << c.name;
    std::string text = poppler({"pdftotext", "-enc", "UTF-8", pdf(i), "-"});
    while (!text.empty() && (text.back() == '\f' || text.back() == '\n')) text.pop_back();
    EXPECT_EQ(text, c.text) << c.name;
    ++i;
  }
  std::string info = poppler({"pdfinfo", pdf(0)});
  size_t pages = info.find("\nPages:");
  ASSERT_NE(pages, std::string::npos) << info;
  EXPECT_EQ(std::stoi(info.substr(pages + 7)), 1) << info;
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
}

// Each paragraph takes its direction from its own text: Hebrew sits at the right margin and
// English at the left one. Written as UTF-16, the way Notepad saves "Unicode".
TEST_F(TextToPDF, HebrewLineRunsRightToLeft) {
  options_.browser = findBrowser();
  ASSERT_FALSE(options_.browser.empty()) << "no print engine on PATH";
  auto flag = convert(0, "mixed.txt", utf16le(u"שלום עולם\r\nHello world\r\n"));
  ASSERT_TRUE(flag) << flag.error().message();
  EXPECT_FALSE(*flag);

  std::string boxes = poppler({"pdftotext", "-bbox", "-enc", "UTF-8", pdf(0), "-"});
  double hebrewMin = 1e9, hebrewMax = 0, latinMin = 1e9;
  int hebrewWords = 0, latinWords = 0;
  for (const Word& w : words(boxes)) {
    if (w.text.find('\xD7') != std::string::npos) {  // the lead byte of Hebrew letters
      ++hebrewWords;
      hebrewMin = std::min(hebrewMin, w.xMin);
      hebrewMax = std::max(hebrewMax, w.xMax);
    } else if (w.text == "Hello" || w.text == "world") {
      ++latinWords;
      latinMin = std::min(latinMin, w.xMin);
    }
  }
  ASSERT_EQ(hebrewWords, 2) << boxes;
  ASSERT_EQ(latinWords, 2) << boxes;
  // A4 is 595.3 pt wide; 20 mm margins leave the text between 56.7 and 538.6.
  EXPECT_NEAR(hebrewMax, 538.6, 3) << boxes;
  EXPECT_GT(hebrewMin, 297) << boxes;
  EXPECT_NEAR(latinMin, 56.7, 3) << boxes;
}

TEST_F(TextToPDF, ReportsWhichStepFailed) {
  test::writeFile(dir_ + "/fail", "#!/bin/sh\necho boom\nexit 1\n", true);
  test::writeFile(dir_ + "/0.txt", "text");
  struct Case {
    const char* name;
    std::string textPath, uploadName, htmlPath, error;
  };
  const Case cases[] = {
      {"text can't be read", dir_ + "/missing.txt", "a.txt", html(0),
       "open " + dir_ + "/missing.txt: No such file or directory"},
      {"page can't be written", dir_ + "/0.txt", "a.txt", dir_ + "/none/t0.html",
       "open " + dir_ + "/none/t0.html: No such file or directory"},
      {"engine fails", dir_ + "/0.txt", "b.txt", html(0),
       "couldn't convert \"b.txt\": the print engine failed: exit status 1 boom"},
      {"name that looks like a placeholder", dir_ + "/0.txt", "50%w \"x\".txt", html(0),
       "couldn't convert \"50%w \\\"x\\\".txt\": the print engine failed: exit status 1 boom"},
  };
  options_.browser = dir_ + "/fail";
  for (const auto& c : cases) {
    Context ctx(Context::Clock::now() + 30s);
    auto r =
        textFileToPDF(ctx, TextFile{c.textPath, c.uploadName, "t"}, c.htmlPath, pdf(0), options_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace verdok::convert
