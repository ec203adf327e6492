// What the end-to-end benchmarks need to measure the engine on a busy
// machine without measuring themselves: busy loops that hold every usable
// core at normal priority, and a real-time priority for the benchmark's own
// sender and receiver threads, so the busy loops delay the engine, not the
// clock-exact input it is measured against or the count of what it sent.
#pragma once

#include <sched.h>
#include <sys/prctl.h>

#include "support/busy_loops.h"

namespace quillon::bench {

// The busy loops themselves are the load test's.
using test::BusyLoops;
using test::usable_cores;

// Puts the calling thread under SCHED_FIFO at `priority` with reset-on-fork
// (a child it starts begins at normal priority) and a 1 us timer slack.
// True when granted. The thread must sleep between its actions.
inline bool realtime_thread(int priority) {
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  sched_param p{};
  p.sched_priority = priority;
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
}

}  // namespace quillon::bench
