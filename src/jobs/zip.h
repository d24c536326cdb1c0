// Zip bundles: a job's stored files packed into one standard zip archive, streamed entry by
// entry so that memory doesn't grow with the number or the size of the files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "jobs/job.h"

struct archive;

namespace verdok::jobs {

// Writes a zip of `files` to `path`: one entry per file, in order, named by its display name in
// UTF-8 at the top level, Deflate at level 5, stamped with the time it was added; no folder
// entries, no comments. On success the archive is complete and flushed to stable storage; on
// failure nothing is left at `path` and the error of the first failing step comes back.
Status buildZip(const std::string& path, const std::vector<jobFile>& files);

// Adds the file at `tmp` to the open zip writer as the entry `name`. Fails with the system's
// error when the file can't be opened or examined, "NAME is empty" for an empty file, the
// writer's or the system's error when the entry can't be written, and "NAME was only partly
// written" when the bytes copied differ from the file's size.
Status addToZip(archive* writer, const std::string& tmp, const std::string& name);

}  // namespace verdok::jobs
