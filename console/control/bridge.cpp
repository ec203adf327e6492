#include "bridge.h"

#include <future>

#include "monitor.h"
#include "route_file.h"
#include "runner.h"
#include "thread_start.h"

namespace kestova {

namespace {

// A thread handle must never be destroyed while joinable. The bridge may
// be destroyed on the monitor thread itself (when the monitor held the last
// share), which cannot join itself.
void finish_thread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

Bridge::Bridge(std::string route_path, std::string engine_path, std::optional<Route> saved_route,
               std::optional<std::string> initial_error)
    : route_path_(std::move(route_path)), engine_path_(std::move(engine_path)) {
  inner_.saved_route = std::move(saved_route);
  inner_.last_error = std::move(initial_error);
}

Bridge::~Bridge() {
  if (monitor_handle_) finish_thread(*monitor_handle_);
}

std::optional<std::string> Bridge::start() {
  std::lock_guard lock(inner_mutex_);
  if (inner_.shutting_down) return std::string(kShuttingDown);
  if (inner_.control) return std::string(kAlreadyRunning);
  if (!inner_.saved_route) return std::string(kNoSavedRoute);

  // The monitor keeps a share of the bridge for the whole run.
  std::shared_ptr<Bridge> self = weak_from_this().lock();
  Route route = *inner_.saved_route;
  auto shared = std::make_shared<EngineShared>();
  EngineCommandLine args = route.engine_args();
  std::string engine_path = engine_path_;

  inner_.state_label = std::string(kStateStarting);
  inner_.last_error.reset();
  // Only a conversion route's input B makes the input redundant; a repack
  // stream's own B path is the engine's business.
  inner_.health_state = HealthState(route.input_b ? kInputWaiting : kInputNotConfigured);

  // A start that cannot create its threads fails visibly: the sentence is
  // the answer and also the stored error with a timeline entry, so that a
  // failed automatic start at application start-up is seen on the page.
  auto fail = [&] {
    inner_.state_label = std::string(kStateFailed);
    inner_.last_error = std::string(kCouldNotStart);
    push_timeline_entry(inner_.health_state, std::string(kCouldNotStart), kLevelWarning,
                        std::chrono::system_clock::now());
    return std::string(kCouldNotStart);
  };

  if (!self) return fail();  // not owned by a shared_ptr: no run can be supervised

  // The monitor first, parked until it is handed the runner: once
  // "bridge-media" exists nothing may be left without a monitor to stop it,
  // record its end and clear the run in progress.
  std::promise<std::optional<RunnerHandle>> handoff;
  MonitorContext context{route, handoff.get_future(), shared, std::move(self)};
  std::optional<std::thread> monitor =
      start_thread(ThreadRole::monitor, [context = std::move(context)]() mutable {
        try {
          run_bridge_monitor(std::move(context));
        } catch (...) {
        }
      });
  if (!monitor) return fail();

  auto result = std::make_shared<RunnerResult>();
  std::optional<std::thread> media =
      start_thread(ThreadRole::media, [engine_path = std::move(engine_path), args = std::move(args), shared,
                                       result]() mutable {
        run_engine_thread(std::move(engine_path), std::move(args), std::move(shared), std::move(result));
      });
  if (!media) {
    // Release the parked monitor; it ends without touching the bridge, so
    // joining it under the bridge lock cannot wait on this lock.
    handoff.set_value(std::nullopt);
    finish_thread(*monitor);
    return fail();
  }

  inner_.control = shared;
  handoff.set_value(RunnerHandle{std::move(*media), std::move(result)});

  std::lock_guard handle_lock(monitor_mutex_);
  // The previous monitor recorded its run's end before `control` could be
  // empty; what remains of it ends on its own.
  if (monitor_handle_ && monitor_handle_->joinable()) monitor_handle_->detach();
  monitor_handle_ = std::move(monitor);
  return std::nullopt;
}

void Bridge::stop() {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.control) return;
  inner_.control->stop_requested.store(true, std::memory_order_relaxed);
  inner_.state_label = std::string(kStateStopping);
}

void Bridge::shutdown() {
  {
    std::lock_guard lock(inner_mutex_);
    // Together with the stop, under one lock: a start that comes after this
    // is refused, so no run can begin between the stop and the join.
    inner_.shutting_down = true;
    if (inner_.control) {
      inner_.control->stop_requested.store(true, std::memory_order_relaxed);
      inner_.state_label = std::string(kStateStopping);
    }
  }
  std::lock_guard handle_lock(monitor_mutex_);
  if (!monitor_handle_) return;
  std::thread monitor = std::move(*monitor_handle_);
  monitor_handle_.reset();
  finish_thread(monitor);
}

BridgeSnapshot Bridge::snapshot() const {
  std::lock_guard lock(inner_mutex_);
  return build_bridge_snapshot(inner_.saved_route, inner_.state_label, inner_.last_error, inner_.health_state,
                               std::chrono::steady_clock::now());
}

bool Bridge::restore_requested() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.saved_route && inner_.saved_route->restore;
}

std::optional<std::string> Bridge::configure(const Route& route) {
  std::lock_guard lock(inner_mutex_);
  if (inner_.control) return std::string(kStopBeforeSaving);
  std::optional<RouteFileError> error = save_route_file(route_path_, route);
  if (error && !error->route_replaced) return std::move(error->text);
  // The file holds the new route (even when making that durable failed):
  // memory follows it.
  inner_.saved_route = route;
  inner_.last_error.reset();
  inner_.state_label = std::string(kStateStopped);
  inner_.health_state = HealthState(kInputNotConfigured);
  if (error) return std::move(error->text);
  return std::nullopt;
}

}  // namespace kestova
