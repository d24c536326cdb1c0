/*
 * Formats printf-style into strings by measuring first, then writing. Text is walked one UTF-8
 * sequence at a time, for escaping in messages, for replacing bad bytes with U+FFFD and for
 * validating. A shared decoder returns length 0 for any invalid sequence, and each caller then
 * steps over a single byte. Byte counts are also rendered in binary units.
 */
#include "base/text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace verdok {

std::string fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures, and it uses a copy because a va_list can't be walked twice; a
  // negative result or zero leaves the string empty.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // The extra byte holds the terminator vsnprintf writes; the resize after it trims that byte
    // off.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF count as invalid).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Example: the bytes C0 80 decode to 0, which is below the two-byte minimum of 0x80, so this
  // overlong form is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;          // C1 controls, no-break space
  if (cp == 0xAD) return false;                         // soft hyphen
  if (cp >= 0x2028 && cp <= 0x202E) return false;      // line/paragraph separators, bidi
  if (cp >= 0x2066 && cp <= 0x2069) return false;      // bidi isolates
  if (cp == 0x200B || cp == 0x200E || cp == 0x200F) return false;
  if (cp == 0xFEFF) return false;                       // byte-order mark
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;      // private use
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      // An invalid byte is escaped on its own and the scan resumes at the next byte, so one bad
      // lead byte can't swallow the valid text after it.
      out += fmt("\\x%02x", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt("\\u%04x", static_cast<unsigned>(cp));
        } else {
          out += fmt("\\U%08x", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      // Each invalid byte gets its own U+FFFD, so two stray bytes give two replacement characters.
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string human(long long n) {
  constexpr long long kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  // printf rounds the exact binary value to nearest, ties to even.
  if (n >= kGB) return fmt("%.1f GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n >= kMB) return fmt("%.1f MB", static_cast<double>(n) / static_cast<double>(kMB));
  // Anything under 1 KB, negatives included, prints exactly. Example: 1536 is 1.5 KB and prints as
  // "2 KB", and 2560 is 2.5 KB and also prints as "2 KB".
  if (n < kKB) return fmt("%lld B", n);
  return fmt("%.0f KB", static_cast<double>(n) / static_cast<double>(kKB));
}

}  // namespace verdok
