// The expiry of forgotten jobs: one background thread works through an ordered queue of
// deadlines and drops each job when its deadline passes.
#pragma once

#include <chrono>
#include <string>

namespace verdok::jobs {

using ExpiryClock = std::chrono::steady_clock;

// How long a job started now stays open: `jobLifetime` unless a test has shortened it.
std::chrono::milliseconds currentJobLifetime();

// Drops the job `id` once `when` has passed. Never cancelled: a job that is gone by then is
// simply not found. The expiry thread starts with the first call.
void expireAt(ExpiryClock::time_point when, std::string id);

}  // namespace verdok::jobs
