// What the tool handlers share: the repair-note suffix, form values read as numbers, and
// publishing that is taken back unless the request succeeds.
#pragma once

#include <string>
#include <vector>

#include "intake/publish.h"

namespace verdok::api {

// A tool's note with the repair notes of its inputs after " \u00b7 ", joined with "; ".
std::string withRepairNotes(std::string note, const std::vector<std::string>& repairs);

// A form value read as a signed decimal integer: an optional sign and digits. Anything else
// reads as 0; a number past the 64-bit range as the nearest limit.
long long parseInteger(const std::string& text);

// Compress's note: both totals and the saving in percent, or that there was nothing to save.
std::string compressNote(long long totalBefore, long long totalAfter);

// The text without leading and trailing white space.
std::string trimSpace(const std::string& text);

// Publishing that is taken back unless the request gets to its answer: every way out before
// `keep()`, a crash included, rolls back what was published.
class Publishing {
 public:
  ~Publishing() {
    if (!kept_) pub.rollback();
  }
  void keep() { kept_ = true; }
  intake::publisher pub;

 private:
  bool kept_ = false;
};

}  // namespace verdok::api
