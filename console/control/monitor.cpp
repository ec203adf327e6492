#include "monitor.h"

#include <thread>

namespace kestova {

namespace {

using Clock = std::chrono::steady_clock;

// One status value, under the bridge lock. Anything that is not an object
// with a known "event" text is ignored.
void handle_status_value(BridgeInner& inner, nlohmann::json& value, const Route& route) {
  if (!value.is_object()) return;
  auto event = value.find("event");
  if (event == value.end() || !event->is_string()) return;
  const std::string& name = event->get_ref<const std::string&>();
  if (name == "ready") {
    if (inner.state_label == kStateStarting) {
      inner.state_label = std::string(kStateRunning);
      push_timeline_entry(inner.health_state, std::string(kEngineReady), kLevelInfo,
                          std::chrono::system_clock::now());
    }
  } else if (name == "stats") {
    apply_engine_stats(inner.health_state, value, route, inner.state_label == kStateRunning, Clock::now(),
                       std::chrono::system_clock::now());
  }
}

}  // namespace

void run_bridge_monitor(MonitorContext context) {
  std::optional<RunnerHandle> runner;
  try {
    runner = context.runner.get();
  } catch (...) {
    // The start gave up before handing a runner over.
  }
  if (!runner) return;

  Bridge& bridge = *context.bridge;
  EngineShared& shared = *context.shared;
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
          std::lock_guard lock(shared.status_receiver_mutex);
          if (shared.status_receiver) value = shared.status_receiver->try_receive();
        }
        if (!value) break;
        std::lock_guard lock(bridge.inner_mutex_);
        handle_status_value(bridge.inner_, *value, context.route);
      }
      if (finished) break;
      if (Clock::now() - started >= kReadinessDeadline) {
        bool starting = false;
        {
          std::lock_guard lock(bridge.inner_mutex_);
          starting = bridge.inner_.state_label == kStateStarting;
        }
        if (starting) {
          readiness_failed = true;
          shared.stop_requested.store(true, std::memory_order_relaxed);
        }
      }
      std::this_thread::sleep_for(kMonitorInterval);
    }
  } catch (...) {
    // Only memory can fail above; stop the run and still record its end,
    // or the bridge would refuse every later start.
    shared.stop_requested.store(true, std::memory_order_relaxed);
  }

  if (runner->thread.joinable()) runner->thread.join();
  const std::optional<RunOutcome>& outcome = runner->result->outcome;

  std::lock_guard lock(bridge.inner_mutex_);
  BridgeInner& inner = bridge.inner_;
  try {
    if (readiness_failed) {
      inner.last_error = std::string(kNoReadiness);
    } else if (!outcome) {
      inner.last_error = std::string(kEnginePanicked);
    } else if (outcome->failure) {
      inner.last_error = *outcome->failure;
    }
    const auto now = std::chrono::system_clock::now();
    if (!inner.last_error) {
      inner.state_label = std::string(kStateStopped);
      push_timeline_entry(inner.health_state, std::string(kBridgeStopped), kLevelInfo, now);
    } else {
      inner.state_label = std::string(kStateFailed);
      push_timeline_entry(inner.health_state, *inner.last_error, kLevelWarning, now);
    }
  } catch (...) {
    inner.state_label = std::string(kStateFailed);
  }
  inner.control.reset();
}

}  // namespace kestova
