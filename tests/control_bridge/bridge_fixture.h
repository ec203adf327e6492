// A bridge whose engine is a fake script, with helpers that wait (bounded)
// for the snapshot to reach a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "control_health/vocabulary_printers.h"
#include "control_runner/script_dir.h"
#include "snapshot.h"
#include "thread_start.h"

namespace kestova::test {

using Clock = std::chrono::steady_clock;

// How long a wait for a state may take before the test gives up: a bound
// on a busy machine, not an expected time (the waits return as soon as the
// state is reached).
inline constexpr std::chrono::milliseconds kPatience{20000};

inline std::vector<std::string> timeline_messages(const BridgeSnapshot& s) {
  std::vector<std::string> out;
  for (const TimelineEntry& e : s.timeline) out.push_back(e.message);
  return out;
}

class BridgeFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every test leaves nothing running.
    if (bridge_) bridge_->shutdown();
  }

  std::shared_ptr<Bridge> make_bridge(const std::string& engine_path,
                                      std::optional<Route> saved = Route::default_route(),
                                      ThreadLauncher launcher = system_thread_launcher()) {
    if (bridge_) bridge_->shutdown();
    bridge_ = std::make_shared<Bridge>(dir_.path("config/kestova/route.json"), engine_path, std::move(saved),
                                       std::nullopt, std::move(launcher));
    return bridge_;
  }

  // A fake engine's step that waits until the test opens gate `name`, so
  // that what the test looks at cannot have moved on before it looks,
  // however slowly the machine runs the test.
  std::string wait_for_gate(const std::string& name) const {
    return "while [ ! -e '" + dir_.path("gate-" + name) + "' ]; do sleep 0.01; done";
  }
  void open_gate(const std::string& name) const { dir_.file("gate-" + name, ""); }
  void close_gate(const std::string& name) const { std::filesystem::remove(dir_.path("gate-" + name)); }

  // Polls every 5 ms until `done` holds or `timeout` passes; the last
  // snapshot either way.
  BridgeSnapshot wait_for(const std::function<bool(const BridgeSnapshot&)>& done,
                          std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      BridgeSnapshot s = bridge_->snapshot();
      if (done(s) || Clock::now() >= deadline) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  BridgeSnapshot wait_for_state(BridgeState state, std::chrono::milliseconds timeout) {
    return wait_for([&](const BridgeSnapshot& s) { return s.state == state; }, timeout);
  }

  // The end of a run: "stopped" or "failed".
  BridgeSnapshot wait_for_end(std::chrono::milliseconds timeout) {
    return wait_for(
        [](const BridgeSnapshot& s) { return s.state == BridgeState::stopped || s.state == BridgeState::failed; },
        timeout);
  }

  ScriptDir dir_;
  std::shared_ptr<Bridge> bridge_;
};

}  // namespace kestova::test
