// Decoding text files and laying them out as a printable page.
#include "convert/text.h"

#include <gtest/gtest.h>

#include <string>

namespace verdok::convert {
namespace {

using namespace std::string_literals;

// A UTF-16 mark selects UTF-16. A UTF-8 mark is dropped, and if the bytes after it aren't valid
// UTF-8 they are read as Windows-1252 and windows1252 is set. A surrogate pair joins into one
// character: D83D DE00 gives ((0x3D << 10) + 0x200) + 0x10000 = 0x1F600, written as F0 9F 98 80.
// An unpaired surrogate becomes U+FFFD, and an odd last byte is dropped. ED A0 80 would encode a
// surrogate, so it isn't valid UTF-8, and through Windows-1252 it becomes í, no-break space and €.
TEST(DecodeText, ReadsEachEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    bool windows1252;
  };
  const Case cases[] = {
      {"empty", "", "", false},
      {"plain UTF-8", "caf\xC3\xA9\n", "caf\xC3\xA9\n", false},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9", false},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", "", false},
      {"UTF-8 mark before bytes that aren't UTF-8", "\xEF\xBB\xBF\xE9", "\xC3\xA9", true},
      {"control characters pass", "a\0b\fc\x1B"s, "a\0b\fc\x1B"s, false},
      {"UTF-16 LE", "\xFF\xFEh\0\xE9\0"s, "h\xC3\xA9", false},
      {"UTF-16 BE", "\xFE\xFF\0h\0\xE9"s, "h\xC3\xA9", false},
      {"UTF-16 mark alone", "\xFF\xFE", "", false},
      {"UTF-16 NUL kept", "\xFF\xFE\0\0A\0"s, "\0A"s, false},
      {"UTF-16 pair joined", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80", false},
      {"UTF-16 BE pair joined", "\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80", false},
      {"lone high surrogate before a letter",
       "\xFF\xFE\x3D\xD8"
       "A\0"s,
       "\xEF\xBF\xBD"
       "A",
       false},
      {"lone low surrogate",
       "\xFF\xFE\x00\xDE"
       "B\0"s,
       "\xEF\xBF\xBD"
       "B",
       false},
      {"high surrogate last", "\xFF\xFEZ\0\x3D\xD8"s, "Z\xEF\xBF\xBD", false},
      {"two high surrogates then a low", "\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE"s,
       "\xEF\xBF\xBD\xF0\x9F\x98\x80", false},
      {"odd last byte ignored",
       "\xFF\xFE"
       "A\0B"s,
       "A", false},
      {"Latin-1 read as Windows-1252",
       "caf\xE9 \xA3"
       "5",
       "caf\xC3\xA9 \xC2\xA3"
       "5",
       true},
      {"Windows-1252 letters in 80-9F", "\x80\x8A\x93\x9F",
       "\xE2\x82\xAC\xC5\xA0\xE2\x80\x9C\xC5\xB8", true},
      {"undefined 1252 bytes as C1 controls", "\x81\x9D", "\xC2\x81\xC2\x9D", true},
      {"one byte FF is not a mark", "\xFF", "\xC3\xBF", true},
      {"encoded surrogate is not UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", true},
  };
  for (const auto& c : cases) {
    DecodedText got = decodeText(c.bytes);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.windows1252, c.windows1252) << c.name;
  }
}

// Both the title and the text are HTML-escaped, CR LF turns into LF in the body, and the size is
// printed with one decimal.
TEST(TextHTML, WholeDocument) {
  EXPECT_EQ(textHTML("a&b", "x\r\ny", "Consolas, monospace", 11),
            "<!doctype html>\n"
            "<html><head><meta charset=\"utf-8\"><title>a&amp;b</title><style>\n"
            "@page{size:A4;margin:20mm}\n"
            "html,body{margin:0;background:#fff;color:#000}\n"
            "body{font-family:Consolas, monospace;font-size:11.0pt;line-height:1.45}\n"
            ".t{white-space:pre-wrap;overflow-wrap:anywhere;unicode-bidi:plaintext;"
            "text-align:start;tab-size:4}\n"
            "</style></head><body><div class=\"t\">x\ny</div></body></html>\n");
}

// The part of the page between the div's tags.
std::string divText(const std::string& page) {
  const std::string open = "<div class=\"t\">", close = "</div>";
  // The first opening tag and the last "</div>" bound the text, which can't contain a raw tag
  // because the body is escaped.
  auto b = page.find(open) + open.size();
  return page.substr(b, page.rfind(close) - b);
}

