#include "monitor.h"

#include <thread>

namespace kestova {

namespace {

using Clock = std::chrono::steady_clock;

enum class StatusEvent { ready, stats, other };

// What a status value says by its "event" member; anything that is not an
// object with a known "event" text says nothing.
StatusEvent status_event(const nlohmann::json& value) {
  if (!value.is_object()) return StatusEvent::other;
  auto event = value.find("event");
  if (event == value.end() || !event->is_string()) return StatusEvent::other;
  const std::string& name = event->get_ref<const std::string&>();
  if (name == "ready") return StatusEvent::ready;
  if (name == "stats") return StatusEvent::stats;
  return StatusEvent::other;
}

// Closes the run's status channel when the monitor leaves, however it
// leaves: values the reader sends after that are dropped, so it never waits
// for a drain that will not come and the runner can join it.
class ChannelCloser {
 public:
  explicit ChannelCloser(EngineShared& shared) : shared_(shared) {}
  ~ChannelCloser() { close(); }
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;

  void close() noexcept {
    MutexLock lock(shared_.status_receiver_mutex);
    if (shared_.status_receiver) shared_.status_receiver->close();
  }

 private:
  EngineShared& shared_;
};

}  // namespace

std::optional<std::string> run_end_error(bool readiness_failed, const std::optional<RunOutcome>& outcome) {
  if (readiness_failed) return std::string(kNoReadiness);
  if (!outcome) return std::string(kEnginePanicked);
  return outcome->failure;
}

void run_bridge_monitor(MonitorContext context) {
  EngineShared& shared = *context.shared;
  ChannelCloser closer(shared);
  std::optional<RunnerHandle> runner;
  try {
    runner = context.runner.get();
  } catch (...) {
    // The start gave up before handing a runner over.
  }
  if (!runner) return;

  RunRecorder& recorder = *context.recorder;
  // The readiness clock starts when the runner exists, not when this
  // thread was created.
  const Clock::time_point started = Clock::now();
  bool readiness_failed = false;
  try {
    for (;;) {
      const bool finished = runner->result->finished.load(std::memory_order_acquire);
      for (std::size_t i = 0; i < kMonitorDrainPerCycle; ++i) {
        std::optional<nlohmann::json> value;
        {
          MutexLock lock(shared.status_receiver_mutex);
          if (shared.status_receiver) value = shared.status_receiver->try_receive();
        }
        if (!value) break;
        switch (status_event(*value)) {
          case StatusEvent::ready:
            recorder.engine_ready();
            break;
          case StatusEvent::stats:
            recorder.engine_stats(std::move(*value), context.route);
            break;
          case StatusEvent::other:
            break;
        }
      }
      if (finished) break;
      if (Clock::now() - started >= kReadinessDeadline && recorder.still_starting()) {
        readiness_failed = true;
        shared.stop_requested.store(true, std::memory_order_relaxed);
      }
      std::this_thread::sleep_for(kMonitorInterval);
    }
  } catch (...) {
    // Only memory can fail above; stop the run and still record its end,
    // or the bridge would refuse every later start.
    shared.stop_requested.store(true, std::memory_order_relaxed);
  }

  // IMPORTANT: closed before the join. After a failure above the queue may
  // be full with the reader waiting for room; the runner joins the reader
  // before it returns, so without the close this join would never return.
  // After a normal last drain nothing is lost: the runner had finished, so
  // the reader had ended and its values were drained.
  closer.close();
  runner->thread.join();

  std::optional<std::string> error;
  try {
    error = run_end_error(readiness_failed, runner->result->outcome);
  } catch (...) {
    error = std::string();  // no memory for the text: still an error
  }
  recorder.record_run_end(std::move(error));
}

}  // namespace kestova
