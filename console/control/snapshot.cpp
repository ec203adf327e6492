/*
 * Gathers the bridge's values into a snapshot and writes it, or just its health summary or one
 * timeline entry, as compact JSON appended to one string. The name functions give each enum value
 * its page text. The append_ helpers each write one piece, and append_key writes the comma before
 * every member except the first of an object. Every string and the stats value go through
 * nlohmann's dump with invalid UTF-8 replaced, so bad bytes do not make the writer throw.
 */
#include "snapshot.h"

namespace kestova {

std::string_view bridge_state_name(BridgeState state) {
  switch (state) {
    case BridgeState::stopped: return "stopped";
    case BridgeState::starting: return "starting";
    case BridgeState::running: return "running";
    case BridgeState::stopping: return "stopping";
    case BridgeState::failed: return "failed";
  }
  // This return also gives the function a value on every path the compiler sees.
  return "failed";  // not reached: every value is listed
}

std::string_view input_health_name(InputHealth health) {
  switch (health) {
    case InputHealth::not_configured: return "not_configured";
    case InputHealth::waiting: return "waiting";
    case InputHealth::healthy: return "healthy";
    case InputHealth::degraded_a: return "degraded_a";
    case InputHealth::degraded_b: return "degraded_b";
    case InputHealth::both_down: return "both_down";
  }
  return "not_configured";  // not reached
}

std::string_view activity_name(Activity activity) {
  switch (activity) {
    case Activity::forwarding: return "forwarding";
    case Activity::receiving: return "receiving";
    case Activity::invalid: return "invalid";
    case Activity::idle: return "idle";
  }
  return "idle";  // not reached
}

namespace {

// Strings from the system (error texts) may hold invalid UTF-8; replacing it
// keeps the writer from failing.
void append_value(std::string& out, const nlohmann::json& value) {
  // An indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII text as UTF-8
  // bytes. The replace handler puts U+FFFD where a byte is invalid instead of throwing: an error
  // text holding a lone 0xFF byte is written with U+FFFD in its place.
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text is wrapped in a JSON string value so that dump adds the quotes and escapes quotes,
// backslashes and control characters.
void append_string(std::string& out, std::string_view text) { append_value(out, nlohmann::json(text)); }

// Callers pass first as true only for the member right after the opening brace. For example,
// append_key(out += '{', "peak", true) writes {"peak": and a later append_key(out, "hold") writes
// ,"hold":.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  append_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

void append_meter(std::string& out, const Meter& meter) {
  // out += '{' returns out itself, so the brace and the first key are written in one call.
  append_key(out += '{', "peak", true);
  out += std::to_string(meter.peak);
  append_key(out, "hold");
  out += std::to_string(meter.hold);
  append_key(out, "full_scale");
  append_bool(out, meter.full_scale);
  out += '}';
}

void append_summary(std::string& out, const HealthSummary& summary) {
  append_key(out += '{', "live", true);
  append_bool(out, summary.live);
  append_key(out, "state");
  if (summary.state) {
    append_string(out, activity_name(*summary.state));
  } else {
    out += "null";
  }
  append_key(out, "rates");
  if (summary.rates) {
    append_key(out += '{', "input", true);
    out += std::to_string(summary.rates->input);
    append_key(out, "output");
    out += std::to_string(summary.rates->output);
    out += '}';
  } else {
    out += "null";
  }
  append_key(out, "meters");
  out += '{';
  bool first_side = true;
  // Keys follow the container's iteration order. An empty meters container writes {}, and each
  // side's meters become an array in stored order.
  for (const auto& [side, meters] : summary.meters) {
    append_key(out, side, first_side);
    first_side = false;
    out += '[';
    for (std::size_t i = 0; i < meters.size(); ++i) {
      if (i) out += ',';
      append_meter(out, meters[i]);
    }
    out += ']';
  }
  out += '}';
  append_key(out, "alerts");
  out += '[';
  for (std::size_t i = 0; i < summary.alerts.size(); ++i) {
    if (i) out += ',';
    append_string(out, summary.alerts[i]);
  }
  // This closes both the alerts array and the summary object.
  out += "]}";
}

void append_entry(std::string& out, const TimelineEntry& entry) {
  append_key(out += '{', "at", true);
  out += std::to_string(entry.at);
  append_key(out, "message");
  append_string(out, entry.message);
  append_key(out, "level");
  append_string(out, entry.level);
  out += '}';
}

}  // namespace

BridgeSnapshot build_bridge_snapshot(const std::optional<Route>& saved_route, BridgeState state,
                                     const std::optional<std::string>& error, const HealthState& health,
                                     MonoTime now) {
  BridgeSnapshot snapshot;
  snapshot.route = saved_route;
  snapshot.defaults = Route::default_route();
  snapshot.state = state;
  snapshot.error = error;
  snapshot.stats = health.stats;
  // The timeline is copied element by element in the health state's order.
  snapshot.timeline.assign(health.timeline.begin(), health.timeline.end());
  snapshot.input_health = health.input_health;
  const bool running = state == BridgeState::running;
  // For example, state failed with error "x" gives the summary failure "x". State stopped with the
  // same error gives no failure, so "x" appears only under "error". Capabilities are left at their
  // defaults here.
  const std::optional<std::string> failure = state == BridgeState::failed ? error : std::nullopt;
  snapshot.health = build_health_summary(health, running, failure, now);
  return snapshot;
}

std::string to_json_text(const HealthSummary& summary) {
  std::string out;
  append_summary(out, summary);
  return out;
}

std::string to_json_text(const TimelineEntry& entry) {
  std::string out;
  append_entry(out, entry);
  return out;
}

std::string to_json_text(const BridgeSnapshot& snapshot) {
  std::string out;
  // This is only an initial capacity that saves early regrowth; longer text still grows the
  // string.
  out.reserve(2048);
  append_key(out += '{', "route", true);
  if (snapshot.route) {
    // Route appends its own compact JSON to out.
    snapshot.route->serialize(out, JsonLayout::compact);
  } else {
    out += "null";
  }
  append_key(out, "defaults");
  snapshot.defaults.serialize(out, JsonLayout::compact);
  append_key(out, "state");
  append_string(out, bridge_state_name(snapshot.state));
  append_key(out, "error");
  append_optional_string(out, snapshot.error);
  // The stats value keeps its members sorted by key: the free JSON value
  // type orders them that way, whatever order the engine wrote.
  append_key(out, "stats");
  append_value(out, snapshot.stats);
  append_key(out, "timeline");
  out += '[';
  for (std::size_t i = 0; i < snapshot.timeline.size(); ++i) {
    if (i) out += ',';
    append_entry(out, snapshot.timeline[i]);
  }
  out += ']';
  append_key(out, "health");
  append_summary(out, snapshot.health);
  append_key(out, "input_health");
  append_string(out, input_health_name(snapshot.input_health));
  append_key(out, "capabilities");
  append_key(out += '{', "ptp", true);
  append_bool(out, snapshot.capabilities.ptp);
  append_key(out, "journal");
  append_bool(out, snapshot.capabilities.journal);
  append_key(out, "smtp");
  append_bool(out, snapshot.capabilities.smtp);
  // This closes the capabilities object and then the snapshot object.
  out += "}}";
  return out;
}

}  // namespace kestova
