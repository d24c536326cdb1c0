/*
 * Small helpers the tool handlers share for building reply notes and reading form values.
 */
#include "api/tool_support.h"

#include <cstdlib>

#include "base/text.h"

namespace verdok::api {

std::string withRepairNotes(std::string note, const std::vector<std::string>& repairs) {
  // The first repair follows a middle dot, the rest semicolons: "x" with repairs "a" and "b" gives
  // "x · a; b"; with none, the note is unchanged.
  for (size_t i = 0; i < repairs.size(); ++i) note += (i == 0 ? " \u00b7 " : "; ") + repairs[i];
  return note;
}

long long parseInteger(const std::string& text) {
  size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Empty text, a lone sign or any non-digit gives 0: "+", "12a" and " 5" all read as 0.
  if (digits == text.size()) return 0;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return std::strtoll(text.c_str(), nullptr, 10);  // saturates at the 64-bit limits
}

std::string compressNote(long long totalBefore, long long totalAfter) {
  std::string note = human(totalBefore) + " \u2192 " + human(totalAfter);
  // The percentage is rounded to a whole number, so 1000 → 250 reads "75% smaller"; no saving, or
  // a zero starting size, reads "already well optimized".
  if (totalBefore > 0 && totalAfter < totalBefore) {
    return note + fmt(" (%.0f%% smaller)", 100.0 * static_cast<double>(totalBefore - totalAfter) /
                                               static_cast<double>(totalBefore));
  }
  return note + " (already well optimized)";
}

std::string trimSpace(const std::string& text) {
  const char* ws = " \t\n\r\v\f";
  auto b = text.find_first_not_of(ws);
  // Text made only of whitespace trims to empty.
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

}  // namespace verdok::api
