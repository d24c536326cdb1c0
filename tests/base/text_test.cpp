/*
 * Checks the text helpers. human formats byte counts, quote writes a string as a quoted literal
 * with escapes for non-printing characters, and validUtf8 or isValidUtf8 replace or detect
 * malformed UTF-8.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace verdok {
namespace {

// Below 1024 bytes the unit is B. KB values are whole numbers, while MB and GB get one decimal.
// The unit is picked from the raw count before rounding, so 1048575 shows as "1024 KB" and
// 1073741823 as "1024.0 MB". Halves round to even: 1536 is 1.5 KB and gives 2, 2560 is 2.5 KB and
// gives 2, and 3584 is 3.5 KB and gives 4.
TEST(Human, ChoosesTheUnitBeforeRoundingAndRoundsHalvesToEven) {
  struct Case {
    long long n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},
      {3584, "4 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5905580032, "5.5 GB"},
      {268435456, "256.0 MB"},
      {65536, "64 KB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(Quote, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Report.pdf", "\"Report.pdf\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"bell\x07", "\"bell\\a\""},
      {"\x01", "\"\\x01\""},
      {"Ünïcødé.pdf", "\"Ünïcødé.pdf\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(ValidUtf8, ReplacesEveryBadByte) {
  // Each bad byte becomes U+FFFD on its own. A two-byte overlong form yields two replacement
  // characters, and a three-byte surrogate yields three. A truncated sequence makes isValidUtf8
  // false.
  EXPECT_EQ(validUtf8("ok ü"), "ok ü");
  EXPECT_EQ(validUtf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(validUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong slash
  EXPECT_EQ(validUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(isValidUtf8("שלום"));
  EXPECT_FALSE(isValidUtf8("\xe2\x82"));
}

}  // namespace
}  // namespace verdok
