// The bridge monitor: the one thread per engine run that turns what the
// engine reports into the bridge's state. Every 50 ms it drains up to 32
// status values from the run's queue and applies each under the bridge lock
// (a ready line turns "starting" into "running"; a stats line goes to the
// health view); it stops a run still "starting" 5 s after it was handed the
// runner; when "bridge-media" has finished it joins it and records the end
// of the run ("stopped" or "failed", the error, a timeline entry) and clears
// the run in progress.
// Not here: the engine process, the pipes, the monitor-handle lock.
// Thread: its own (unnamed), created by Bridge::start before "bridge-media"
// and parked until the runner's handle is handed over.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "bridge.h"
#include "engine_shared.h"
#include "route.h"
#include "runner.h"

namespace kestova {

inline constexpr std::chrono::milliseconds kMonitorInterval{50};
inline constexpr std::chrono::seconds kReadinessDeadline{5};
inline constexpr std::size_t kMonitorDrainPerCycle = 32;

inline constexpr std::string_view kEngineReady = "Bridge media engine ready.";
inline constexpr std::string_view kBridgeStopped = "Bridge stopped.";
inline constexpr std::string_view kEnginePanicked = "The media engine panicked.";
inline constexpr std::string_view kNoReadiness = "The media engine did not report readiness.";

struct MonitorContext {
  Route route;  // the run's copy: its formats set the meters' full-scale marks
  // The runner's handle, or nothing when "bridge-media" could not be
  // created (the monitor then ends without touching the bridge).
  std::future<std::optional<RunnerHandle>> runner;
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<Bridge> bridge;
};

// Body of the monitor thread. Lets no exception escape.
void run_bridge_monitor(MonitorContext context);

}  // namespace kestova
