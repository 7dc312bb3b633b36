#pragma once
// Cancellation of a running operation, seen from the worker threads.

#include <atomic>

#include "engine/error.hpp"

namespace qel {

/// The cancel request that `stop_if_cancelled` looks at on this thread.
inline thread_local const std::atomic<bool>* tl_cancel = nullptr;

/// Throws `Cancelled` when this thread's operation was cancelled; cheap
/// enough to call for every node grown.
inline void stop_if_cancelled() {
  if (tl_cancel != nullptr && tl_cancel->load(std::memory_order_relaxed)) [[unlikely]]
    throw Cancelled();
}

/// Makes `stop_if_cancelled` on this thread follow `cancel` (when given).
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* cancel)
      : previous_(tl_cancel), active_(cancel != nullptr) {
    if (active_) tl_cancel = cancel;
  }
  ~CancelScope() {
    if (active_) tl_cancel = previous_;
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
  bool active_;
};

}  // namespace qel
