// Output jobs: the client-side tools hand the server each finished output as soon as it
// exists; nothing reaches the output folder until the page finishes the job, when all files are
// published at once (into the output folder, a subfolder of it, or one zip), or nothing is.
//
// A job is open from its start until it is finished, aborted, or two hours after its start;
// then it is gone, its staging folder with it, and every later add or finish with its id fails
// with `jobGoneMessage`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/body.h"
#include "base/error.h"
#include "jobs/job.h"

namespace verdok::jobs {

// What the page asks for when it starts a job.
struct jobSettings {
  std::string folder;  // the name for the zip or the subfolder, as sent; may be empty
  bool zip = false;    // pack all files into one zip at the finish
  std::string outDir;  // the requested output folder; the default one when it isn't a folder
};

// What a finish published.
struct finished {
  std::vector<std::string> files;  // the published paths, in publishing order
  std::string dir;                 // the folder they went into
  std::string note;                // "N file(s) saved" or "N file(s) zipped"
};

// Opens a job: a new staging folder "verdok-job-*", a new id, the output folder resolved now,
// and its expiry set. Returns the id; fails with the system's error when the staging folder
// can't be made.
Result<std::string> startJob(const jobSettings& settings);

// Stores `body` (streamed to disk, at most `maxJobFileBytes`) as the job's next file, named
// after `name`, and returns how many files the job holds now. Adds and finishes on one job run
// one at a time. A refused add leaves the job as it was.
Result<std::size_t> addToJob(const std::string& id, const std::string& name, RequestBody& body);

// Publishes every file of the job, or packs them into one zip and publishes that; on the first
// failure takes back everything published so far. The job is dropped whatever the outcome.
Result<finished> finishJob(const std::string& id);

// Drops the job and removes its staging folder; an id that isn't registered does nothing.
void abortJob(const std::string& id);

}  // namespace verdok::jobs
