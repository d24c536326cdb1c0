/*
 * Exercises a streaming multipart/form-data parser and the function that reads a boundary from a
 * Content-Type. The parse helper builds a parser for boundary "b0" with two callbacks, one on each
 * part's headers and one on each slice of its content. It feeds the body in fixed-size pieces and
 * then calls finish. It renders everything as one string, so each case compares a single value.
 * Feeding the same body in pieces as small as one byte checks that delimiters and headers split
 * across calls parse the same way. Refusal cases check error texts and each size limit.
 */
#include "api/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace verdok::api {
namespace {

// Parses `body` fed in pieces of `piece` bytes (0: all at once) and lists what the parser
// reported, "name|filename|type=content" per part, or the error.
std::string parse(const std::string& body, size_t piece, MultipartParser::Limits limits = {}) {
  // The header callback opens an entry, and the data callback appends to the latest one, which
  // relies on headers arriving before a part's data. The first error from feed or finish is
  // returned in place of the parts.
  std::vector<std::string> parts;
  MultipartParser parser(
      "b0",
      [&](const FormPartHeader& h) {
        parts.push_back(h.name + "|" + h.filename + "|" + h.contentType + "=");
        return Status{};
      },
      [&](std::string_view data) {
        parts.back().append(data);
        return Status{};
      },
      limits);
  // Piece 0 means one feed of the whole body, and an empty body skips the loop and only calls
  // finish. For example, with 10 bytes and piece 3, the loop feeds at 0, 3, 6 and 9, and substr
  // clamps the last piece to 1 byte.
  size_t step = piece == 0 ? body.size() : piece;
  for (size_t at = 0; at < body.size(); at += step) {
    if (auto st = parser.feed(std::string_view(body).substr(at, step)); !st) return "error: " + st.error().message();
  }
  if (auto st = parser.finish(); !st) return "error: " + st.error().message();
  std::string out;
  for (const auto& p : parts) out += "[" + p + "]";
  return out;
}

std::string field(const std::string& name, const std::string& value) {
  // Starts with the delimiter and ends with CRLF but never closes the form, so callers append
  // "--b0--".
  return "--b0\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

TEST(MultipartParser, ReadsTheSameFormWhateverTheChunkSizes) {
  // The length 22 is given so that the embedded NUL stays in. The content holds CRLFs, the
  // near-delimiters "--b" and "--b0X", and finally "\r\n--b0 \tno". None of these may end the
  // part, since text follows the padding.
  const std::string binary = std::string("%PDF\r\n--b\r\n--b0X\r\n-\r\0\xff", 22) + "\r\n--b0 \tno";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"field and file",
       field("outDir", "/x") +
           "--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.pdf\"\r\n"
           "Content-Type: application/pdf\r\n\r\n" + binary + "\r\n--b0--\r\n",
       "[outDir||=/x][files|a.pdf|application/pdf=" + binary + "]"},
      {"preamble, padding after a boundary, epilogue",
       "ignored\r\n--b0  \r\ncontent-disposition: form-data; name=a\r\n\r\n1\r\n--b0--\r\nignored too",
       "[a||=1]"},
      {"empty parts",
       field("a", "") + "--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"e\"\r\n\r\n\r\n--b0--",
       "[a||=][files|e|=]"},
      {"names: escapes, unescaped quotes, folding, extended form",
       "--b0\r\nContent-Disposition: form-data; name=\"files\";\r\n filename=\"C:\\Users\\a \\\"q\\\".pdf\"\r\n\r\nx\r\n"
       "--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"notes \"1\".pdf\"\r\n\r\ny\r\n"
       "--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"fallback\"; "
       "filename*=UTF-8''%C3%A9t%C3%A9.pdf\r\n\r\nz\r\n--b0--\r\n",
       "[files|C:\\Users\\a \"q\".pdf|=x][files|notes \"1\".pdf|=y][files|\xC3\xA9t\xC3\xA9.pdf|=z]"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {0, 1, 2, 3, 5, 7, 16, 64}) {
      EXPECT_EQ(parse(c.body, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

// Each limit is set alone through a designated initializer, and the others keep their defaults.
TEST(MultipartParser, RefusesWhatIsNoForm) {
  const std::string file = "--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f\"\r\n\r\n";
  std::string fiveParts;
  for (int i = 0; i < 5; ++i) fiveParts += field("f", "x");
  struct Case {
    const char* name;
    std::string body;
    MultipartParser::Limits limits;
    std::string want;
  } cases[] = {
      {"no boundary at all", "just text", {}, "error: multipart: NextPart: EOF"},
      {"empty body", "", {}, "error: multipart: NextPart: EOF"},
      {"body ends inside a file", file + "half of it", {}, "error: unexpected EOF"},
      {"body ends inside a header", "--b0\r\nContent-Disp", {}, "error: unexpected EOF"},
      {"no closing boundary", field("a", "1"), {}, "error: unexpected EOF"},
      {"header line without a colon", "--b0\r\nnonsense\r\n\r\nx\r\n--b0--", {}, "error: multipart: malformed form data"},
      {"text after a boundary", "--b0 x\r\n\r\n--b0--", {}, "error: multipart: malformed form data"},
      {"one part too many", fiveParts + "--b0--", {.maxParts = 4}, "error: multipart: message too large"},
      {"text fields too long", fiveParts + "--b0--", {.maxFieldBytes = 4}, "error: multipart: message too large"},
      {"header block too long", "--b0\r\nX: " + std::string(200, 'a') + "\r\n\r\n--b0--", {.maxHeaderBytes = 100},
       "error: multipart: message too large"},
  };
  for (const auto& c : cases) {
    // Fewer piece sizes than in the parsing test, so ends inside a header or file are still cut at
    // different points.
    for (size_t piece : {0, 1, 7}) {
      EXPECT_EQ(parse(c.body, piece, c.limits), c.want) << c.name << ", pieces of " << piece;
    }
  }
  // Files don't count against the text fields' allowance.
  EXPECT_EQ(parse(file + "12345\r\n--b0--", 0, {.maxFieldBytes = 4}), "[files|f|=12345]");
}

// Type and parameter names match without regard to case, and a quoted value may hold spaces and
// colons. An empty value, a subtype other than form-data, or a boundary of 71 characters (over the
// 70 multipart allows) gives nullopt.
TEST(MultipartBoundary, ReadsTheParameterOfAFormType) {
  const std::string long71(71, 'x');
  struct Case {
    std::string type;
    std::optional<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; Boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=" + long71, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.type), c.want) << c.type;
}

}  // namespace
}  // namespace verdok::api
