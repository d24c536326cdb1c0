// For tests only: hooks into the output jobs that the running program never uses.
#pragma once

#include <chrono>

namespace verdok::jobs {

// Gives jobs started from now on this lifetime in place of the two hours; a zero or negative
// value restores the two hours.
void setJobLifetimeForTests(std::chrono::milliseconds lifetime);

}  // namespace verdok::jobs
