// Bridge runs with fake engines: readiness, stop, the end of a run, the
// monitor's handling of status values, thread-creation failures and
// shutdown racing starts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "bridge_fixture.h"
#include "monitor.h"
#include "thread_start.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::Clock;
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
                          "printf '{\"event\":\"stats\",\"received\":1,\"input_peak\":[5]}\\n'\n"
                          "printf '{\"event\":\"ready\"}\\n{\"event\":\"ready\"}\\n'\n"
                          "cat >/dev/null\n"
                          "printf '{\"event\":\"stats\",\"final\":true,\"received\":9}\\n'"));
  ASSERT_FALSE(bridge_->start());
  EXPECT_EQ(bridge_->snapshot().state, "starting");
  BridgeSnapshot s = wait_for_state("running", milliseconds(3000));
  ASSERT_EQ(s.state, "running");
  s = wait_for([](const BridgeSnapshot& x) { return !x.stats.is_null(); }, milliseconds(1000));
  std::this_thread::sleep_for(milliseconds(150));  // the second ready line is handled too
  s = bridge_->snapshot();
  EXPECT_EQ(timeline_messages(s), std::vector<std::string>{"Bridge media engine ready."});
  EXPECT_EQ(s.timeline[0].level, "info");
  EXPECT_EQ(s.stats, json::parse(R"({"event":"stats","received":1,"input_peak":[5]})"));
  EXPECT_FALSE(s.health.live);
  EXPECT_TRUE(s.health.meters.empty());
  EXPECT_TRUE(thread_named("bridge-media"));

  bridge_->stop();
  EXPECT_EQ(bridge_->snapshot().state, "stopping");
  bridge_->stop();
  EXPECT_EQ(bridge_->snapshot().state, "stopping");
  s = wait_for_end(milliseconds(3000));
  EXPECT_EQ(s.state, "stopped");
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
                          "cat >/dev/null\n"
                          "printf '{\"event\":\"ready\"}\\n'\n"
                          "sleep 0.2"));
  ASSERT_FALSE(bridge_->start());
  std::this_thread::sleep_for(milliseconds(300));
  BridgeSnapshot s = bridge_->snapshot();
  EXPECT_EQ(s.state, "starting");
  EXPECT_TRUE(s.timeline.empty());
  EXPECT_TRUE(s.stats.is_null());
  bridge_->stop();
  s = wait_for([](const BridgeSnapshot& x) { return x.state != "stopping"; }, milliseconds(3000));
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(timeline_messages(s), std::vector<std::string>{"Bridge stopped."});
}

// No ready line: the run is stopped 5 s after the start and fails with the
// readiness sentence although the engine itself exits cleanly.
TEST_F(BridgeRunTest, NoReadinessFailsAfterFiveSeconds) {
  make_bridge(dir_.script("engine", "exec cat >/dev/null"));
  const Clock::time_point begin = Clock::now();
  ASSERT_FALSE(bridge_->start());
  BridgeSnapshot s = wait_for_end(milliseconds(8000));
  const auto elapsed = Clock::now() - begin;
  EXPECT_GE(elapsed, seconds(5));
  EXPECT_LT(elapsed, milliseconds(5600));
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error, "The media engine did not report readiness.");
  EXPECT_EQ(s.health.alerts, std::vector<std::string>{"The media engine did not report readiness."});
  ASSERT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.timeline[0].level, "warning");
}

// A ready line after the deadline still sets "running", but the run fails.
TEST_F(BridgeRunTest, LateReadinessStillFails) {
  make_bridge(dir_.script("engine", "sleep 5.4; printf '{\"event\":\"ready\"}\\n'; exec cat >/dev/null"));
  ASSERT_FALSE(bridge_->start());
  const BridgeSnapshot s = wait_for_end(milliseconds(9000));
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(timeline_messages(s), (std::vector<std::string>{"Bridge media engine ready.",
                                                            "The media engine did not report readiness."}));
}

// A stop at 4 s, before the deadline: the run ends "stopped".
TEST_F(BridgeRunTest, StopBeforeDeadlineEndsStopped) {
  make_bridge(dir_.script("engine", "exec cat >/dev/null"));
  ASSERT_FALSE(bridge_->start());
  std::this_thread::sleep_for(seconds(4));
  bridge_->stop();
  BridgeSnapshot s = wait_for_end(milliseconds(3000));
  EXPECT_EQ(s.state, "stopped");
  std::this_thread::sleep_for(milliseconds(1500));  // past the deadline: nothing changes
  s = bridge_->snapshot();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(timeline_messages(s), std::vector<std::string>{"Bridge stopped."});
}

// A launch failure is recorded in the first cycle that sees the runner end;
// a later start clears it.
TEST_F(BridgeRunTest, LaunchFailureRecordedThenClearedByStart) {
  make_bridge(dir_.path("no-such-engine"));
  ASSERT_FALSE(bridge_->start());
  BridgeSnapshot s = wait_for_end(milliseconds(2000));
  const std::string text = "Could not launch audio processing: No such file or directory";
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error, text);
  EXPECT_EQ(s.health.alerts, std::vector<std::string>{text});
  ASSERT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.timeline[0].message, text);
  EXPECT_EQ(s.timeline[0].level, "warning");

  ASSERT_FALSE(bridge_->start());
  s = bridge_->snapshot();
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(s.timeline.empty());
  EXPECT_EQ(wait_for_end(milliseconds(2000)).state, "failed");
}

