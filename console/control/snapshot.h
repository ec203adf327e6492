// The bridge snapshot every page command answers: the saved route, the
// defaults, the bridge state and error, the latest stats line, the
// timeline, the health summary and the input-health text, and its compact
// JSON text, which is the contract with the operator page.
// Not here: taking the bridge lock (the bridge does that and hands the
// values in) or deciding what the health values are (health.h).
// Plain values: any thread; a snapshot is a copy and never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "health.h"
#include "route.h"

namespace kestova {

// The bridge state (the snapshot's "state").
enum class BridgeState { stopped, starting, running, stopping, failed };

// The texts of the closed vocabularies, as the page reads them: written
// only into the snapshot's JSON.
std::string_view bridge_state_name(BridgeState state);    // "stopped", "starting", ...
std::string_view input_health_name(InputHealth health);   // "not_configured", "waiting", ...
std::string_view activity_name(Activity activity);        // "forwarding", "receiving", ...

struct Capabilities {
  bool ptp = false;
  bool journal = false;
  bool smtp = false;
};

struct BridgeSnapshot {
  std::optional<Route> route;  // the saved route; none when nothing is saved
  Route defaults;              // what the page fills an empty form from
  BridgeState state = BridgeState::stopped;
  std::optional<std::string> error;
  nlohmann::json stats;        // the latest stats line, or null
  std::vector<TimelineEntry> timeline;  // oldest first
  HealthSummary health;
  InputHealth input_health = InputHealth::not_configured;
  Capabilities capabilities;
};

// Gathers a snapshot from the bridge's values at the monotonic time `now`.
// The caller holds whatever lock guards them. The stored error is the
// summary's failure only while the state is "failed"; in any other state
// it travels in "error" alone.
BridgeSnapshot build_bridge_snapshot(const std::optional<Route>& saved_route, BridgeState state,
                                     const std::optional<std::string>& error, const HealthState& health,
                                     MonoTime now);

// Compact JSON: no blanks, keys in field order, every key always written
// (null or {} for what is absent). The members of every object inside
// "stats" stand in ascending byte order of their keys. Never fails.
std::string to_json_text(const BridgeSnapshot& snapshot);
std::string to_json_text(const HealthSummary& summary);
std::string to_json_text(const TimelineEntry& entry);

}  // namespace kestova
