// How punctually the machine wakes a sleeping thread while a test runs: a
// watcher thread sleeps 5 ms at a time and keeps the worst lateness it saw.
// A test whose behaviour is a duration with an upper bound (the kill 3 s
// after a stop, the readiness deadline) asserts the bound only when the
// machine could give the time: when the bound is missed while the machine
// woke threads late by `slack` or more, the bound says nothing about the
// code and the test skips with the figure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kestova::test {

class WakeupWatch {
 public:
  WakeupWatch() : thread_([this] { run(); }) {}
  ~WakeupWatch() { stop(); }
  WakeupWatch(const WakeupWatch&) = delete;
  WakeupWatch& operator=(const WakeupWatch&) = delete;

  // Ends the watch (the first call; later ones change nothing): worst()
  // then keeps what was seen until now.
  void stop() {
    if (!stop_.exchange(true)) thread_.join();
  }

  // The worst lateness of one wake-up so far.
  std::chrono::nanoseconds worst() const { return std::chrono::nanoseconds(worst_ns_.load()); }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kStep{5};
    while (!stop_) {
      const Clock::time_point due = Clock::now() + kStep;
      std::this_thread::sleep_until(due);
      const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count();
      worst_ns_.store(std::max<long long>(worst_ns_.load(), late));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long long> worst_ns_{0};
  std::thread thread_;
};

}  // namespace kestova::test

// Asserts `elapsed < bound`; when it is not, but `watch` saw the machine
// wake a thread `slack` or more late, skips the test with that figure.
#define EXPECT_WITHIN_UNLESS_LATE(elapsed, bound, watch, slack)                                              \
  do {                                                                                                      \
    const auto kestova_elapsed_ = (elapsed);                                                                \
    if (kestova_elapsed_ >= (bound) && (watch).worst() >= (slack)) {                                        \
      GTEST_SKIP() << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(kestova_elapsed_).count() \
                   << " ms while the machine woke a sleeping thread up to "                                 \
                   << std::chrono::duration_cast<std::chrono::milliseconds>((watch).worst()).count()        \
                   << " ms late";                                                                          \
    }                                                                                                       \
    EXPECT_LT(kestova_elapsed_, (bound));                                                                   \
  } while (0)
