// The job registry: every open job by its id, behind one lock that guards only the map.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "jobs/job.h"

namespace verdok::jobs {

// A new job id: 24 lower-case hexadecimal digits from 12 secure random bytes.
Result<std::string> newJobId();

// Registers `j` under `id`, resolving its output folder from `outDir` under the registry's
// lock. False when the id is taken already.
bool registerJob(const std::string& id, const std::shared_ptr<job>& j, const std::string& outDir);

// The job registered under `id`, or the error that it was cancelled or has expired.
Result<std::shared_ptr<job>> getJob(const std::string& id);

// Takes the job off the registry and removes its staging folder. Doesn't wait for a request
// that is working on the job; an id that isn't registered does nothing.
void dropJob(const std::string& id);

}  // namespace verdok::jobs
