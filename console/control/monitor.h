// The bridge monitor: the one thread per engine run that turns what the
// engine reports into the bridge's state. Every 50 ms it drains up to 32
// status values from the run's queue and hands each to the bridge (a ready
// line turns "starting" into "running"; a stats line goes to the health
// view); it stops a run still "starting" 5 s after it was handed the
// runner; when "bridge-media" has finished it joins it and has the bridge
// record the end of the run ("stopped" or "failed", the error, a timeline
// entry) and clear the run in progress. Whenever it leaves, for whatever
// reason, it closes the run's status channel first, so the standard-output
// reader never waits for room that nobody will make.
// Not here: the engine process, the pipes, any lock of the bridge (the
// bridge takes its own lock in each step the monitor asks of it).
// Thread: its own (unnamed), created by Bridge::start before "bridge-media"
// and parked until the runner's handle is handed over.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// What a monitor records a run into: the bridge, which takes its own lock
// for each step. Each step is one locked section; the monitor never holds a
// lock across two of them.
class RunRecorder {
 public:
  // A ready line: "starting" becomes "running" with the timeline entry
  // kEngineReady; in any other state nothing happens.
  virtual void engine_ready() = 0;
  // A stats line, for the health view of the run's `route`.
  virtual void engine_stats(nlohmann::json line, const Route& route) = 0;
  // Whether the bridge still says "starting" (the readiness deadline).
  virtual bool still_starting() = 0;
  // The end of the run: "stopped" and kBridgeStopped without an error,
  // "failed" with the error otherwise; the run is no longer in progress.
  // Never throws: a run whose end is not recorded would block every later
  // start.
  virtual void record_run_end(std::optional<std::string> error) noexcept = 0;

 protected:
  ~RunRecorder() = default;
};

struct MonitorContext {
  Route route;  // the run's copy: its formats set the meters' full-scale marks
  // The runner's handle, or nothing when "bridge-media" could not be
  // created (the monitor then ends without recording anything).
  std::future<std::optional<RunnerHandle>> runner;
  std::shared_ptr<EngineShared> shared;
  // The bridge. It joins the monitor before it goes away, so it outlives
  // the monitor without a share of it.
  RunRecorder* recorder = nullptr;
};

// The error a run ended with, as the monitor decides it: the readiness
// failure over everything the runner said; a panic when the runner left no
// outcome; else the outcome's failure text, if any.
std::optional<std::string> run_end_error(bool readiness_failed, const std::optional<RunOutcome>& outcome);

// Body of the monitor thread. Lets no exception escape.
void run_bridge_monitor(MonitorContext context);

}  // namespace kestova
