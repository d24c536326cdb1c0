// Text helpers shared by every subsystem: printf-style formatting, quoting for messages,
// UTF-8 repair.
#pragma once

#include <string>
#include <string_view>

namespace verdok {

// printf-style formatting into a std::string.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Quotes a text for a message: double quotes around it, backslash escapes for quotes,
// backslashes, control characters, bytes that are not UTF-8 and characters that don't print.
std::string quote(std::string_view text);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// True when the whole text is valid UTF-8.
bool isValidUtf8(std::string_view text);

// Byte counts for people, in powers of 1,024: "%d B", "%.0f KB", "%.1f MB", "%.1f GB"; exact
// halves round to the even digit.
std::string human(long long n);

}  // namespace verdok
