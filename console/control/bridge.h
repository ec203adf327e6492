// The application's one bridge record: the saved route, the bridge state,
// the last error, the health view and the run in progress, with the
// operations that start, stop and shut down an engine run, the locked part
// of saving a route, the snapshot every page command answers, and the steps
// a run's monitor records into it.
// Not here: the page commands' argument handling (commands.h), the engine
// process (runner.h) or what a status line means (monitor.h, health.h).
//
// Threads and locks. Any thread may call the public operations; they never
// wait for the engine except shutdown() (and the destructor, which shuts
// down). Two mutexes, both taken only in bridge.cpp:
//   bridge lock (`inner_mutex_`)  guards `inner_`;
//   monitor-handle lock           guards the last monitor thread's handle.
// IMPORTANT: lock order. The bridge lock may be held while taking the
// monitor-handle lock (only start() does so), never the reverse; shutdown()
// holds the monitor-handle lock alone while it joins the monitor. The
// monitor takes a run's status-queue lock and, through the RunRecorder
// steps, the bridge lock one after the other, never together, and never the
// monitor-handle lock; the runner takes only the sending-end lock, once. No
// lock is held while sleeping, except that a save holds the bridge lock
// through its flush to the device. The annotations below let clang check
// this (-Wthread-safety).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine_shared.h"
#include "health.h"
#include "locking.h"
#include "monitor.h"
#include "route.h"
#include "snapshot.h"
#include "thread_annotations.h"
#include "thread_start.h"

namespace kestova {

inline constexpr std::string_view kAlreadyRunning = "The bridge is already running or starting.";
inline constexpr std::string_view kNoSavedRoute = "Save a route before starting.";
inline constexpr std::string_view kShuttingDown = "The application is shutting down.";
inline constexpr std::string_view kCouldNotStart = "Could not start the media engine.";
inline constexpr std::string_view kStopBeforeSaving = "Stop the bridge before saving changes.";

// Everything under the bridge lock.
struct BridgeInner {
  HealthState health_state;
  std::optional<Route> saved_route;
  std::optional<std::string> last_error;
  BridgeState state = BridgeState::stopped;
  // The run in progress: present from the creation of "bridge-media" until
  // the monitor records the run's end.
  std::shared_ptr<EngineShared> control;
  // Set once by shutdown(): no start after it, so nothing can begin a run
  // between the final stop and the join.
  bool shutting_down = false;
};

class Bridge final : private RunRecorder {
 public:
  // route_path: the path of "route.json"; engine_path: QuillonMedia.
  // saved_route and initial_error as loaded at start-up. Every thread of a
  // run is created through `launcher`.
  Bridge(std::string route_path, std::string engine_path, std::optional<Route> saved_route,
         std::optional<std::string> initial_error, ThreadLauncher launcher = system_thread_launcher());
  // Shuts down: returns once a run in progress has ended and been recorded.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& route_path() const { return route_path_; }
  const std::string& engine_path() const { return engine_path_; }

  // Starts a run of the saved route: nothing, or the refusal sentence.
  std::optional<std::string> start() EXCLUDES(inner_mutex_, monitor_mutex_);
  // Raises the run's stop flag and sets "stopping"; waits for nothing.
  void stop() EXCLUDES(inner_mutex_);
  // Stops the run in progress and returns when its end has been recorded;
  // refuses every later start. A second call returns at once.
  void shutdown() EXCLUDES(inner_mutex_, monitor_mutex_);
  BridgeSnapshot snapshot() const EXCLUDES(inner_mutex_);
  // The saved route's `restore` flag (false without a route).
  bool restore_requested() const EXCLUDES(inner_mutex_);

  // Saves `route` (validated by the caller) to "route.json" and makes it the
  // saved route: nothing, or the sentence to answer. Refused while a run is
  // in progress. On success the state is "stopped", the error cleared and
  // the health view fresh.
  std::optional<std::string> configure(const Route& route) EXCLUDES(inner_mutex_);

 private:
  // The run's monitor records into these (through RunRecorder), each
  // under the bridge lock.
  void engine_ready() override EXCLUDES(inner_mutex_);
  void engine_stats(nlohmann::json line, const Route& route) override EXCLUDES(inner_mutex_);
  bool still_starting() override EXCLUDES(inner_mutex_);
  void record_run_end(std::optional<std::string> error) noexcept override EXCLUDES(inner_mutex_);

  const std::string route_path_;
  const std::string engine_path_;
  const ThreadLauncher launcher_;
  mutable Mutex inner_mutex_;  // the bridge lock
  BridgeInner inner_ GUARDED_BY(inner_mutex_);
  Mutex monitor_mutex_ ACQUIRED_AFTER(inner_mutex_);  // the monitor-handle lock
  std::optional<JoiningThread> monitor_handle_ GUARDED_BY(monitor_mutex_);
};

}  // namespace kestova
