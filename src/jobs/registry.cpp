#include "jobs/registry.h"

#include <filesystem>
#include <unordered_map>

#include "intake/publish.h"
#include "platform/platform.h"

namespace verdok::jobs {

namespace {

struct registry {
  std::mutex jobsMu;  // guards `jobs` only: never held with a job's lock, nor while removing files
  std::unordered_map<std::string, std::shared_ptr<job>> jobs;
};

// Empty when the program starts. Never destroyed: the expiry thread may still use it while the
// process exits.
registry& theRegistry() {
  static auto* r = new registry;
  return *r;
}

}  // namespace

Result<std::string> newJobId() {
  unsigned char bytes[12];
  if (auto st = platform::secureRandom(bytes, sizeof bytes); !st) return fail(st.error());
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

bool registerJob(const std::string& id, const std::shared_ptr<job>& j, const std::string& outDir) {
  auto& reg = theRegistry();
  std::lock_guard lock(reg.jobsMu);
  if (reg.jobs.contains(id)) return false;
  j->outDir = intake::validDir(outDir);
  reg.jobs.emplace(id, j);
  return true;
}

Result<std::shared_ptr<job>> getJob(const std::string& id) {
  auto& reg = theRegistry();
  std::lock_guard lock(reg.jobsMu);
  auto it = reg.jobs.find(id);
  if (it == reg.jobs.end()) return fail(jobGoneMessage);
  return it->second;
}

void dropJob(const std::string& id) {
  auto& reg = theRegistry();
  std::shared_ptr<job> j;
  {
    std::lock_guard lock(reg.jobsMu);
    auto it = reg.jobs.find(id);
    if (it == reg.jobs.end()) return;
    j = std::move(it->second);
    reg.jobs.erase(it);
  }
  j->gone.store(true);
  std::error_code ignored;
  std::filesystem::remove_all(j->dir, ignored);
}

}  // namespace verdok::jobs
