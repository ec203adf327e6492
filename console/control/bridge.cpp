#include "bridge.h"

#include <future>

#include "route_file.h"
#include "runner.h"

namespace kestova {

Bridge::Bridge(std::string route_path, std::string engine_path, std::optional<Route> saved_route,
               std::optional<std::string> initial_error, ThreadLauncher launcher)
    : route_path_(std::move(route_path)), engine_path_(std::move(engine_path)), launcher_(std::move(launcher)) {
  MutexLock lock(inner_mutex_);
  inner_.saved_route = std::move(saved_route);
  inner_.last_error = std::move(initial_error);
}

// The monitor records into this record without a share of it: joining the
// monitor here is what lets it.
Bridge::~Bridge() { shutdown(); }

std::optional<std::string> Bridge::start() {
  // Declared before the locks, so that it is joined after they are
  // released: the previous monitor has recorded its run's end (that is how
  // `control` came to be empty) and has nothing left to do but return.
  std::optional<JoiningThread> previous_monitor;
  MutexLock lock(inner_mutex_);
  if (inner_.shutting_down) return std::string(kShuttingDown);
  if (inner_.control) return std::string(kAlreadyRunning);
  if (!inner_.saved_route) return std::string(kNoSavedRoute);

  // Everything that can run out of memory comes before the first change,
  // so such a failure (an exception the command turns into its answer)
  // leaves the bridge as it was.
  Route route = *inner_.saved_route;
  auto shared = std::make_shared<EngineShared>();
  EngineCommandLine args = route.engine_args();
  std::string engine_path = engine_path_;
  auto result = std::make_shared<RunnerResult>();
  // Only a conversion route's input B makes the input redundant; a repack
  // stream's own B path is the engine's business.
  HealthState fresh(route.input_b ? InputHealth::waiting : InputHealth::not_configured);
  // The monitor is created first, parked until it is handed the runner:
  // once "bridge-media" exists nothing may be left without a monitor to
  // stop it, record its end and clear the run in progress.
  // IMPORTANT: `monitor` is declared before `handoff`, so that on any way
  // out the promise is settled (or broken) before the monitor is joined.
  std::optional<JoiningThread> monitor;
  std::promise<std::optional<RunnerHandle>> handoff;
  MonitorContext context{std::move(route), handoff.get_future(), shared, this};

  inner_.state = BridgeState::starting;
  inner_.last_error.reset();
  inner_.health_state = std::move(fresh);

  // A start that cannot create its threads fails visibly: the sentence is
  // the answer and also the stored error with a timeline entry, so that a
  // failed automatic start at application start-up is seen on the page.
  auto fail = [&]() REQUIRES(inner_mutex_) {
    inner_.state = BridgeState::failed;
    try {
      inner_.last_error = std::string(kCouldNotStart);
      push_timeline_entry(inner_.health_state, std::string(kCouldNotStart), kLevelWarning,
                          std::chrono::system_clock::now());
    } catch (...) {
      // Out of memory for the record: the answer still says it.
    }
    return std::string(kCouldNotStart);
  };

  monitor = start_thread(launcher_, ThreadRole::monitor, [context = std::move(context)]() mutable {
    try {
      run_bridge_monitor(std::move(context));
    } catch (...) {
    }
  });
  if (!monitor) return fail();

  std::optional<JoiningThread> media =
      start_thread(launcher_, ThreadRole::media,
                   [engine_path = std::move(engine_path), args = std::move(args), shared, result,
                    launcher = launcher_]() mutable {
                     run_engine_thread(std::move(engine_path), std::move(args), std::move(shared),
                                       std::move(result), std::move(launcher));
                   });
  if (!media) {
    // Release the parked monitor; it ends without touching the bridge, so
    // joining it under the bridge lock cannot wait on this lock.
    handoff.set_value(std::nullopt);
    monitor->join();
    return fail();
  }

  inner_.control = shared;
  handoff.set_value(RunnerHandle{std::move(*media), std::move(result)});

  MutexLock handle_lock(monitor_mutex_);
  previous_monitor = std::exchange(monitor_handle_, std::move(monitor));
  return std::nullopt;
}

void Bridge::stop() {
  MutexLock lock(inner_mutex_);
  if (!inner_.control) return;
  inner_.control->stop_requested.store(true, std::memory_order_relaxed);
  inner_.state = BridgeState::stopping;
}

void Bridge::shutdown() {
  {
    MutexLock lock(inner_mutex_);
    // Together with the stop, under one lock: a start that comes after this
    // is refused, so no run can begin between the stop and the join.
    inner_.shutting_down = true;
    if (inner_.control) {
      inner_.control->stop_requested.store(true, std::memory_order_relaxed);
      inner_.state = BridgeState::stopping;
    }
  }
  MutexLock handle_lock(monitor_mutex_);
  if (!monitor_handle_) return;
  monitor_handle_->join();
  monitor_handle_.reset();
}

BridgeSnapshot Bridge::snapshot() const {
  MutexLock lock(inner_mutex_);
  return build_bridge_snapshot(inner_.saved_route, inner_.state, inner_.last_error, inner_.health_state,
                               std::chrono::steady_clock::now());
}

bool Bridge::restore_requested() const {
  MutexLock lock(inner_mutex_);
  return inner_.saved_route && inner_.saved_route->restore;
}

std::optional<std::string> Bridge::configure(const Route& route) {
  MutexLock lock(inner_mutex_);
  if (inner_.control) return std::string(kStopBeforeSaving);
  std::optional<RouteFileError> error = save_route_file(route_path_, route);
  if (error && !error->route_replaced) return std::move(error->text);
  // The file holds the new route (even when making that durable failed):
  // memory follows it.
  inner_.saved_route = route;
  inner_.last_error.reset();
  inner_.state = BridgeState::stopped;
  inner_.health_state = HealthState(InputHealth::not_configured);
  if (error) return std::move(error->text);
  return std::nullopt;
}

void Bridge::engine_ready() {
  MutexLock lock(inner_mutex_);
  if (inner_.state != BridgeState::starting) return;
  inner_.state = BridgeState::running;
  push_timeline_entry(inner_.health_state, std::string(kEngineReady), kLevelInfo, std::chrono::system_clock::now());
}

void Bridge::engine_stats(nlohmann::json line, const Route& route) {
  MutexLock lock(inner_mutex_);
  apply_engine_stats(inner_.health_state, std::move(line), route, inner_.state == BridgeState::running,
                     std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

bool Bridge::still_starting() {
  MutexLock lock(inner_mutex_);
  return inner_.state == BridgeState::starting;
}

void Bridge::record_run_end(std::optional<std::string> error) noexcept {
  MutexLock lock(inner_mutex_);
  inner_.last_error = std::move(error);
  inner_.state = inner_.last_error ? BridgeState::failed : BridgeState::stopped;
  try {
    const auto now = std::chrono::system_clock::now();
    if (inner_.last_error) {
      push_timeline_entry(inner_.health_state, *inner_.last_error, kLevelWarning, now);
    } else {
      push_timeline_entry(inner_.health_state, std::string(kBridgeStopped), kLevelInfo, now);
    }
  } catch (...) {
    // No memory for the entry: the state and the error still say it.
  }
  // From here no run is in progress: saves and starts are allowed again.
  inner_.control.reset();
}

}  // namespace kestova
