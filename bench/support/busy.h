// What the end-to-end benchmarks need to measure the engine on a busy
// machine without measuring themselves: busy loops that hold every usable
// core at normal priority, and a real-time priority for the benchmark's own
// sender and receiver threads, so the busy loops delay the engine, not the
// clock-exact input it is measured against or the count of what it sent.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace quillon::bench {

// The processors this process may run on (its affinity, not the machine's
// count: a run under taskset sees only its own).
inline long usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return sysconf(_SC_NPROCESSORS_ONLN);
  return CPU_COUNT(&set);
}

// One spinning child process per usable core at normal priority, each
// ending on its own after `seconds` at the latest (so none outlives a
// benchmark that is killed); the destructor kills and reaps them by pid.
class BusyLoops {
 public:
  BusyLoops(long count, int seconds) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Normal priority whatever the parent's thread had, and only
        // async-signal-safe calls after fork in a threaded process.
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        volatile unsigned long spin = 0;
        do {
          for (int k = 0; k < 100000; ++k) spin = spin + 1;
          clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec - start.tv_sec < seconds);
        _exit(0);
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  size_t count() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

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
