// The application's one bridge record: the saved route, the bridge state,
// the last error, the health view and the run in progress, with the
// operations that start, stop and shut down an engine run, the locked part
// of saving a route, and the snapshot every page command answers.
// Not here: the page commands' argument handling (commands.h), the engine
// process (runner.h) or what a status line means (monitor.h, health.h).
//
// Threads and locks. Any thread may call the public operations; they never
// wait for the engine except shutdown(). Two mutexes:
//   bridge lock (`inner_mutex_`)  guards `inner_`;
//   monitor-handle lock           guards the last monitor thread's handle.
// IMPORTANT: lock order. The bridge lock may be held while taking the
// monitor-handle lock (only start() does so), never the reverse; shutdown()
// holds the monitor-handle lock alone while it joins the monitor. The
// monitor takes a run's status-queue lock and the bridge lock one after the
// other, never together, and never the monitor-handle lock; the runner
// takes only the sending-end lock, once. No lock is held while sleeping,
// except that a save holds the bridge lock through its flush to the device.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine_shared.h"
#include "health.h"
#include "route.h"
#include "snapshot.h"

namespace kestova {

// Bridge state vocabulary.
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateFailed = "failed";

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
  std::string state_label{kStateStopped};
  // The run in progress: present from the creation of "bridge-media" until
  // the monitor records the run's end.
  std::shared_ptr<EngineShared> control;
  // Set once by shutdown(): no start after it, so nothing can begin a run
  // between the final stop and the join.
  bool shutting_down = false;
};

struct MonitorContext;

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // route_path: the path of "route.json"; engine_path: QuillonMedia.
  // saved_route and initial_error as loaded at start-up.
  Bridge(std::string route_path, std::string engine_path, std::optional<Route> saved_route,
         std::optional<std::string> initial_error);
  // Joins a finished monitor (or lets go of it when the last share of the
  // bridge is dropped on the monitor itself). Call shutdown() first.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& route_path() const { return route_path_; }
  const std::string& engine_path() const { return engine_path_; }

  // Starts a run of the saved route: nothing, or the refusal sentence. The
  // bridge must be owned by a std::shared_ptr (the monitor keeps a share).
  std::optional<std::string> start();
  // Raises the run's stop flag and sets "stopping"; waits for nothing.
  void stop();
  // Stops the run in progress and returns when its end has been recorded;
  // refuses every later start. A second call returns at once.
  void shutdown();
  BridgeSnapshot snapshot() const;
  // The saved route's `restore` flag (false without a route).
  bool restore_requested() const;

  // Saves `route` (validated by the caller) to "route.json" and makes it the
  // saved route: nothing, or the sentence to answer. Refused while a run is
  // in progress. On success the state is "stopped", the error cleared and
  // the health view fresh.
  std::optional<std::string> configure(const Route& route);

 private:
  friend void run_bridge_monitor(MonitorContext context);

  const std::string route_path_;
  const std::string engine_path_;
  mutable std::mutex inner_mutex_;  // the bridge lock
  BridgeInner inner_;
  std::mutex monitor_mutex_;        // the monitor-handle lock
  std::optional<std::thread> monitor_handle_;
};

}  // namespace kestova
