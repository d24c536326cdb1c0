#include "jobs/jobs.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "intake/publish.h"
#include "intake/write.h"
#include "jobs/expiry.h"
#include "jobs/registry.h"
#include "jobs/zip.h"

namespace verdok::jobs {

namespace {

// Runs a function when the scope ends, on every way out.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

// Streams the body into a new file at `path`. A job dropped meanwhile stops the copy: its
// folder is gone, so there is no point in reading the rest.
Status storeBody(RequestBody& body, const std::string& path, const std::atomic<bool>& gone) {
  intake::FileWriter out;  // removes the file again unless it is finished
  if (auto st = out.create(path); !st) return st;
  auto st = body.read(maxJobFileBytes, [&](std::string_view chunk) -> Status {
    if (gone.load()) return fail(jobGoneMessage);
    return out.write(chunk);
  });
  if (!st) return st;
  return out.finish();
}

// The first of name.ext, name (2).ext, name (3).ext ... that the job hasn't given out yet.
std::string displayName(const std::set<std::string>& seen, const std::string& stem,
                        const std::string& ext) {
  std::string name = stem + ext;
  for (int n = 2; seen.contains(name); ++n) name = stem + " (" + std::to_string(n) + ")" + ext;
  return name;
}

// One zip of every file, published under the job's folder name.
Result<finished> publishZip(const job& j) {
  // 1. Packed in the staging folder, so that a failure leaves the output folder alone.
  std::string bundle = j.dir + "/bundle.zip";
  if (auto st = buildZip(bundle, j.files); !st)
    return fail(Error::wrap("couldn't create the zip: %w", st.error()));
  // 2. Into the output folder under a free name.
  auto dst = intake::uniquePath(j.outDir, intake::baseName(j.folder) + ".zip");
  if (!dst) return fail(dst.error());
  intake::publisher pub;
  if (auto added = pub.add(bundle, *dst); !added) return fail(added.error());
  // 3. What was published.
  return finished{pub.paths(), j.outDir, fmt("%zu file(s) zipped", j.files.size())};
}

// Every file under its display name, all of them or none.
Result<finished> publishFiles(const job& j) {
  intake::publisher pub;
  // 1. Several files with a folder name get a subfolder of their own.
  std::string target = j.outDir;
  if (j.files.size() > 1 && !j.folder.empty()) {
    auto sub = intake::uniquePath(j.outDir, intake::baseName(j.folder));
    if (!sub) return fail(sub.error());
    auto made = pub.mkdir(*sub);
    if (!made) return fail(made.error());
    target = *made;
  }
  // 2. In the order added; the first failure takes back what was published and made.
  for (const auto& f : j.files) {
    auto dst = intake::uniquePath(target, f.name);
    auto added = dst ? pub.add(f.tmp, *dst) : Result<std::string>(std::unexpected(dst.error()));
    if (!added) {
      pub.rollback();
      return fail(added.error());
    }
  }
  // 3. What was published.
  return finished{pub.paths(), target, fmt("%zu file(s) saved", pub.paths().size())};
}

}  // namespace

Result<std::string> startJob(const jobSettings& settings) {
  // 2. The staging folder; it goes with the job.
  auto staging = intake::StagingFolder::make("verdok-job-");
  if (!staging) return fail(staging.error());
  auto j = std::make_shared<job>();
  j->dir = staging->path();
  j->staging = std::move(*staging);
  j->folder = settings.folder;
  j->zip = settings.zip;

  // 3-4. A fresh id, and the job registered under it with its output folder resolved.
  std::string id;
  do {
    auto made = newJobId();
    if (!made) return fail(made.error());
    id = std::move(*made);
  } while (!registerJob(id, j, settings.outDir));

  // 5. Expiry, counted from now.
  expireAt(ExpiryClock::now() + currentJobLifetime(), id);
  return id;
}

Result<std::size_t> addToJob(const std::string& id, const std::string& name, RequestBody& body) {
  // 1. The job.
  auto found = getJob(id);
  if (!found) return fail(found.error());
  job& j = **found;
  // 2. The name must have an extension: it becomes the stored file's and the output's.
  std::string ext = intake::extensionOf(name);
  if (name.empty() || ext.empty()) return fail("missing file name");

  // 3. One add or finish at a time on this job, until the answer.
  std::lock_guard lock(j.mu);
  if (j.gone.load()) return fail(jobGoneMessage);
  // 4. The file limit.
  if (j.files.size() >= maxJobFiles)
    return fail(
        fmt("too many files in one conversion (limit %zu). Choose a page range", maxJobFiles));
  // 5-6. Stored under the next number with the extension as sent.
  std::string tmp = j.dir + "/" + fmt("%05zu", j.files.size()) + ext;
  if (auto st = storeBody(body, tmp, j.gone); !st) {
    if (j.gone.load()) return fail(jobGoneMessage);
    return fail(Error::wrap("couldn't store " + name + ": %w", st.error()));
  }
  // 7. Nothing came.
  if (intake::fileSize(tmp) == 0) {
    ::unlink(tmp.c_str());
    return fail(name + " came through empty");
  }
  // A job dropped during the copy has lost the file with its folder.
  if (j.gone.load()) return fail(jobGoneMessage);
  // 8-9. Listed under a display name of its own.
  std::string shown = displayName(j.seen, intake::baseName(name), ext);
  j.seen.insert(shown);
  j.files.push_back(jobFile{tmp, shown});
  // 10. The count so far.
  return j.files.size();
}

Result<finished> finishJob(const std::string& id) {
  // 1. The job.
  auto found = getJob(id);
  if (!found) return fail(found.error());
  std::shared_ptr<job> j = *found;
  // 2. Dropped on every way out, after its lock is released (the guard outlives the lock).
  OnExit drop([&id] { dropJob(id); });
  // 3. No add runs while the job is published.
  std::lock_guard lock(j->mu);
  if (j->gone.load()) return fail(jobGoneMessage);
  // 4. Something to publish.
  if (j->files.empty()) return fail("nothing was produced");
  // 5-7. One zip, or every file.
  return j->zip ? publishZip(*j) : publishFiles(*j);
}

void abortJob(const std::string& id) { dropJob(id); }

}  // namespace verdok::jobs
