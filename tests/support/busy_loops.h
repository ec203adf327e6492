// Busy loops that keep a machine's cores occupied at normal priority, for
// the load test and the busy-machine benchmarks: header-only, with nothing
// but system calls, so a benchmark can use it without the test libraries.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace quillon::test {

// The processors this process may run on (its affinity, not the machine's
// count: a run under taskset sees only its own).
inline long usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return sysconf(_SC_NPROCESSORS_ONLN);
  return CPU_COUNT(&set);
}

// `count` spinning child processes at normal priority, each ending on its
// own after `seconds` at the latest (so none outlives a run that is
// killed); the destructor kills and reaps whatever still runs, by pid.
class BusyLoops {
 public:
  BusyLoops(long count, int seconds) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Normal priority whatever the forking thread had, and only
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

}  // namespace quillon::test