// CR LF, a lone CR and LF each become one LF, so "\r\r\n\n\r" reads as CR, CR LF, LF, CR and gives
// four line breaks. Quotes become numeric references, and an existing entity is escaped again.
// Tabs and NUL pass through.
TEST(TextHTML, EscapesAndLineEnds) {
  struct Case {
    std::string text, div;
  };
  const Case cases[] = {
      {"<b>bold</b> & \"q\" 'a'", "&lt;b&gt;bold&lt;/b&gt; &amp; &#34;q&#34; &#39;a&#39;"},
      {"a\r\nb\rc\nd", "a\nb\nc\nd"},
      {"\r\r\n\n\r", "\n\n\n\n"},
      {"&amp;", "&amp;amp;"},
      {"\t x\0"s, "\t x\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(divText(textHTML("", c.text, "serif", 11)), c.div);

  // The title is escaped like the body, but its CR is kept rather than turned into a line end.
  std::string page = textHTML("<a b=\"c\">'&'\r", "", "serif", 11);
  EXPECT_NE(page.find("<title>&lt;a b=&#34;c&#34;&gt;&#39;&amp;&#39;\r</title>"), std::string::npos)
      << page;
}

TEST(TextHTML, SizeHasOneDecimalWithHalvesToEven) {
  struct Case {
    double size;
    const char* css;
  };
  const Case cases[] = {
      {11, "font-size:11.0pt;"},    {10.5, "font-size:10.5pt;"}, {10.25, "font-size:10.2pt;"},
      {10.75, "font-size:10.8pt;"}, {6, "font-size:6.0pt;"},     {36, "font-size:36.0pt;"},
  };
  for (const auto& c : cases) {
    std::string page = textHTML("", "", "serif", c.size);
    EXPECT_NE(page.find(c.css), std::string::npos) << c.size << "\n" << page;
  }
}

// Only 6 to 36 inclusive is accepted, and anything else falls back to 11. A leading '+', leading
// zeros and an exponent are accepted, so "1e1" gives 10. A leading space, a unit suffix, NaN and
// infinity are rejected.
TEST(FontChoice, SizeFromForm) {
  struct Case {
    const char* value;
    double size;
  };
  const Case cases[] = {
      {"5", 11},    {"37", 11},     {"abc", 11}, {"", 11},     {"NaN", 11},  {"inf", 11},
      {"5.99", 11}, {"36.01", 11},  {" 12", 11}, {"12pt", 11}, {"+-7", 11},  {"6", 6},
      {"36", 36},   {"10.5", 10.5}, {"+12", 12}, {"1e1", 10},  {"0012", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFontSize(c.value), c.size) << c.value;
}

TEST(FontChoice, FamiliesFromMap) {
  // The map is filled before lookups. Keys are case-sensitive, so "mono", the empty key and
  // unknown keys all fall back to the sans list.
  fillFontMap();
  const std::string sans =
      "\"Segoe UI\", Arial, \"Noto Sans\", \"Microsoft YaHei UI\", \"Yu Gothic UI\", "
      "\"Malgun Gothic\", \"Nirmala UI\", sans-serif";
  struct Case {
    const char* key;
    std::string family;
  };
  const Case cases[] = {
      {"Sans", sans},
      {"Serif",
       "\"Times New Roman\", \"Noto Serif\", \"SimSun\", \"Yu Mincho\", \"Batang\", serif"},
      {"Mono", "Consolas, \"Courier New\", \"Noto Sans Mono\", \"MS Gothic\", monospace"},
      {"Comic", sans},
      {"", sans},
      {"mono", sans},
  };
  for (const auto& c : cases) EXPECT_EQ(fontFamily(c.key), c.family) << c.key;
}

TEST(TextNote, CountsFilesReadAsWindows1252) {
  // The Windows-1252 part of the note appears only when that count isn't zero.
  EXPECT_EQ(textNote(2, 0), "2 text file(s) converted");
  EXPECT_EQ(textNote(3, 1),
            "3 text file(s) converted · 1 file(s) weren't UTF-8 and were read as Western "
            "(Windows-1252). Save as UTF-8 if characters look wrong");
}

}  // namespace
}  // namespace verdok::convert
