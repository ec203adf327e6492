// The thread that runs a media loop driven by its own deadlines asks the
// system for real-time scheduling: for the repack's release clock and the
// bridge's resampled output the main thread runs SCHED_FIFO at a modest
// priority, with reset-on-fork, and no other thread of the engine does. A
// plain bridge route, which only answers datagrams, stays at normal priority
// even where real time is allowed. Where the system refuses, every mode runs
// at normal priority and says nothing about it. Read from the kernel's view
// of the running engine.
#include <gtest/gtest.h>
#include <sched.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quillon {
namespace {

using test::EngineProcess;
using test::Millis;
using test::UdpSocket;

constexpr Millis kBound(15000);

// A thread of this process asks for what the engine asks for. An empty
// answer: it may; otherwise why not.
std::string realtime_refusal() {
  std::string why;
  std::thread probe([&why] {
    sched_param p{};
    p.sched_priority = 15;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) why = std::strerror(errno);
  });
  probe.join();
  return why;
}

struct ThreadPolicy {
  int tid = 0;
  int policy = -1;  // as sched_getscheduler answers: SCHED_RESET_ON_FORK ORed in
  int priority = -1;
};

// Every thread of `pid` with its policy and priority.
std::vector<ThreadPolicy> thread_policies(pid_t pid) {
  std::vector<ThreadPolicy> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadPolicy t;
    t.tid = std::stoi(e->d_name);
    t.policy = sched_getscheduler(t.tid);
    sched_param p{};
    if (sched_getparam(t.tid, &p) == 0) t.priority = p.sched_priority;
    out.push_back(t);
  }
  closedir(d);
  return out;
}

struct ModeRow {
  const char* name;
  bool bridge;
  // The route's words after the input and output ports' own (the bridge's
  // "--json-status" comes last in every row).
  std::vector<std::string> extra;
  bool realtime_where_allowed;
  const char* stderr_before_ready = "";  // what the bridge says before "ready"
};

const ModeRow kModes[] = {
    {"plain bridge", true, {}, false},
    {"resampled bridge", true, {"--pcm-rate", "96000", "--pcm-output-rate", "48000"}, true},
    // The PTP egress preview on loopback with the local clock snapshot: no
    // grandmaster answers, so the output waits on its slots unqualified, but
    // the loop and its request are the same.
    {"PTP egress bridge", true,
     {"--output-interface", "lo", "--ptp-egress-preview", "--ptp-interface", "lo",
      "--ptp-local-snapshot", "--ptp-grandmaster", "001B21FFFE123456", "--ptp-domain", "0",
      "--ptp-transport-specific", "0"},
     true,
     "PTP preview: egress clock only; source timing is not qualified\n"},
    {"repack", false, {}, true},
};

// Starts the mode on fresh loopback ports through exec_with with `helper`
// options, and waits until the loop has written a stats line: by then the
// thread has made its request.
void start_and_reach_the_loop(EngineProcess& engine, const ModeRow& row,
                              const std::vector<std::string>& helper) {
  std::string rx, tx;
  {
    UdpSocket picks[2];  // held together: two different ports, free again below
    rx = std::to_string(picks[0].port());
    tx = std::to_string(picks[1].port());
  }
  std::vector<std::string> args = helper;
  args.push_back("--");
  args.push_back(test::engine_path());
  std::vector<std::string> mode =
      row.bridge ? std::vector<std::string>{"l24", rx, "96", "2", "l24", tx, "97", "1,2"}
                 : std::vector<std::string>{"--repack-pcm-matrix", "l16", "48",
                                            "127.0.0.1:" + tx + ":97", "1",
                                            "1:127.0.0.1:" + rx + ":96"};
  mode.insert(mode.end(), row.extra.begin(), row.extra.end());
  if (row.bridge) mode.push_back("--json-status");
  args.insert(args.end(), mode.begin(), mode.end());
  ASSERT_TRUE(engine.start_program(EXEC_WITH_PATH, args));
  const auto ready = engine.read_stdout_line(kBound);
  ASSERT_TRUE(ready.has_value()) << engine.stderr_text();
  ASSERT_NE(ready->find("\"event\":\"ready\""), std::string::npos) << *ready;
  const auto stats = engine.read_stdout_line(kBound);
  ASSERT_TRUE(stats.has_value()) << engine.stderr_text();
  ASSERT_NE(stats->find("\"final\":false"), std::string::npos) << *stats;
}

// What a run leaves on standard error: the bridge's "ready" and counter
// line (after the PTP preview's note), nothing from the repack; never a word
// about scheduling.
std::string expected_stderr(const ModeRow& row) {
  return row.bridge ? std::string(row.stderr_before_ready) + "ready\nsent=0 rejected=0 send_errors=0\n"
                    : "";
}

// Granted (this process may use SCHED_FIFO, so the engine may too): in a
// mode driven by its own deadlines (the repack's release clock, the
// bridge's resampled or PTP-paced output) the main thread, which runs the
// loop, is SCHED_FIFO with reset-on-fork at a modest priority (10 to 20,
// below the kernel's interrupt threads at 50); in the plain bridge it stays
// at normal priority; the standard-input watcher stays at normal priority
// in every mode (the PTP preview's observer too).
TEST(MediaThreadPriority, TakesRealTimeOnlyForDeadlineDrivenLoopsWhereAllowed) {
  const std::string refusal = realtime_refusal();
  if (!refusal.empty()) GTEST_SKIP() << "this process may not use SCHED_FIFO: " << refusal;
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(row.name);
    EngineProcess engine;
    start_and_reach_the_loop(engine, row, {});
    if (HasFatalFailure()) return;
    const std::vector<ThreadPolicy> threads = thread_policies(engine.pid());
    ASSERT_GE(threads.size(), 2u) << "the loop and the standard-input watcher";
    for (const ThreadPolicy& t : threads) {
      SCOPED_TRACE("thread " + std::to_string(t.tid));
      if (t.tid == engine.pid() && row.realtime_where_allowed) {
        EXPECT_EQ(t.policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
        EXPECT_GE(t.priority, 10);
        EXPECT_LE(t.priority, 20);
      } else {
        EXPECT_EQ(t.policy, SCHED_OTHER);
      }
    }
    engine.close_stdin();
    EXPECT_EQ(engine.wait_exit(kBound), 0);
    EXPECT_EQ(engine.stderr_text(), expected_stderr(row));
    EXPECT_NE(engine.stdout_text().find("\"final\":true"), std::string::npos);
  }
}

// Refused (no CAP_SYS_NICE, RLIMIT_RTPRIO 0): every thread runs at normal
// priority, the run goes on as usual and ends in order, and standard error
// carries only what it always does.
TEST(MediaThreadPriority, RunsAtNormalPriorityWhereRefused) {
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(row.name);
    EngineProcess engine;
    start_and_reach_the_loop(engine, row, {"--no-realtime"});
    if (HasFatalFailure()) return;
    for (const ThreadPolicy& t : thread_policies(engine.pid())) {
      SCOPED_TRACE("thread " + std::to_string(t.tid));
      EXPECT_EQ(t.policy, SCHED_OTHER);
    }
    const auto next = engine.read_stdout_line(kBound);
    ASSERT_TRUE(next.has_value()) << "the loop goes on";
    engine.close_stdin();
    EXPECT_EQ(engine.wait_exit(kBound), 0);
    EXPECT_EQ(engine.stderr_text(), expected_stderr(row));
    EXPECT_NE(engine.stdout_text().find("\"final\":true"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillon
