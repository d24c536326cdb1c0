/*
 * Parses multipart/form-data as chunks arrive: feed joins any held-back bytes with the new chunk
 * and hands the buffer to process, a state machine through Preamble, AfterBoundary, Headers, Body
 * and Done that reports how many bytes it used. Unused tail bytes wait in pending_ for the next
 * call. Header lines go through headerLine into the current part's header, a blank line triggers
 * startPart and the part sink, and content goes out through emit. finish must follow the last
 * chunk to tell a complete form from a cut-off one.
 */
#include "api/multipart.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace verdok::api {

namespace {

// Spaces or tabs allowed between a boundary and the end of its line.
constexpr size_t kMaxPadding = 128;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Trims spaces and tabs from both ends, and CR from the end only, so " a\r" becomes "a".
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// strchr also matches the string's terminating NUL, so '\0' has to be excluded by hand.
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parameters of a header value such as `form-data; name="files"; filename="a.pdf"`, by
// lower-cased name. A quoted value keeps a backslash unless it escapes a special character.
struct Params {
  std::string type;
  std::vector<std::pair<std::string, std::string>> values;

  // Returns the first pair with exactly that key; keys are already lower-cased, and later
  // duplicates are never reached.
  const std::string* get(std::string_view name) const {
    for (const auto& [k, v] : values) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// The type is the lower-cased text before the first ';'. For example, `form-data; name="files";
// filename="a.pdf"` gives type "form-data" and the pairs name=files and filename=a.pdf; keys are
// lower-cased, values keep their case.
Params parseParams(std::string_view value) {
  Params out;
  size_t semi = value.find(';');
  out.type = std::string(trim(value.substr(0, semi)));
  for (char& c : out.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (isSpace(value[i]) || value[i] == ';')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(trim(value.substr(i, eq - i)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    while (i < value.size() && isSpace(value[i])) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      // Some senders leave quotes inside the value unescaped; the closing quote is the one
      // followed by the end or the next parameter.
      auto closes = [&](size_t q) {
        size_t k = q + 1;
        while (k < value.size() && isSpace(value[k])) ++k;
        return k == value.size() || value[k] == ';';
      };
      // For `filename="a"b".pdf"` the inner quotes are followed by other text, so the value
      // becomes a"b".pdf and only the last quote closes it.
      for (++i; i < value.size() && !(value[i] == '"' && closes(i)); ++i) {
        // A backslash is dropped only before a special character: \" gives a quote, while \a keeps
        // both characters.
        if (value[i] == '\\' && i + 1 < value.size() && isTSpecial(value[i + 1])) ++i;
        v += value[i];
      }
      ++i;  // the closing quote
    } else {
      size_t end = value.find(';', i);
      if (end == std::string_view::npos) end = value.size();
      v = std::string(trim(value.substr(i, end - i)));
      i = end;
    }
    out.values.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

// An extended parameter value (charset'language'percent-encoded); only UTF-8 and US-ASCII
// are understood.
std::optional<std::string> decodeExtended(std::string_view v) {
  // The language between the two apostrophes is skipped unchecked. For example, utf-8''a%20b.pdf
  // decodes to "a b.pdf"; a bad or cut-off escape such as "a%2" rejects the whole value.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  if (!equalsNoCase(charset, "utf-8") && !equalsNoCase(charset, "us-ascii")) return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

Error tooLarge() { return Error("multipart: message too large"); }
Error malformed() { return Error("multipart: malformed form data"); }

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  Params p = parseParams(contentType);
  if (p.type != "multipart/form-data") return std::nullopt;
  const std::string* b = p.get("boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return *b;
}

// boundary_ matches a body that opens with the boundary itself; delimiter_, with its leading CR
// LF, marks every later one. search_ is built over delimiter_, so delimiter_ must stay declared
// before it.
MultipartParser::MultipartParser(std::string boundary, RequestBody::PartSink onPart,
                                 RequestBody::DataSink onData, Limits limits)
    : boundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      search_(delimiter_.begin(), delimiter_.end()),
      onPart_(std::move(onPart)),
      onData_(std::move(onData)),
      limits_(limits) {}

// Example with boundary "xyz": the delimiter has 7 bytes, so at most 137 bytes of the chunk join
// the held ones. If 3 bytes were held and process uses 100, the old bytes are spent and the chunk
// resumes at offset 97; if it uses only 2, one held byte remains and all 137 taken bytes now live
// in pending_.
Status MultipartParser::feed(std::string_view chunk) {
  // Bytes held back are read again joined with the start of the new chunk, enough of it to
  // settle a boundary; once all of them are used, the chunk is read where it lies.
  while (!pending_.empty() && !chunk.empty()) {
    size_t held = pending_.size();
    size_t take = std::min(chunk.size(), delimiter_.size() + kMaxPadding + 2);
    pending_.append(chunk.substr(0, take));
    auto used = process(pending_);
    if (!used) return fail(used.error());
    if (*used >= held) {
      chunk.remove_prefix(*used - held);
      pending_.clear();
    } else {
      pending_.erase(0, *used);
      chunk.remove_prefix(take);
    }
  }
  if (chunk.empty()) return {};
  auto used = process(chunk);
  if (!used) return fail(used.error());
  // Whatever process could not yet settle is kept and read again at the front of the next chunk.
  pending_.assign(chunk.substr(*used));
  return {};
}

// Only the closing "--" sets Done; Preamble here means no boundary was ever found, and any other
// state means a part was cut off.
Status MultipartParser::finish() {
  if (state_ == State::Done) return {};
  if (state_ == State::Preamble) return fail("multipart: NextPart: EOF");
  return fail("unexpected EOF");
}

// Empty pieces never reach the data sink. fieldBytes_ is never reset, so the cap covers all text
// fields of the form together, while file parts are not counted.
Status MultipartParser::emit(std::string_view data) {
  if (data.empty()) return {};
  if (inField_ && (fieldBytes_ += data.size()) > limits_.maxFieldBytes) return fail(tooLarge());
  return onData_(data);
}

Status MultipartParser::startPart() {
  if (++parts_ > limits_.maxParts) return fail(tooLarge());
  inField_ = header_.filename.empty();
  return onPart_(header_);
}

Status MultipartParser::headerLine(std::string_view line) {
  // The 2 counts the CR LF already stripped from the line; headerBytes_ is reset for each part in
  // AfterBoundary.
  if ((headerBytes_ += line.size() + 2) > limits_.maxHeaderBytes) return fail(tooLarge());
  // A line starting with a space or tab continues the previous header, joined to it by one space.
  if (!line.empty() && isSpace(line.front())) {
    if (lastHeader_.empty()) return fail(malformed());
    lastHeader_ += ' ';
    lastHeader_ += trim(line);
  } else {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(malformed());
    lastHeader_.assign(line);
  }
  // Each complete line is read again with what it continues, so a folded value is seen whole.
  std::string_view whole = lastHeader_;
  size_t colon = whole.find(':');
  std::string_view name = trim(whole.substr(0, colon));
  std::string_view value = trim(whole.substr(colon + 1));
  // Each pass resets name and filename from the whole value. filename* wins when it decodes to
  // non-empty text; otherwise the plain filename is used, so an unknown charset falls back to it.
  if (equalsNoCase(name, "Content-Disposition")) {
    Params p = parseParams(value);
    const std::string* n = p.get("name");
    header_.name = n ? *n : std::string();
    header_.filename.clear();
    if (const std::string* ext = p.get("filename*")) {
      if (auto decoded = decodeExtended(*ext)) header_.filename = *decoded;
    }
    if (header_.filename.empty()) {
      if (const std::string* f = p.get("filename")) header_.filename = *f;
    }
  } else if (equalsNoCase(name, "Content-Type")) {
    header_.contentType = std::string(value);
  }
  return {};
}

Result<size_t> MultipartParser::process(std::string_view buf) {
  size_t i = 0;
  while (i < buf.size()) {
    switch (state_) {
      case State::Preamble: {
        if (atStart_) {
          // The body may open with the boundary itself, without a line break before it.
          size_t n = std::min(buf.size(), boundary_.size());
          // A buffer shorter than the boundary that matches so far returns with nothing used, so
          // feed waits for more bytes before deciding.
          if (buf.compare(0, n, boundary_, 0, n) == 0) {
            if (n < boundary_.size()) return i;
            atStart_ = false;
            i = boundary_.size();
            state_ = State::AfterBoundary;
            break;
          }
          atStart_ = false;
        }
        const void* hit = memmem(buf.data() + i, buf.size() - i, delimiter_.data(), delimiter_.size());
        if (!hit) {
          // Skipped text; keep what may be the start of the first boundary.
          size_t keep = std::min(buf.size() - i, delimiter_.size() - 1);
          return buf.size() - keep;
        }
        i = static_cast<size_t>(static_cast<const char*>(hit) - buf.data()) + delimiter_.size();
        state_ = State::AfterBoundary;
        break;
      }
      case State::AfterBoundary: {
        // "--" ends the form; else optional spaces and the line's end start a part.
        size_t j = i;
        if (buf.size() - j < 2) return i;
        if (buf[j] == '-' && buf[j + 1] == '-') {
          state_ = State::Done;
          return buf.size();
        }
        while (j < buf.size() && isSpace(buf[j]) && j - i < kMaxPadding) ++j;
        if (buf.size() - j < 2) {
          // Example: 128 spaces followed by too little data fail at once, while fewer spaces wait
          // for more input; a longer run of spaces fails at the CR LF check.
          if (j - i >= kMaxPadding) return fail(malformed());
          return i;
        }
        if (buf[j] != '\r' || buf[j + 1] != '\n') return fail(malformed());
        i = j + 2;
        state_ = State::Headers;
        header_ = FormPartHeader{};
        lastHeader_.clear();
        headerBytes_ = 0;
        break;
      }
      case State::Headers: {
        const void* eol = memmem(buf.data() + i, buf.size() - i, "\r\n", 2);
        if (!eol) {
          // An unfinished line fails as soon as it would pass the cap, so held-back header text
          // stays bounded.
          if (headerBytes_ + (buf.size() - i) > limits_.maxHeaderBytes) return fail(tooLarge());
          return i;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(eol) - buf.data());
        std::string_view line = buf.substr(i, end - i);
        i = end + 2;
        if (line.empty()) {
          if (auto st = startPart(); !st) return fail(st.error());
          state_ = State::Body;
        } else if (auto st = headerLine(line); !st) {
          return fail(st.error());
        }
        break;
      }
      case State::Body: {
        size_t from = i;
        for (;;) {
          const char* hit = std::search(buf.data() + from, buf.data() + buf.size(), search_);
          if (hit == buf.data() + buf.size()) {
            // Content, except what may be the start of a delimiter.
            size_t keep = std::min(buf.size() - i, delimiter_.size() - 1);
            size_t end = buf.size() - keep;
            if (auto st = emit(buf.substr(i, end - i)); !st) return fail(st.error());
            return end;
          }
          size_t at = static_cast<size_t>(hit - buf.data());
          size_t after = at + delimiter_.size();
          // A delimiter is followed by "--" or by optional spaces and CR LF.
          size_t j = after;
          while (j < buf.size() && isSpace(buf[j]) && j - after < kMaxPadding) ++j;
          // Too few bytes follow the delimiter to tell its kind: the content before it is emitted
          // and the delimiter is returned unused, to be read again with the next chunk.
          bool more = buf.size() - after < 2 || (buf.size() - j < 2 && j - after < kMaxPadding);
          if (more) {
            if (auto st = emit(buf.substr(i, at - i)); !st) return fail(st.error());
            return at;
          }
          bool closing = buf[after] == '-' && buf[after + 1] == '-';
          bool next = buf.size() - j >= 2 && buf[j] == '\r' && buf[j + 1] == '\n';
          if (!closing && !next) {
            // i is unchanged, so these bytes are still emitted as content later.
            from = at + 1;  // the same bytes inside the content
            continue;
          }
          if (auto st = emit(buf.substr(i, at - i)); !st) return fail(st.error());
          i = after;
          state_ = State::AfterBoundary;
          break;
        }
        break;
      }
      case State::Done:
        return buf.size();  // text after the closing boundary is ignored
    }
  }
  return i;
}

}  // namespace verdok::api
