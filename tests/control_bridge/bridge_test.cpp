// Bridge runs with fake engines: readiness, stop, the end of a run, the
// monitor's handling of status values, engines that leave processes behind,
// thread-creation failures, shutdown racing starts, and memory under huge
// status lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "bridge_fixture.h"
#include "control_runner/launchers.h"
#include "control_runner/processes.h"
#include "control_runner/punctuality.h"
#include "monitor.h"
#include "runner.h"
#include "thread_start.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::Clock;
using test::kPatience;
using test::timeline_messages;

constexpr const char* kReadyThenWait = "printf '{\"event\":\"ready\"}\\n'; exec cat >/dev/null";

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

class BridgeRunTest : public test::BridgeFixture {};

// Ready turns "starting" into "running" once; a stats line before it is
// only stored; the stop ends the run "stopped" with the final line stored.
TEST_F(BridgeRunTest, ReadyStopAndFinalLine) {
  make_bridge(dir_.script("engine",
                          wait_for_gate("start") + "\n"
                          "printf '{\"event\":\"stats\",\"received\":1,\"input_peak\":[5]}\\n'\n" +
                          wait_for_gate("ready") + "\n"
                          "printf '{\"event\":\"ready\"}\\n{\"event\":\"ready\"}\\n'\n"
                          "printf '{\"event\":\"stats\",\"after\":\"ready\"}\\n'\n"
                          "cat >/dev/null\n"
                          "printf '{\"event\":\"stats\",\"final\":true,\"received\":9}\\n'"));
  ASSERT_FALSE(bridge_->start());
  EXPECT_EQ(bridge_->snapshot().state, BridgeState::starting);
  open_gate("start");
  BridgeSnapshot s = wait_for([](const BridgeSnapshot& x) { return !x.stats.is_null(); }, kPatience);
  EXPECT_EQ(s.state, BridgeState::starting);
  EXPECT_EQ(s.stats, json::parse(R"({"event":"stats","received":1,"input_peak":[5]})"));
  EXPECT_FALSE(s.health.live);
  EXPECT_TRUE(s.health.meters.empty());
  EXPECT_TRUE(s.timeline.empty());

  open_gate("ready");
  // The line after both ready lines: both have been handled once it shows.
  s = wait_for([](const BridgeSnapshot& x) { return x.stats.contains("after"); }, kPatience);
  EXPECT_EQ(s.state, BridgeState::running);
  EXPECT_EQ(timeline_messages(s), std::vector<std::string>{"Bridge media engine ready."});
  EXPECT_EQ(s.timeline[0].level, "info");
  EXPECT_TRUE(thread_named("bridge-media"));

  bridge_->stop();
  EXPECT_EQ(bridge_->snapshot().state, BridgeState::stopping);
  bridge_->stop();
  EXPECT_EQ(bridge_->snapshot().state, BridgeState::stopping);
  s = wait_for_end(kPatience);
  EXPECT_EQ(s.state, BridgeState::stopped);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(timeline_messages(s),
            (std::vector<std::string>{"Bridge media engine ready.", "Bridge stopped."}));
  EXPECT_EQ(s.stats, json::parse(R"({"event":"stats","final":true,"received":9})"));
  EXPECT_TRUE(s.health.alerts.empty());
  bridge_->shutdown();
  EXPECT_FALSE(thread_named("bridge-media"));
}

// Values that are not a known event are ignored; a ready line arriving
// after a stop leaves "stopping".
TEST_F(BridgeRunTest, IgnoredValuesAndReadyWhileStopping) {
  make_bridge(dir_.script("engine",
                          "printf '{\"no_event\":1}\\n{\"event\":5}\\n{\"event\":\"Ready\"}\\n[\"event\",\"ready\"]\\n7\\n'\n"
                          "printf '{\"event\":\"stats\",\"marker\":1}\\n'\n"
                          "cat >/dev/null\n"
                          "printf '{\"event\":\"ready\"}\\n'\n"
                          "sleep 0.2"));
  ASSERT_FALSE(bridge_->start());
  // The marker follows the ignored values: they have been handled once it shows.
  BridgeSnapshot s = wait_for([](const BridgeSnapshot& x) { return !x.stats.is_null(); }, kPatience);
  EXPECT_EQ(s.stats, json::parse(R"({"event":"stats","marker":1})"));
  EXPECT_EQ(s.state, BridgeState::starting);
  EXPECT_TRUE(s.timeline.empty());
  bridge_->stop();
  s = wait_for([](const BridgeSnapshot& x) { return x.state != BridgeState::stopping; }, kPatience);
  EXPECT_EQ(s.state, BridgeState::stopped);
  EXPECT_EQ(timeline_messages(s), std::vector<std::string>{"Bridge stopped."});
}

