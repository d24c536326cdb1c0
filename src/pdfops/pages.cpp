#include "pdfops/pages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/text.h"

namespace verdok::pdfops {

namespace {

// The length of the white-space character (Unicode's White_Space property) at the start of
// `s`, or 0.
size_t spaceAt(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned cp = ((c & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

std::string withoutSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = spaceAt(text.substr(i)); n > 0) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The shapes a token may take once its prefix is gone, with every run of digits written "N".
struct Shape {
  std::string_view pattern;
  // Which number (0 or 1) or "last page" (fromLast) each end of the range is. An end that is
  // neither stands for page 1 (first) or the last page (last).
  enum End { Number0, Number1, Last, LastMinus0, LastMinus1, One };
  End first, last;
};

constexpr std::array<Shape, 11> kShapes = {{
    {"N", Shape::Number0, Shape::Number0},
    {"N-", Shape::Number0, Shape::Last},
    {"N-N", Shape::Number0, Shape::Number1},
    {"-N", Shape::One, Shape::Number0},
    {"l", Shape::Last, Shape::Last},
    {"l-N", Shape::LastMinus0, Shape::LastMinus0},
    {"l-N-", Shape::LastMinus0, Shape::Last},
    {"N-l", Shape::Number0, Shape::Last},
    {"N-l-N", Shape::Number0, Shape::LastMinus1},
    {"-l", Shape::One, Shape::Last},
    {"-l-N", Shape::One, Shape::LastMinus0},
}};

// The value of a run of digits; -1 when it doesn't fit in 64 bits.
long long number(std::string_view digits) {
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return value;
}

PageSelection::Bound bound(Shape::End end, const std::vector<long long>& numbers) {
  switch (end) {
    case Shape::Number0:
      return {false, numbers[0]};
    case Shape::Number1:
      return {false, numbers[1]};
    case Shape::Last:
      return {true, 0};
    case Shape::LastMinus0:
      return {true, numbers[0]};
    case Shape::LastMinus1:
      return {true, numbers[1]};
    case Shape::One:
      break;
  }
  return {false, 1};
}

// Reads one token; false when it breaks the grammar.
bool readToken(std::string_view text, PageSelection::Token& token) {
  token.text = std::string(text);
  if (text == "even" || text == "odd") {
    token.kind =
        text == "even" ? PageSelection::Token::Kind::Even : PageSelection::Token::Kind::Odd;
    return true;
  }
  std::string_view body = text;
  if (!body.empty() && (body[0] == '!' || body[0] == 'n')) {
    token.remove = true;
    body.remove_prefix(1);
  }
  std::string shape;
  std::vector<long long> numbers;
  for (size_t i = 0; i < body.size();) {
    if (isDigit(body[i])) {
      size_t j = i;
      while (j < body.size() && isDigit(body[j])) ++j;
      numbers.push_back(number(body.substr(i, j - i)));
      shape += 'N';
      i = j;
    } else if (body[i] == '-' || body[i] == 'l') {
      shape += body[i++];
    } else {
      return false;
    }
  }
  for (const Shape& s : kShapes) {
    if (s.pattern != shape) continue;
    token.kind = PageSelection::Token::Kind::Range;
    token.first = bound(s.first, numbers);
    token.last = bound(s.last, numbers);
    return true;
  }
  return false;
}

// The page an end of a range stands for in a document of `pageCount` pages.
long long resolve(const PageSelection::Bound& b, long long pageCount) {
  return b.fromLast ? pageCount - b.value : b.value;
}

}  // namespace

Result<PageSelection> pageSelection(std::string_view text) {
  std::string list = withoutSpaces(text);
  PageSelection selection;
  std::string_view rest = list;
  while (true) {
    size_t comma = rest.find(',');
    PageSelection::Token token;
    if (!readToken(rest.substr(0, comma), token)) {
      return fail(fmt("%s is not a page list", quote(text).c_str()));
    }
    selection.tokens_.push_back(std::move(token));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return selection;
}

Result<std::vector<int>> selectPages(const PageSelection& selection, int pageCount) {
  using Kind = PageSelection::Token::Kind;
  const long long count = std::max(pageCount, 0);
  // in[p]: whether page p (0 to the last) is selected so far.
  std::vector<char> in(static_cast<size_t>(count) + 1, 0);
  for (const auto& token : selection.tokens()) {
    if (token.kind != Kind::Range) {
      for (long long p = token.kind == Kind::Even ? 2 : 1; p <= count; p += 2) in[p] = 1;
      continue;
    }
    if (token.first.value < 0 || token.last.value < 0) {
      return fail(fmt("page number in %s is too large", quote(token.text).c_str()));
    }
    long long first = resolve(token.first, count);
    long long last = std::min(resolve(token.last, count), count);
    if (token.first.fromLast && first < 1) continue;  // counted back past the first page
    if (first > count || first > last) continue;
    for (long long p = first; p <= last; ++p) in[p] = token.remove ? 0 : 1;
  }
  std::vector<int> pages;
  for (long long p = 0; p <= count; ++p) {
    if (in[p]) pages.push_back(static_cast<int>(p));
  }
  return pages;
}

}  // namespace verdok::pdfops
