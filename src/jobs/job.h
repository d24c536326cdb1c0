// The records of an output job: the page hands the server its outputs one file at a time, and
// the server keeps them in the job's staging folder until the job is finished or dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "intake/uploads.h"

namespace verdok::jobs {

// The cap on the JSON body that starts a job.
inline constexpr std::int64_t startBodyCap = std::int64_t(64) << 10;
// The cap on the body of one add, that is on one output file.
inline constexpr std::int64_t maxJobFileBytes = std::int64_t(256) << 20;
// The most files one job holds; with the cap above it bounds what a job can put on disk.
inline constexpr std::size_t maxJobFiles = 5000;
// How long a job stays open, counted from its start and not from its last use.
inline constexpr std::chrono::milliseconds jobLifetime = std::chrono::hours(2);

// The answer to every request on a job that is no longer registered.
inline constexpr const char* jobGoneMessage =
    "this conversion was cancelled or has expired. Please try again";

// One stored file of a job.
struct jobFile {
  std::string tmp;   // the stored file in the job's staging folder
  std::string name;  // its name in the output folder or in the zip; unique within the job
};

// One output job. `dir`, `folder`, `zip` and `outDir` are fixed at the start; `files` and
// `seen` are guarded by `mu`.
struct job {
  std::mutex mu;               // serialises the add and finish requests on this job
  std::string dir;             // the job's staging folder
  std::string folder;          // the name asked for the zip or the subfolder, exactly as sent
  bool zip = false;            // finish packs all files into one zip
  std::string outDir;          // the output folder, resolved once at the start
  std::vector<jobFile> files;  // in the order they were added
  std::set<std::string> seen;  // every display name given out so far

  // Owns `dir`. A drop removes the folder at once; whatever a request that was still running
  // put there meanwhile goes when that request lets go of the job, so nothing is left behind.
  intake::StagingFolder staging;
  // Set once the job has left the registry; requests still running on it stop early.
  std::atomic<bool> gone{false};
};

}  // namespace verdok::jobs
