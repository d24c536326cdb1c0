/*
 * Checks three formatting helpers used by the tool routes. compressNote shows the sizes before and
 * after and the saving. parseInteger reads form numbers strictly. withRepairNotes appends repair
 * notes after a middle dot.
 */
#include "api/tool_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace verdok::api {
namespace {

TEST(ToolSupport, CompressNoteShowsTotalsAndSaving) {
  struct Case {
    long long before, after;
    const char* want;
  } cases[] = {
      {2500000, 1200000, "2.4 MB \u2192 1.1 MB (52% smaller)"},
      {1500000, 1100000, "1.4 MB \u2192 1.0 MB (27% smaller)"},
      {1000000, 999000, "977 KB \u2192 976 KB (0% smaller)"},
      {5000, 5000, "5 KB \u2192 5 KB (already well optimized)"},
      {0, 0, "0 B \u2192 0 B (already well optimized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(compressNote(c.before, c.after), c.want) << c.before;
}

// Only an optional sign followed by digits is read. Leading space, a decimal point, a lone sign or
// letters give 0. Values beyond the long long range clamp to LLONG_MAX or LLONG_MIN rather than
// wrapping.
TEST(ToolSupport, FormNumbersReadAsSignedDecimals) {
  struct Case {
    const char* text;
    long long want;
  } cases[] = {
      {"90", 90},   {"-90", -90}, {"+5", 5},         {"", 0},
      {"abc", 0},   {" 3", 0},    {"3.0", 0},        {"-", 0},
      {"99999999999999999999", LLONG_MAX},           {"-99999999999999999999", LLONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.want) << c.text;
}

TEST(ToolSupport, RepairNotesFollowAfterAMiddleDot) {
  EXPECT_EQ(withRepairNotes("3 files merged", {}), "3 files merged");
  // With notes present, the text is followed by " · " and the notes joined with "; ". An empty
  // list leaves the text unchanged.
  EXPECT_EQ(withRepairNotes("n", {"a", "b"}), "n \u00b7 a; b");
}

}  // namespace
}  // namespace verdok::api
