// Page lists: the text with which a user picks pages for Split and Rotate ("1-3,5", "even",
// "l-2-", "1-10,!5"), and the pages such a list selects in a given document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verdok::pdfops {

// A page list that follows the grammar: its tokens, in the order they were given. Made only by
// `pageSelection`.
class PageSelection {
 public:
  // One end of a token's page range: a number, or "the last page minus `value`".
  struct Bound {
    bool fromLast = false;
    long long value = 0;  // -1: the digits don't fit in 64 bits
  };

  struct Token {
    enum class Kind { Even, Odd, Range };
    Kind kind = Kind::Range;
    bool remove = false;  // "!" or "n": the token takes its pages out of the selection
    Bound first, last;    // for Range
    std::string text;     // as written, for messages
  };

  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  friend Result<PageSelection> pageSelection(std::string_view text);
  std::vector<Token> tokens_;
};

// Removes every white-space character from `text` and reads the rest as a page list: tokens
// separated by single commas, each "even", "odd", or an optional "!" or "n" followed by one of
// N, N-, N-M, -N, l, l-N, l-N-, N-l, N-l-M, -l, -l-N (N and M decimal numbers, l the last
// page). Anything else fails.
Result<PageSelection> pageSelection(std::string_view text);

// The pages of a document of `pageCount` pages that `selection` selects, ascending, each once.
// Tokens take effect from left to right, so a later token can add back what an earlier one
// removed. Pages beyond the last are ignored, and a token whose first page lies beyond the last
// selects nothing. Page 0, which no document has, is kept when a number in a token names it
// ("0", "0-3"), so that callers can tell; forms counted from the last page never reach below 1.
// Fails when a number is too large to read.
Result<std::vector<int>> selectPages(const PageSelection& selection, int pageCount);

}  // namespace verdok::pdfops
