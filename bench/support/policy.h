// What the end-to-end benchmarks share to set the engine's real-time
// priority against normal priority in one run, on one machine under one
// load: the engine's scheduling policy as a setting, how the engine is
// started under it, the load and the engine's CPU time as the kernel counts
// them. The policy setting:
//
//   QUILLON_BENCH_POLICY=fifo    the engine's media thread under SCHED_FIFO
//                                at the engine's own priority (15), set by
//                                the benchmark once the engine is ready,
//                                whatever the engine asks for itself;
//   QUILLON_BENCH_POLICY=normal  the engine started where the system refuses
//                                it real time (CAP_SYS_NICE out of its
//                                bounding set, RLIMIT_RTPRIO 0), so it runs
//                                at normal priority whatever it asks for;
//   QUILLON_BENCH_POLICY=both    the two as contestants in alternating turns;
//   unset or empty               the benchmark's own default (the engine as
//                                built, with what it asks for, unless the
//                                benchmark says otherwise).
//
// The engine is started by fork and exec (a capability cannot be dropped
// through posix_spawn); its media thread is its main thread, so its thread
// id is the process id.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quillon::bench {

enum class Policy { as_built, fifo, normal };

// The engine's own real-time priority (the media thread asks for 15).
constexpr int kEngineRealtimePriority = 15;

inline const char* policy_label(Policy p) {
  switch (p) {
    case Policy::fifo: return "fifo";
    case Policy::normal: return "normal";
    case Policy::as_built: break;
  }
  return "as-built";
}

// The policies QUILLON_BENCH_POLICY names, in turn order (`fallback` when
// unset); empty for a value it does not know.
inline std::vector<Policy> policies_from_env(std::vector<Policy> fallback = {Policy::as_built}) {
  const char* v = std::getenv("QUILLON_BENCH_POLICY");
  if (v == nullptr || *v == '\0') return fallback;
  if (std::strcmp(v, "fifo") == 0) return {Policy::fifo};
  if (std::strcmp(v, "normal") == 0) return {Policy::normal};
  if (std::strcmp(v, "both") == 0) return {Policy::fifo, Policy::normal};
  return {};
}

// Starts `argv` (argv[0] the path, null-terminated) with `fd0`, `fd1`, `fd2`
// as its standard descriptors (-1: /dev/null) and at normal priority
// whatever the calling thread has; under Policy::normal real time is out of
// its reach. The pid, or -1.
inline pid_t spawn_with_policy(const std::vector<std::string>& args, Policy policy, int fd0, int fd1,
                               int fd2) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Raw system calls only between fork and exec.
  const int fds[3] = {fd0, fd1, fd2};
  for (int i = 0; i < 3; ++i) {
    const int from = fds[i] >= 0 ? fds[i] : open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    if (from >= 0 && from != i) dup2(from, i);
  }
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  if (policy == Policy::normal) {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, 23 /* CAP_SYS_NICE */, 0, 0, 0);
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

// Once the engine is ready (its loop is about to start): under
// Policy::fifo puts its main thread under SCHED_FIFO at the engine's own
// priority with reset-on-fork. False when that was refused.
inline bool apply_policy(pid_t pid, Policy policy) {
  if (policy != Policy::fifo) return true;
  sched_param p{};
  p.sched_priority = kEngineRealtimePriority;
  return sched_setscheduler(pid, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
}

// A thread's policy as the kernel shows it: "FIFO 15", "OTHER", "?".
inline std::string thread_policy(pid_t tid) {
  const int p = sched_getscheduler(tid);
  sched_param param{};
  if (p < 0 || sched_getparam(tid, &param) != 0) return "?";
  switch (p & ~SCHED_RESET_ON_FORK) {
    case SCHED_FIFO: return "FIFO " + std::to_string(param.sched_priority);
    case SCHED_RR: return "RR " + std::to_string(param.sched_priority);
    case SCHED_OTHER: return "OTHER";
    default: return "other";
  }
}

// CPU time of one thread so far, in ns, from its /proc task directory: the
// first field of its schedstat is the scheduler's own count of the time it
// ran, far finer than the clock ticks of /proc/PID/stat.
inline uint64_t thread_cpu_ns(const std::string& task_dir) {
  uint64_t ns = 0;
  if (FILE* f = std::fopen((task_dir + "/schedstat").c_str(), "r")) {
    unsigned long long run = 0;
    if (std::fscanf(f, "%llu", &run) == 1) ns = run;
    std::fclose(f);
  }
  return ns;
}

// CPU time of every thread of a process so far, in ns.
inline uint64_t process_cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') total += thread_cpu_ns(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return total;
}

// The 1-minute load average.
inline double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// QUILLON_BENCH_BUSY: how many busy loops hold the machine during the
// measured input ("all": one per usable core); `fallback` when unset.
inline long busy_from_env(long fallback, long all) {
  const char* v = std::getenv("QUILLON_BENCH_BUSY");
  if (v == nullptr || *v == '\0') return fallback;
  if (std::strcmp(v, "all") == 0) return all;
  const long n = std::atol(v);
  return n >= 0 ? n : fallback;
}

}  // namespace quillon::bench
