#pragma once
// Scoped worker threads: run a worker on several threads, join them all,
// report the first failure; a watch polled from the calling thread meanwhile.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/error.hpp"

namespace qel {

/// Watches a long operation from the calling thread: while the workers run,
/// `poll(done)` is called there every `period` (and once more when they have
/// finished), `done` counting the units (trees, row blocks) finished so far.
/// Returning false cancels the operation: workers stop at their next check
/// and the call throws `Cancelled`.
struct Watch {
  std::function<bool(std::uint64_t done)> poll;
  std::chrono::milliseconds period{100};
};

/// What workers share with a watch: finished units and the cancel request.
struct Progress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> cancel{false};
};

/// Runs `worker()` on `threads` scoped threads and joins them all. A worker
/// that throws lets the others finish; then the call fails with "a scoped
/// thread panicked", the first failure kept as its cause. With `inline_single`
/// a single worker runs on the calling thread, failing the same way. With a
/// `watch`, the calling thread polls it while waiting; a cancelled run throws
/// `Cancelled` once every worker has stopped.
template <class Worker>
void run_scoped(std::uint64_t threads, Worker&& worker, bool inline_single = false,
                const Watch* watch = nullptr, Progress* progress = nullptr) {
  std::mutex mu;
  std::condition_variable finished;
  std::uint64_t running = 0;
  std::exception_ptr first_failure;
  auto body = [&]() noexcept {
    try {
      CancelScope scope(progress != nullptr ? &progress->cancel : nullptr);
      worker();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!first_failure) first_failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu);
    --running;
    finished.notify_all();
  };
  const bool watched = watch != nullptr && watch->poll && progress != nullptr;
  if (inline_single && threads == 1 && !watched) {
    running = 1;
    body();
  } else {
    std::vector<std::thread> started;
    bool spawn_failed = false;
    try {
      started.reserve(threads);
      for (std::uint64_t t = 0; t < threads; ++t) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++running;
        }
        try {
          started.emplace_back(body);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mu);
          --running;
          throw;
        }
      }
    } catch (...) {
      spawn_failed = true;
      if (progress != nullptr) progress->cancel = true;
    }
    if (watched) {
      std::unique_lock<std::mutex> lock(mu);
      while (running > 0) {
        if (finished.wait_for(lock, watch->period, [&] { return running == 0; })) break;
        lock.unlock();
        const bool go_on = watch->poll(progress->done.load());
        lock.lock();
        if (!go_on) progress->cancel = true;
      }
    }
    for (std::thread& t : started) t.join();
    if (spawn_failed) panic("failed to spawn thread");
  }
  if (progress != nullptr && progress->cancel) throw Cancelled();
  if (first_failure) throw Panic::wrapping("a scoped thread panicked", first_failure);
  // The last report; an objection to it (an exception, Ctrl-C) still wins.
  if (watched && !watch->poll(progress->done.load())) throw Cancelled();
}

}  // namespace qel
