/*
 * Measures whether the machine starved one timed stretch of a test. A StarvationProbe reads the
 * clock and the kernel's total CPU stall at construction, and its WakeupWatch records how late it
 * wakes. stop() takes the closing readings once; the destructor, starved() and figures() all call
 * it, so a probe that is never stopped explicitly still closes its stretch. starved() judges the
 * stretch, and expect_duration_within uses that verdict to decide whether a test over its target
 * fails or is skipped.
 */
#include "starvation_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace kestova::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr double kStarvedPressure = 0.10;
constexpr microseconds kStarvedWakeUp{50000};

// Microseconds that runnable tasks have spent waiting for a CPU since boot
// ("some total" of /proc/pressure/cpu); nothing where the kernel keeps no
// such count.
std::optional<long long> cpu_stall_us() {
  std::ifstream in("/proc/pressure/cpu");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("some ")) continue;
    const std::size_t at = line.find("total=");
    if (at == std::string::npos) return std::nullopt;
    // "total=" is six characters, so the number starts six past the match; stoll stops at the end
    // of the digits.
    return std::stoll(line.substr(at + 6));
  }
  // Reached when the file is missing or unreadable, or has no "some " line.
  return std::nullopt;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

StarvationProbe::StarvationProbe() : begin_(Clock::now()), stall_begin_us_(cpu_stall_us()) {}

StarvationProbe::~StarvationProbe() { stop(); }

void StarvationProbe::stop() {
  // exchange returns the old flag: the first call sees false and records the end, and every later
  // call returns here, so the stretch cannot be extended.
  if (std::exchange(stopped_, true)) return;
  end_ = Clock::now();
  stall_end_us_ = cpu_stall_us();
  wakeups_.stop();
}

long long StarvationProbe::worst_late_us() const {
  return duration_cast<microseconds>(wakeups_.worst()).count();
}

bool StarvationProbe::starved() {
  stop();
  const double stretch_us = seconds(end_ - begin_) * 1e6;
  // Both stall readings are needed, or the check falls through to wake-up lateness alone. Example:
  // over 4 s (4,000,000 µs) the stall total grows by 500,000 µs, which is more than 400,000, so
  // the stretch counts as starved.
  if (stall_begin_us_ && stall_end_us_ && stretch_us > 0 &&
      static_cast<double>(*stall_end_us_ - *stall_begin_us_) > kStarvedPressure * stretch_us) {
    return true;
  }
  return worst_late_us() > kStarvedWakeUp.count();
}

std::string StarvationProbe::figures() {
  stop();
  char text[160];
  const double stretch = seconds(end_ - begin_);
  if (stall_begin_us_ && stall_end_us_ && stretch > 0) {
    // Stall growth over the stretch, in percent. Example: 1,400,000 µs stalled over 4.1 s gives
    // 100 × 1.4e6 / 4.1e6 ≈ 34 %. Text longer than the buffer is truncated by snprintf.
    std::snprintf(text, sizeof text, "CPU pressure %.0f %% of %.1f s, worst wake-up %lld ms late",
                  100.0 * static_cast<double>(*stall_end_us_ - *stall_begin_us_) / (stretch * 1e6), stretch,
                  worst_late_us() / 1000);
  } else {
    std::snprintf(text, sizeof text, "no CPU pressure figures, worst wake-up %lld ms late in %.1f s",
                  worst_late_us() / 1000, stretch);
  }
  return text;
}

void expect_duration_within(std::string_view what, Clock::duration took, Clock::duration target,
                            Clock::duration fault, StarvationProbe& probe) {
  const long long took_ms = duration_cast<milliseconds>(took).count();
  const long long target_ms = duration_cast<milliseconds>(target).count();
  // The fault bound is checked first and always fails, whatever the probe says.
  if (took >= fault) {
    ADD_FAILURE() << what << " took " << took_ms << " ms, past the fault bound of "
                  << duration_cast<milliseconds>(fault).count() << " ms (" << probe.figures() << ")";
    return;
  }
  if (took < target) return;
  // GTEST_SKIP returns from this function, so the failure below is reached only when the probe saw
  // no starvation.
  if (probe.starved()) {
    GTEST_SKIP() << what << " took " << took_ms << " ms, past its " << target_ms
                 << " ms target, on a machine that kept this test waiting (" << probe.figures() << ")";
  }
  ADD_FAILURE() << what << " took " << took_ms << " ms, past its " << target_ms << " ms target ("
                << probe.figures() << ")";
}

}  // namespace kestova::test