// No ready line: the run is stopped 5 s after the start and fails with the
// readiness sentence although the engine itself exits cleanly.
TEST_F(BridgeRunTest, NoReadinessFailsAfterFiveSeconds) {
  make_bridge(dir_.script("engine", "exec cat >/dev/null"));
  test::WakeupWatch watch;
  const Clock::time_point begin = Clock::now();
  ASSERT_FALSE(bridge_->start());
  BridgeSnapshot s = wait_for_end(kPatience);
  const auto elapsed = Clock::now() - begin;
  EXPECT_EQ(s.state, BridgeState::failed);
  EXPECT_EQ(s.error, "The media engine did not report readiness.");
  EXPECT_EQ(s.health.alerts, std::vector<std::string>{"The media engine did not report readiness."});
  ASSERT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.timeline[0].level, "warning");
  EXPECT_GE(elapsed, kReadinessDeadline);
  EXPECT_WITHIN_UNLESS_LATE(elapsed, kReadinessDeadline + milliseconds(600), watch, milliseconds(150));
}

// A ready line that comes after the deadline has raised the stop flag (the
// engine writes it once its input has ended) still sets "running", but the
// run fails.
TEST_F(BridgeRunTest, LateReadinessStillFails) {
  make_bridge(dir_.script("engine", "cat >/dev/null; printf '{\"event\":\"ready\"}\\n'"));
  ASSERT_FALSE(bridge_->start());
  const BridgeSnapshot s = wait_for_end(kPatience);
  EXPECT_EQ(s.state, BridgeState::failed);
  EXPECT_EQ(timeline_messages(s), (std::vector<std::string>{"Bridge media engine ready.",
                                                            "The media engine did not report readiness."}));
}

// A stop at 4 s, before the deadline: the run ends "stopped".
TEST_F(BridgeRunTest, StopBeforeDeadlineEndsStopped) {
  make_bridge(dir_.script("engine", "exec cat >/dev/null"));
  const Clock::time_point begin = Clock::now();
  ASSERT_FALSE(bridge_->start());
  std::this_thread::sleep_until(begin + seconds(4));
  bridge_->stop();
  const auto stopped_at = Clock::now() - begin;
  // The deadline counts from after the start began; a stop that came
  // later than it (a stalled machine) tests something else.
  if (stopped_at >= kReadinessDeadline) {
    GTEST_SKIP() << "the stop meant for 4 s came "
                 << std::chrono::duration_cast<milliseconds>(stopped_at).count() << " ms after the start";
  }
  BridgeSnapshot s = wait_for_end(kPatience);
  EXPECT_EQ(s.state, BridgeState::stopped);
  std::this_thread::sleep_until(begin + kReadinessDeadline + milliseconds(500));  // past the deadline
  s = bridge_->snapshot();
  EXPECT_EQ(s.state, BridgeState::stopped);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(timeline_messages(s), std::vector<std::string>{"Bridge stopped."});
}

// A launch failure is recorded in a cycle that sees the runner end; a later
// start clears it. The second run's runner is held back until the test has
// seen what the start itself left.
TEST_F(BridgeRunTest, LaunchFailureRecordedThenClearedByStart) {
  test::GatedLauncher gate(ThreadRole::media);
  make_bridge(dir_.path("no-such-engine"), Route::default_route(), gate.launcher());
  gate.open();
  ASSERT_FALSE(bridge_->start());
  BridgeSnapshot s = wait_for_end(kPatience);
  const std::string text = "Could not launch audio processing: No such file or directory";
  EXPECT_EQ(s.state, BridgeState::failed);
  EXPECT_EQ(s.error, text);
  EXPECT_EQ(s.health.alerts, std::vector<std::string>{text});
  ASSERT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.timeline[0].message, text);
  EXPECT_EQ(s.timeline[0].level, "warning");

  gate.close();
  ASSERT_FALSE(bridge_->start());
  s = bridge_->snapshot();
  EXPECT_EQ(s.state, BridgeState::starting);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(s.timeline.empty());
  gate.open();
  EXPECT_EQ(wait_for_end(kPatience).state, BridgeState::failed);
}

// An engine failure line becomes the error; "ready" is skipped.
TEST_F(BridgeRunTest, EngineFailureLineBecomesTheError) {
  make_bridge(dir_.script("engine", "echo ready >&2; echo 'Bridge output A setup: Network is unreachable' >&2; exit 1"));
  ASSERT_FALSE(bridge_->start());
  const BridgeSnapshot s = wait_for_end(kPatience);
  EXPECT_EQ(s.state, BridgeState::failed);
  EXPECT_EQ(s.error, "Bridge output A setup: Network is unreachable");
}

