// The context a piece of work runs under: it ends at a deadline, when cancelled, or when the
// client that asked for the work has gone away. Long loops call `check()` between steps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace verdok {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // `clientGone` is polled by `check()`; it may be empty.
  Context(Clock::time_point deadline, std::function<bool()> clientGone = {})
      : deadline_(deadline), clientGone_(std::move(clientGone)) {}

  // No error while the work may go on; else "context deadline exceeded" (DeadlineExceeded)
  // or "context canceled" (Canceled). Once ended, a context stays ended. Threads working for
  // the same request may call it at once: the client probe is asked by one at a time.
  Status check() const;
  bool done() const { return !check().has_value(); }

  void cancel() { canceled_.store(true); }
  Clock::time_point deadline() const { return deadline_; }

 private:
  Clock::time_point deadline_;
  std::function<bool()> clientGone_;
  mutable std::mutex probing_;
  mutable std::atomic<bool> canceled_{false};
};

// A context without deadline or client, for work that nobody waits on.
inline Context backgroundContext() { return Context(Context::Clock::time_point::max()); }

}  // namespace verdok