// An engine failure line becomes the error; "ready" is skipped.
TEST_F(BridgeRunTest, EngineFailureLineBecomesTheError) {
  make_bridge(dir_.script("engine", "echo ready >&2; echo 'Bridge output A setup: Network is unreachable' >&2; exit 1"));
  ASSERT_FALSE(bridge_->start());
  const BridgeSnapshot s = wait_for_end(milliseconds(2000));
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error, "Bridge output A setup: Network is unreachable");
}

// 100 lines written at once arrive in order, at most 32 per 50 ms cycle:
// the last is applied at least three cycles after the first.
TEST_F(BridgeRunTest, BurstOfLinesArrivesInOrderBoundedPerCycle) {
  std::string lines = "{\"event\":\"ready\"}\n";
  for (int i = 0; i < 100; ++i) lines += "{\"event\":\"stats\",\"seq\":" + std::to_string(i) + "}\n";
  const std::string data = dir_.file("lines.txt", lines);
  make_bridge(dir_.script("engine", "sleep 0.2; cat '" + data + "'; exec cat >/dev/null"));
  ASSERT_FALSE(bridge_->start());
  // Every look: when, and the "seq" of the stored line (-1 before any).
  std::vector<std::pair<Clock::time_point, int>> looks;
  const Clock::time_point deadline = Clock::now() + seconds(5);
  while (Clock::now() < deadline) {
    const BridgeSnapshot s = bridge_->snapshot();
    const int seq = s.stats.is_object() ? s.stats["seq"].get<int>() : -1;
    looks.emplace_back(Clock::now(), seq);
    if (seq == 99) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(looks.back().second, 99);
  Clock::time_point first_applied = looks.back().first;
  for (std::size_t i = 1; i < looks.size(); ++i) {
    const auto [before_time, before] = looks[i - 1];
    const auto [time, seq] = looks[i];
    EXPECT_GE(seq, before);  // in order
    if (seq >= 0 && before < 0) first_applied = time;
    // Drains are 50 ms apart, so two looks under 10 ms apart see at most
    // one drain's work.
    if (time - before_time < milliseconds(10)) {
      EXPECT_LE(seq - before, 32) << i;
    }
  }
  EXPECT_GE(looks.back().first - first_applied, milliseconds(95));
}

// A monitor or runner that cannot be created: nothing is launched, the
// start answers and records the sentence.
TEST_F(BridgeRunTest, ThreadCreationFailureAtStart) {
  const std::string marker = dir_.path("launched");
  const std::string engine = dir_.script("engine", "touch '" + marker + "'; " + kReadyThenWait);
  for (ThreadRole role : {ThreadRole::monitor, ThreadRole::media}) {
    SCOPED_TRACE(static_cast<int>(role));
    make_bridge(engine);
    fail_next_thread_start(role);
    EXPECT_EQ(bridge_->start(), "Could not start the media engine.");
    const BridgeSnapshot s = bridge_->snapshot();
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.error, "Could not start the media engine.");
    ASSERT_EQ(s.timeline.size(), 1u);
    EXPECT_EQ(s.timeline[0], (TimelineEntry{s.timeline[0].at, "Could not start the media engine.", "warning"}));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Nothing was left in progress: the next start goes through.
    ASSERT_FALSE(bridge_->start());
    EXPECT_EQ(wait_for_state("running", milliseconds(3000)).state, "running");
    bridge_->shutdown();
    std::filesystem::remove(marker);
  }
}

// A reader that cannot be created: the engine is stopped and reaped, and
// the run ends as a panic.
TEST_F(BridgeRunTest, ReaderCreationFailureEndsAsPanic) {
  const std::string pid_file = dir_.path("pid");
  make_bridge(dir_.script("engine", "echo $$ > '" + pid_file + "'; " + kReadyThenWait));
  fail_next_thread_start(ThreadRole::stderr_collector);
  ASSERT_FALSE(bridge_->start());
  const BridgeSnapshot s = wait_for_end(milliseconds(5000));
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error, "The media engine panicked.");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
}

// Shutdown during a run whose engine ignores the end of its input returns
// once the kill has ended it (about 3 s); a second call returns at once;
// later starts are refused.
TEST_F(BridgeRunTest, ShutdownWaitsForTheRunThenRefusesStarts) {
  make_bridge(dir_.script("engine", "printf '{\"event\":\"ready\"}\\n'; exec sleep 30"));
  ASSERT_FALSE(bridge_->start());
  ASSERT_EQ(wait_for_state("running", milliseconds(3000)).state, "running");
  Clock::time_point begin = Clock::now();
  bridge_->shutdown();
  const auto first = Clock::now() - begin;
  EXPECT_GE(first, seconds(3));
  EXPECT_LT(first, milliseconds(3500));
  const BridgeSnapshot s = bridge_->snapshot();
  EXPECT_EQ(s.state, "stopped");
  begin = Clock::now();
  bridge_->shutdown();
  EXPECT_LT(Clock::now() - begin, milliseconds(50));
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
    EXPECT_TRUE(s.state == "stopped" || s.state == "failed") << s.state;
    EXPECT_LE(starts.load(), 1);
    EXPECT_FALSE(thread_named("bridge-media"));
  }
}

}  // namespace
}  // namespace kestova