// 100 lines written at once arrive in order, at most 32 per 50 ms cycle.
// Each look is bracketed by the times before and after it, so a look that
// was held up is never taken for a quick one.
TEST_F(BridgeRunTest, BurstOfLinesArrivesInOrderBoundedPerCycle) {
  std::string lines = "{\"event\":\"ready\"}\n";
  for (int i = 0; i < 100; ++i) lines += "{\"event\":\"stats\",\"seq\":" + std::to_string(i) + "}\n";
  const std::string data = dir_.file("lines.txt", lines);
  make_bridge(dir_.script("engine", "sleep 0.2; cat '" + data + "'; exec cat >/dev/null"));
  ASSERT_FALSE(bridge_->start());
  struct Look {
    Clock::time_point before, after;
    int seq;  // the "seq" of the stored line; -1 before any
  };
  std::vector<Look> looks;
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    Look look;
    look.before = Clock::now();
    const BridgeSnapshot s = bridge_->snapshot();
    look.after = Clock::now();
    look.seq = s.stats.is_object() ? s.stats["seq"].get<int>() : -1;
    looks.push_back(look);
    if (look.seq == 99) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(looks.back().seq, 99);
  Clock::time_point before_first = looks.front().before;  // the last look that saw nothing yet
  for (std::size_t i = 1; i < looks.size(); ++i) {
    const Look& earlier = looks[i - 1];
    const Look& later = looks[i];
    EXPECT_GE(later.seq, earlier.seq);  // in order
    if (later.seq < 0) before_first = later.before;
    // Cycles are at least 50 ms apart: what two looks less than that apart
    // saw applied comes from one cycle.
    if (later.after - earlier.before < kMonitorInterval) {
      EXPECT_LE(later.seq - earlier.seq, 32) << i;
    }
  }
  // 100 values take four cycles, so three pauses lie between the first
  // value and the last.
  EXPECT_GE(looks.back().after - before_first, 3 * kMonitorInterval);
}

// A monitor or runner that cannot be created, for want of resources or of
// memory: nothing is launched, the start answers and records the sentence,
// and the next start goes through.
TEST_F(BridgeRunTest, ThreadCreationFailureAtStart) {
  const std::string marker = dir_.path("launched");
  const std::string engine = dir_.script("engine", "touch '" + marker + "'; " + kReadyThenWait);
  for (ThreadRole role : {ThreadRole::monitor, ThreadRole::media}) {
    for (test::Refusal refusal : {test::Refusal::resources, test::Refusal::memory}) {
      SCOPED_TRACE(test::refusal_name(role, refusal));
      make_bridge(engine, Route::default_route(), test::refusing_launcher(role, refusal));
      EXPECT_EQ(bridge_->start(), "Could not start the media engine.");
      const BridgeSnapshot s = bridge_->snapshot();
      EXPECT_EQ(s.state, BridgeState::failed);
      EXPECT_EQ(s.error, "Could not start the media engine.");
      ASSERT_EQ(s.timeline.size(), 1u);
      EXPECT_EQ(s.timeline[0], (TimelineEntry{s.timeline[0].at, "Could not start the media engine.", "warning"}));
      // Nothing was left in progress: the next start goes through, and it
      // is the first to launch the engine.
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_FALSE(std::filesystem::exists(marker));
      ASSERT_FALSE(bridge_->start());
      EXPECT_EQ(wait_for_state(BridgeState::running, kPatience).state, BridgeState::running);
      EXPECT_TRUE(std::filesystem::exists(marker));
      bridge_->shutdown();
      std::filesystem::remove(marker);
    }
  }
}

