// The monitor on its own, with a real runner and a fake engine, recording
// into a stand-in for the bridge: what happens when the monitor itself
// fails.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "control_runner/script_dir.h"
#include "monitor.h"
#include "runner.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Stands in for the bridge. Its first status value fails the way an
// allocation failure under the bridge lock would, but only once the queue
// is full and the reader holds the next value, waiting for room.
class FailingRecorder final : public RunRecorder {
 public:
  explicit FailingRecorder(EngineShared& shared) : shared_(shared) {}

  void engine_ready() override { fail(); }
  void engine_stats(json, const Route&) override { fail(); }
  bool still_starting() override { return false; }
  void record_run_end(std::optional<std::string> error) noexcept override {
    recorded_ = true;
    error_ = std::move(error);
  }

  bool recorded() const { return recorded_; }
  bool full_when_failing() const { return full_when_failing_; }

 private:
  void fail() {
    const Clock::time_point deadline = Clock::now() + seconds(10);
    while (Clock::now() < deadline && !full_when_failing_) {
      {
        MutexLock lock(shared_.status_receiver_mutex);
        full_when_failing_ = shared_.status_receiver->size() == kStatusQueueCapacity;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    throw std::bad_alloc();
  }

  EngineShared& shared_;
  bool full_when_failing_ = false;
  bool recorded_ = false;
  std::optional<std::string> error_;
};

// The monitor fails at its first value while 32 values are queued and the
// reader waits with more: it leaves by its error path, and still the
// reader, the runner and the monitor all end and the run's end is
// recorded. (The monitor closes the status channel as it leaves, so the
// reader's values are dropped instead of waited on.)
TEST(MonitorTest, FailureWithAFullQueueLeavesNothingWaiting) {
  test::ScriptDir dir;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "{\"event\":\"stats\",\"seq\":" + std::to_string(i) + "}\n";
  const std::string engine =
      dir.script("engine", "cat '" + dir.file("lines.txt", lines) + "'; exec cat >/dev/null");

  auto shared = std::make_shared<EngineShared>();
  auto result = std::make_shared<RunnerResult>();
  FailingRecorder recorder(*shared);
  std::promise<std::optional<RunnerHandle>> handoff;
  MonitorContext context{Route::default_route(), handoff.get_future(), shared, &recorder};
  handoff.set_value(RunnerHandle{
      JoiningThread(std::thread(run_engine_thread, engine, EngineCommandLine{}, shared, result,
                                system_thread_launcher())),
      result});

  std::promise<void> monitor_done;
  std::future<void> done = monitor_done.get_future();
  std::thread monitor([&] {
    run_bridge_monitor(std::move(context));
    monitor_done.set_value();
  });
  // Normally over in a fraction of a second. Without the channel closed the
  // reader would wait for room for ever; then the test makes room itself so
  // that it can end, and fails.
  const bool ended = done.wait_for(seconds(20)) == std::future_status::ready;
  while (done.wait_for(milliseconds(10)) != std::future_status::ready) {
    MutexLock lock(shared->status_receiver_mutex);
    while (shared->status_receiver->try_receive()) {
    }
  }
  monitor.join();
  EXPECT_TRUE(ended) << "the monitor, the runner or the reader was still waiting";
  EXPECT_TRUE(recorder.full_when_failing());
  EXPECT_TRUE(recorder.recorded());
  EXPECT_TRUE(result->finished.load());
  // The failure stopped the run.
  EXPECT_TRUE(shared->stop_requested.load());
}

// A sender waiting for room is let go when the receiving side closes the
// channel, and every later value is dropped.
TEST(StatusChannel, CloseReleasesAWaitingSender) {
  // Named ends, not a structured binding: clang 14 cannot capture one.
  std::pair<StatusSender, StatusReceiver> queue = make_status_queue();
  StatusSender& sender = queue.first;
  StatusReceiver& receiver = queue.second;
  for (std::size_t i = 0; i < kStatusQueueCapacity; ++i) ASSERT_TRUE(sender.send(json(i)));
  std::future<bool> blocked = std::async(std::launch::async, [&sender] { return sender.send(json("one more")); });
  EXPECT_EQ(blocked.wait_for(milliseconds(50)), std::future_status::timeout);
  receiver.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(sender.send(json("later")));
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_EQ(receiver.size(), 0u);
}

}  // namespace
}  // namespace kestova
