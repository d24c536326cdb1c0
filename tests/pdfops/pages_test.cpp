#include "pdfops/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace verdok::pdfops {
namespace {

TEST(PageSelection, AcceptsOnlyTheGrammar) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      // Every token form, with and without a removing prefix.
      {"even", true},
      {"odd", true},
      {"7", true},
      {"7-", true},
      {"2-7", true},
      {"-7", true},
      {"l", true},
      {"l-2", true},
      {"l-2-", true},
      {"3-l", true},
      {"3-l-1", true},
      {"-l", true},
      {"-l-2", true},
      {"!7", true},
      {"n7", true},
      {"!l-2-", true},
      {"n-l-2", true},
      {"1,3-4,even,!2", true},
      {"007", true},
      // White space of any kind goes before the grammar is applied.
      {" 1 - 3 ,\t5\n", true},
      {"1\xc2\xa0-\xe3\x80\x80"
       "3",
       true},  // no-break and ideographic spaces
      // A number too large to read is grammatical; only evaluating it fails.
      {"99999999999999999999999", true},
      {"", false},
      {"  ", false},
      {",", false},
      {"1,", false},
      {",1", false},
      {"1,,2", false},
      {"1--3", false},
      {"1-3-", false},
      {"1-2-3", false},
      {"--1", false},
      {"-", false},
      {"!", false},
      {"n", false},
      {"!!1", false},
      {"n!1", false},
      {"!even", false},
      {"nodd", false},
      {"l-", false},
      {"2-l-", false},
      {"l-l", false},
      {"ll", false},
      {"L", false},
      {"EVEN", false},
      {"abc", false},
      {"1-3,x", false},
      {"x1", false},
      {"+1", false},
      {"1.5", false},
      {"1;2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageSelection(c.text).has_value(), c.accepted) << '"' << c.text << '"';
  }
}

TEST(PageSelection, SelectsPagesOfADocument) {
  struct Case {
    const char* text;
    int pageCount;
    std::vector<int> pages;
  };
  const Case cases[] = {
      // The token table, on a document of 5 pages.
      {"even", 5, {2, 4}},
      {"odd", 5, {1, 3, 5}},
      {"3", 5, {3}},
      {"2-4", 5, {2, 3, 4}},
      {"2-9", 5, {2, 3, 4, 5}},  // M beyond P counts as P
      {"4-2", 5, {}},            // N > M
      {"3-", 5, {3, 4, 5}},
      {"-3", 5, {1, 2, 3}},
      {"-9", 5, {1, 2, 3, 4, 5}},
      {"l", 5, {5}},
      {"l-1", 5, {4}},
      {"l-4", 5, {1}},
      {"l-5", 5, {}},  // P-N < 1
      {"l-2-", 5, {3, 4, 5}},
      {"l-5-", 5, {}},
      {"2-l", 5, {2, 3, 4, 5}},
      {"2-l-1", 5, {2, 3, 4}},
      {"4-l-2", 5, {}},
      {"-l", 5, {1, 2, 3, 4, 5}},
      {"-l-2", 5, {1, 2, 3}},
      {"-l-5", 5, {}},
      // Pages beyond the last are ignored; a token starting beyond it selects nothing.
      {"7", 5, {}},
      {"7-9", 5, {}},
      {"7-", 5, {}},
      {"7-l", 5, {}},
      {"4-5,50", 5, {4, 5}},
      {"9223372036854775807", 5, {}},
      {"-9223372036854775807", 5, {1, 2, 3, 4, 5}},
      {"l-9223372036854775807", 5, {}},
      // A set: order and repetition don't matter.
      {"5,1", 10, {1, 5}},
      {"1-3,2-4,3", 10, {1, 2, 3, 4}},
      {"1 - 3, 5", 10, {1, 2, 3, 5}},
      // Removals take effect from left to right.
      {"1-10,!5", 10, {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"1-10,n5-7", 10, {1, 2, 3, 4, 8, 9, 10}},
      {"!5", 10, {}},
      {"n5", 10, {}},
      {"!5,5", 10, {5}},
      {"1-5,!2-4,3", 5, {1, 3, 5}},
      {"even,!4", 6, {2, 6}},
      {"!4,even", 6, {2, 4, 6}},
      {"-l,!l", 4, {1, 2, 3}},
      {"-l,n-l-2", 4, {3, 4}},
      {"odd,!l-1-", 6, {1, 3}},
      // Page 0 is kept when a number names it; forms counted from the end never reach it.
      {"0", 5, {0}},
      {"0-2", 5, {0, 1, 2}},
      {"0-", 2, {0, 1, 2}},
      {"-0", 5, {}},
      {"0-3,!0", 5, {1, 2, 3}},
      // A document without pages.
      {"l", 0, {}},
      {"-l", 0, {}},
      {"even", 0, {}},
      {"1", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" of " << c.pageCount);
    auto selection = pageSelection(c.text);
    ASSERT_TRUE(selection.has_value()) << selection.error().message();
    auto pages = selectPages(*selection, c.pageCount);
    ASSERT_TRUE(pages.has_value()) << pages.error().message();
    EXPECT_EQ(*pages, c.pages);
  }
}

TEST(PageSelection, FailsOnNumbersTooLargeToRead) {
  for (const char* text : {"99999999999999999999", "1-99999999999999999999",
                           "l-99999999999999999999-", "2,!9223372036854775808"}) {
    SCOPED_TRACE(text);
    auto selection = pageSelection(text);
    ASSERT_TRUE(selection.has_value());
    EXPECT_FALSE(selectPages(*selection, 5).has_value());
  }
}

}  // namespace
}  // namespace verdok::pdfops
