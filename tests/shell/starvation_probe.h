// Whether the machine gave a timed stretch of a test the time it needed.
// A duration in these tests is checked against two bounds: the fault bound,
// which only the fault under test crosses (an exit held by a 60 s lookup, a
// call that never returns) and which always fails the test; and the target
// a healthy machine meets (a 3 s kill delay plus moments), which fails the
// test only when the machine was not starved meanwhile, and otherwise skips
// it with the figures. Starved: CPU pressure (the kernel's PSI "some" share:
// runnable tasks kept waiting) above 10 % of the stretch, or a sleeping
// thread of this process (a WakeupWatch) woken more than 50 ms late.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "control_runner/punctuality.h"

namespace kestova::test {

class StarvationProbe {
 public:
  StarvationProbe();  // starts measuring
  ~StarvationProbe();
  StarvationProbe(const StarvationProbe&) = delete;
  StarvationProbe& operator=(const StarvationProbe&) = delete;

  // Ends the stretch (the first call counts; later ones change nothing).
  void stop();
  bool starved();
  std::string figures();  // "CPU pressure 34 % of 4.1 s, worst wake-up 12 ms late"

 private:
  long long worst_late_us() const;

  std::chrono::steady_clock::time_point begin_, end_;
  std::optional<long long> stall_begin_us_, stall_end_us_;
  bool stopped_ = false;
  WakeupWatch wakeups_;  // a sleeping thread of this process, and how late it woke
};

// Checks `took` against both bounds (see above): past `fault` the test
// fails; past `target` it fails when `probe` saw a machine that gave the
// time, else it is skipped with the figures. `what` names the stretch.
void expect_duration_within(std::string_view what, std::chrono::steady_clock::duration took,
                            std::chrono::steady_clock::duration target, std::chrono::steady_clock::duration fault,
                            StarvationProbe& probe);

}  // namespace kestova::test
