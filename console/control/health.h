// The live health view of one engine run, built from the engine's
// once-a-second stats lines: packet rates and the activity they imply,
// counter alerts with a quiet period, per-channel level meters with peak
// hold, the state of the redundant A/B input, and the event timeline.
// Not here: I/O, threads, locks or clocks. Times come in as arguments (the
// monotonic `now` for every rule of one line, the wall clock for timeline
// stamps), so the caller passes the real clocks and a test exact instants.
// The owner (the bridge) calls everything here under its bridge lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "route.h"

namespace kestova {

using MonoTime = std::chrono::steady_clock::time_point;  // nanosecond resolution
using WallTime = std::chrono::system_clock::time_point;

// The state of the redundant A/B input (the snapshot's "input_health";
// its text is written with the snapshot's JSON).
enum class InputHealth { not_configured, waiting, healthy, degraded_a, degraded_b, both_down };

// What the input and output rates say the engine is doing (the summary's
// "state").
enum class Activity { forwarding, receiving, invalid, idle };

// Timeline levels.
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarning = "warning";

inline constexpr std::size_t kTimelineCapacity = 32;
// Levels are sample magnitudes on the 24-bit scale; a full-scale negative
// sample reads 8388608.
inline constexpr std::uint64_t kLevelMax = 8388608;
inline constexpr std::size_t kMaxMeterChannels = 64;

// Packets per second over the last rate window, from "received" and "sent".
struct Rates {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool operator==(const Rates&) const = default;
};

// One channel's meter as of the last applied line.
struct Meter {
  std::uint64_t peak = 0;   // the channel's level in that line
  std::uint64_t hold = 0;   // the held level
  bool full_scale = false;  // `peak` reached the side's full-scale mark
  bool operator==(const Meter&) const = default;
};

struct MeterHold {
  std::uint64_t value = 0;
  MonoTime deadline{};  // after this the hold may fall to the current level
};

struct AlertState {
  MonoTime deadline{};  // end of the counter's quiet period
  std::string message;
};

struct TimelineEntry {
  std::uint64_t at = 0;  // wall clock, whole milliseconds since 1970-01-01T00:00:00Z
  std::string message;
  std::string level;     // kLevelInfo or kLevelWarning
  bool operator==(const TimelineEntry&) const = default;
};

struct HealthState {
  std::optional<Rates> rates;        // from the last applied line; none when it gave none
  std::deque<TimelineEntry> timeline;  // oldest first, at most kTimelineCapacity
  std::optional<MonoTime> sample_time;  // when the last applied line was applied
  std::uint64_t sample_received = 0;
  std::uint64_t sample_valid_input = 0;
  std::uint64_t sample_sent = 0;
  nlohmann::json stats;              // latest line handed over, applied or not; null after a reset
  InputHealth input_health = InputHealth::not_configured;
  std::optional<Activity> activity;
  std::map<std::string, std::vector<Meter>> meters;       // "input"/"output": sides valid in the last line
  std::map<std::string, std::vector<MeterHold>> meter_holds;
  std::map<std::string, AlertState> counter_alerts;        // by counter key, byte order

  // A fresh record: nothing measured, empty timeline, null stats.
  explicit HealthState(InputHealth input = InputHealth::not_configured) : input_health(input) {}
};

// What the snapshot shows of the health view.
struct HealthSummary {
  bool live = false;
  std::optional<Activity> state;  // the activity, when live
  std::optional<Rates> rates;        // when live
  std::map<std::string, std::vector<Meter>> meters;  // when live; empty otherwise
  std::vector<std::string> alerts;
};

// Milliseconds since the Unix epoch; 0 for a clock that reads before it.
std::uint64_t timeline_stamp(WallTime wall);

// Appends an entry stamped from `wall`, dropping the oldest beyond 32.
void push_timeline_entry(HealthState& health, std::string message, std::string_view level, WallTime wall);

// A counter of a stats line: the value when the key holds a non-negative
// JSON integer; 0 for an absent key, a negative or fractional number, any
// other value, or a line that is not an object.
std::uint64_t read_counter(const nlohmann::json& line, std::string_view key);

// A level array: every element an unsigned integer of at most kLevelMax, or
// nothing at all. The length is not judged here.
std::optional<std::vector<std::uint64_t>> collect_levels(const nlohmann::json& array);

// Applies one stats line. `running`: the bridge state is "running" as the
// line is handled; otherwise, and for a line with "final" true, the line is
// only kept as `stats`. `route` is the run's route (its input and output
// formats set the meters' full-scale marks). Never fails.
void apply_engine_stats(HealthState& health, nlohmann::json line, const Route& route, bool running,
                        MonoTime now, WallTime wall);

// Appends the message of every counter alert whose quiet period ends after
// `now` (strictly), in key order.
void collect_recent_messages(const std::map<std::string, AlertState>& counter_alerts, MonoTime now,
                             std::vector<std::string>& out);

// The summary at `now`. `failure`: the stored error while the bridge is
// "failed", listed as the first alert. Changes nothing.
HealthSummary build_health_summary(const HealthState& health, bool running,
                                   const std::optional<std::string>& failure, MonoTime now);

}  // namespace kestova