// A reader that cannot be created: the engine is stopped and reaped, and
// the run ends as a panic.
TEST_F(BridgeRunTest, ReaderCreationFailureEndsAsPanic) {
  const std::string pid_file = dir_.path("pid");
  make_bridge(dir_.script("engine", "echo $$ > '" + pid_file + "'; " + kReadyThenWait), Route::default_route(),
              test::refusing_launcher(ThreadRole::stderr_collector, test::Refusal::resources));
  ASSERT_FALSE(bridge_->start());
  const BridgeSnapshot s = wait_for_end(kPatience);
  EXPECT_EQ(s.state, BridgeState::failed);
  EXPECT_EQ(s.error, "The media engine panicked.");
  const std::string pid = test::read_pid(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
}

// An engine that leaves a process of its own holding its output pipes (as
// a wrapper script or a forking engine does): the stop ends the run within
// 4 s (3 s when the engine ignores its input), a new start is accepted, and
// after the shutdown nothing of either run is left.
TEST_F(BridgeRunTest, EngineLeavingAProcessHoldingItsPipes) {
  struct Case {
    const char* name;
    const char* after_ready;  // what the engine does once it has reported ready
  } cases[] = {
      {"stops_on_input_end", "cat >/dev/null; exit 0"},
      {"ignores_input_end", "exec sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pids = dir_.path(std::string("left-over-") + c.name);
    make_bridge(dir_.script(c.name, "sleep 30 & echo $! >> '" + pids + "'; printf '{\"event\":\"ready\"}\\n'; " +
                                        c.after_ready));
    ASSERT_FALSE(bridge_->start());
    ASSERT_EQ(wait_for_state(BridgeState::running, kPatience).state, BridgeState::running);
    test::WakeupWatch watch;
    const Clock::time_point stopped = Clock::now();
    bridge_->stop();
    const BridgeSnapshot s = wait_for_end(milliseconds(8000));
    const auto elapsed = Clock::now() - stopped;
    ASSERT_EQ(s.state, BridgeState::stopped);
    EXPECT_WITHIN_UNLESS_LATE(elapsed, seconds(4), watch, milliseconds(300));

    ASSERT_FALSE(bridge_->start());
    ASSERT_EQ(wait_for_state(BridgeState::running, kPatience).state, BridgeState::running);
    bridge_->shutdown();
    std::ifstream list(pids);
    int count = 0;
    for (std::string pid; list >> pid; ++count) {
      EXPECT_TRUE(test::process_ends_within(pid, milliseconds(2000))) << "left-over process " << pid;
    }
    EXPECT_EQ(count, 2);
  }
}

// Shutdown during a run whose engine ignores the end of its input returns
// once the kill has ended it (about 3 s); a second call returns at once;
// later starts are refused.
TEST_F(BridgeRunTest, ShutdownWaitsForTheRunThenRefusesStarts) {
  make_bridge(dir_.script("engine", "printf '{\"event\":\"ready\"}\\n'; exec sleep 30"));
  ASSERT_FALSE(bridge_->start());
  ASSERT_EQ(wait_for_state(BridgeState::running, kPatience).state, BridgeState::running);
  test::WakeupWatch watch;
  Clock::time_point begin = Clock::now();
  bridge_->shutdown();
  const auto first = Clock::now() - begin;
  EXPECT_GE(first, kKillDelay);
  EXPECT_WITHIN_UNLESS_LATE(first, kKillDelay + milliseconds(500), watch, milliseconds(150));
  const BridgeSnapshot s = bridge_->snapshot();
  EXPECT_EQ(s.state, BridgeState::stopped);
  begin = Clock::now();
  bridge_->shutdown();
  // Nothing left to wait for: far less than one monitor cycle.
  EXPECT_WITHIN_UNLESS_LATE(Clock::now() - begin, kMonitorInterval, watch, milliseconds(25));
  EXPECT_EQ(bridge_->start(), "The application is shutting down.");
  EXPECT_FALSE(thread_named("bridge-media"));
}

// Starts in a tight loop on another thread racing shutdown never leave a
// run behind.
TEST_F(BridgeRunTest, StartsRacingShutdownLeaveNoRun) {
  const std::string engine = dir_.script("engine", kReadyThenWait);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_ms(0, 150);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    make_bridge(engine);
    std::atomic<int> starts{0};
    std::thread starter([&] {
      for (;;) {
        const std::optional<std::string> answer = bridge_->start();
        if (!answer) {
          ++starts;
        } else if (*answer == "The application is shutting down.") {
          return;
        }
      }
    });
    std::this_thread::sleep_for(milliseconds(delay_ms(random)));
    bridge_->shutdown();
    starter.join();
    const BridgeSnapshot s = bridge_->snapshot();
    EXPECT_TRUE(s.state == BridgeState::stopped || s.state == BridgeState::failed) << bridge_state_name(s.state);
    EXPECT_LE(starts.load(), 1);
    EXPECT_FALSE(thread_named("bridge-media"));
  }
}

// An engine writing valid stats lines of 1,000,000 bytes, as fast as the
// pipe takes them, with small ones between: the big ones are skipped, the
// small ones still arrive, resident memory stays under 64 MiB through the
// whole run, and the state is answered within 1 s. Measured in a process
// of its own built without the sanitizers, whose allocator keeps freed
// memory resident on purpose.
TEST_F(BridgeRunTest, HugeStatusLinesKeepMemoryBounded) {
  const std::string engine =
      dir_.script("engine", std::string("exec '") + CONTROL_FAKE_ENGINE + "' --big-lines \"$@\"");
  const std::string command = std::string("timeout 60 '") + CONTROL_MEMORY_PROBE + "' '" + engine + "' '" +
                              dir_.path("config") + "' 3000";
  FILE* probe = popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, probe)) output += buffer;
  ASSERT_EQ(pclose(probe), 0) << output;
  const json report = json::parse(output);
  EXPECT_LT(report["peak_kib"].get<long>(), 64 * 1024) << output;
  EXPECT_LT(report["longest_answer_ms"].get<long>(), 1000) << output;
  EXPECT_EQ(report["state"], "running") << output;
  EXPECT_GT(report["answers_with_stats"].get<long>(), 0) << output;
}

}  // namespace
}  // namespace kestova
