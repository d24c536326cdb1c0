/*
 * Decides whether work may go on by checking the cancel flag, then the deadline, then the client
 * probe, which runs under a mutex and, once true, latches cancellation.
 */
#include "base/context.h"

namespace verdok {

Status Context::check() const {
  if (canceled_.load()) return fail("context canceled", ErrorKind::Canceled);
  if (Clock::now() >= deadline_) return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
  if (clientGone_) {
    std::lock_guard<std::mutex> lock(probing_);
    if (clientGone_()) {
      canceled_.store(true);
      return fail("context canceled", ErrorKind::Canceled);
    }
  }
  return {};
}

}  // namespace verdok
