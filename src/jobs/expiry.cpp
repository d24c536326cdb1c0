#include "jobs/expiry.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/job.h"
#include "jobs/registry.h"
#include "jobs/testing.h"

namespace verdok::jobs {

namespace {

std::atomic<long long> lifetimeOverrideMs{0};

// One thread for every job, however many are open: a job's deadline goes into a queue ordered
// by time, and the thread sleeps until the earliest one.
class ExpiryQueue {
 public:
  ExpiryQueue() {
    std::thread([this] { run(); }).detach();
  }

  void add(ExpiryClock::time_point when, std::string id) {
    {
      std::lock_guard lock(mu_);
      deadlines_.emplace(when, std::move(id));
    }
    // The new deadline may come before the one the thread is sleeping towards.
    wake_.notify_one();
  }

 private:
  using Deadline = std::pair<ExpiryClock::time_point, std::string>;

  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (deadlines_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // A copy: the queue may grow, and move its elements, while the thread sleeps.
      ExpiryClock::time_point next = deadlines_.top().first;
      if (ExpiryClock::now() < next) {
        wake_.wait_until(lock, next);
        continue;
      }
      std::string id = deadlines_.top().second;
      deadlines_.pop();
      // Dropping removes files; new deadlines may still be queued meanwhile.
      lock.unlock();
      dropJob(id);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
};

// Never destroyed: its thread runs for as long as the process does.
ExpiryQueue& expiryQueue() {
  static auto* queue = new ExpiryQueue;
  return *queue;
}

}  // namespace

std::chrono::milliseconds currentJobLifetime() {
  long long ms = lifetimeOverrideMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : jobLifetime;
}

void expireAt(ExpiryClock::time_point when, std::string id) {
  expiryQueue().add(when, std::move(id));
}

void setJobLifetimeForTests(std::chrono::milliseconds lifetime) {
  lifetimeOverrideMs.store(lifetime.count());
}

}  // namespace verdok::jobs
