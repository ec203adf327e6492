/*
 * Turns the engine's stats lines into a health record and reads a summary from it. Each applied
 * line is compared with the previous applied sample to derive packet rates, and the activity they
 * imply is chosen by a fixed priority. Counter increases against the previously kept line raise
 * throttled alerts, peak levels feed meters with a hold, and the rx_a and rx_b flags move the
 * redundancy state. Timeline entries are pushed only when activity or redundancy state changes, or
 * when a counter alert falls outside its quiet period. build_health_summary only reads the record,
 * and shows rates, activity, meters and counter alerts only while telemetry is live.
 */
#include "health.h"

#include <cmath>
#include <limits>

namespace kestova {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A rate window shorter than this is noise; longer means lines were lost
// or the engine stalled, and a rate over it would describe nothing current.
constexpr nanoseconds kRateWindowMin{50'000'000};
// Example: if a line arrives 5 s after the previous applied line, the window is over this limit,
// so that line yields no rates and no activity change.
constexpr nanoseconds kRateWindowMax{4'000'000'000};
// A counter that keeps rising inside this period extends it without adding another timeline entry.
constexpr nanoseconds kAlertQuietPeriod = seconds(4);
// Example: a level of 500 at t=0 holds until t=2 s, so a level of 300 at t=1 s still shows a hold
// of 500.
constexpr nanoseconds kMeterHoldTime = seconds(2);
// Telemetry older than this is stale (the engine writes a line a second).
constexpr nanoseconds kFreshLimit{2'750'000'000};

struct ActivityRow {
  Activity activity;
  std::string_view level;
  std::string_view message;
};
constexpr ActivityRow kForwarding{Activity::forwarding, kLevelInfo, "Bridge output is forwarding RTP."};
constexpr ActivityRow kReceiving{Activity::receiving, kLevelWarning, "Input is active; no RTP output."};
constexpr ActivityRow kInvalid{Activity::invalid, kLevelWarning, "RTP arrived without accepted audio."};
constexpr ActivityRow kIdle{Activity::idle, kLevelWarning, "No RTP input detected."};

// Table order decides the timeline order within one line.
struct CounterAlertRow {
  std::string_view key;
  std::string_view message;
};
constexpr CounterAlertRow kCounterAlerts[] = {
    {"send_errors", "RTP send errors reported."},
    {"rejected", "Input packets rejected."},
    {"missing", "Input packet gaps detected."},
    {"src_underruns", "Resampler underrun reported."},
    {"merge_mismatches", "Redundant paths disagreed on packet content."},
};

struct RedundancyRow {
  InputHealth state;
  std::string_view level;
  std::string_view message;
};
// Indexed as [A active][B active], so an inactive A with an active B selects degraded_a.
constexpr RedundancyRow kRedundancy[2][2] = {
    // [A active][B active]
    {{InputHealth::both_down, kLevelWarning, "Both redundant input paths are down."},
     {InputHealth::degraded_a, kLevelWarning, "Input redundancy degraded: only path B is receiving."}},
    {{InputHealth::degraded_b, kLevelWarning, "Input redundancy degraded: only path A is receiving."},
     {InputHealth::healthy, kLevelInfo, "Input redundancy recovered: both paths are receiving."}},
};

template <typename Key>
struct SummaryRow {
  Key key;
  std::string_view sentence;
};
// healthy, waiting and not_configured have no row here and add no alert.
constexpr SummaryRow<InputHealth> kInputHealthAlerts[] = {
    {InputHealth::both_down, "Both redundant inputs are down."},
    {InputHealth::degraded_a, "Input A is not receiving."},
    {InputHealth::degraded_b, "Input B is not receiving."},
};
constexpr SummaryRow<Activity> kActivityAlerts[] = {
    {Activity::receiving, "Audio is arriving but no output packets are being sent."},
    {Activity::invalid, "RTP is arriving, but no audio is accepted."},
    {Activity::idle, "No RTP arriving."},
};

// Full-scale marks: the largest positive sample of the format on the 24-bit
// scale (a 16-bit sample counts 256 times its value).
std::uint64_t full_scale_mark(Format format) {
  // Example: L16 gives 32767 × 256 = 8388352; every other format gives 8388607, so a level at or
  // above that mark counts as full scale.
  return format == Format::l16 ? 32767ull * 256 : 8388607ull;
}

// delta / dt to the nearest whole number, halves away from zero. Computed in
// floating point and saturated: a counter jump the engine never writes could
// still arrive on a line and must not overflow the conversion.
std::uint64_t per_second(std::uint64_t delta, double dt) {
  // Example: 3 packets over a 2 s window gives 1.5, which rounds to 2.
  const double rate = std::round(static_cast<double>(delta) / dt);
  // 2^64 is exactly representable; anything at or above it saturates.
  if (!(rate < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

bool is_json_true(const nlohmann::json& line, std::string_view key) {
  if (!line.is_object()) return false;
  auto it = line.find(key);
  return it != line.end() && it->is_boolean() && it->get<bool>();
}

// The "active" member of an "rx_a"/"rx_b" object, when it is a boolean.
std::optional<bool> path_active(const nlohmann::json& line, std::string_view key) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find(key);
  if (it == line.end() || !it->is_object()) return std::nullopt;
  auto active = it->find("active");
  if (active == it->end() || !active->is_boolean()) return std::nullopt;
  return active->get<bool>();
}

void apply_rates(HealthState& health, std::uint64_t received, std::uint64_t valid_input, std::uint64_t sent,
                 std::uint64_t prev_received, std::uint64_t prev_valid, std::uint64_t prev_sent,
                 nanoseconds window, WallTime wall) {
  if (window < kRateWindowMin || window > kRateWindowMax) return;
  // When any counter falls below its previous sample, no rates are set for this line, so the
  // summary is not live.
  if (received < prev_received || valid_input < prev_valid || sent < prev_sent) return;
  const double dt = static_cast<double>(window.count()) / 1e9;
  const Rates rates{per_second(received - prev_received, dt), per_second(sent - prev_sent, dt)};
  health.rates = rates;

  // Priority order: any output means forwarding; otherwise accepted input means receiving;
  // otherwise raw input means invalid; otherwise idle.
  const ActivityRow* row = &kIdle;
  if (rates.output != 0) {
    row = &kForwarding;
  } else if (per_second(valid_input - prev_valid, dt) != 0) {
    row = &kReceiving;
  } else if (rates.input != 0) {
    row = &kInvalid;
  }
  // A timeline entry is pushed only when the activity changes, including its first setting.
  if (!health.activity || *health.activity != row->activity) {
    push_timeline_entry(health, std::string(row->message), row->level, wall);
    health.activity = row->activity;
  }
}

void apply_counter_alerts(HealthState& health, const nlohmann::json& line, MonoTime now, WallTime wall) {
  for (const CounterAlertRow& row : kCounterAlerts) {
    // The comparison is with the previous kept line, applied or not. Example: "missing" rising
    // from 3 to 5 at t=10 s pushes an entry and sets the deadline to 14 s; a rise at t=12 s pushes
    // nothing but moves the deadline to 16 s.
    if (read_counter(line, row.key) <= read_counter(health.stats, row.key)) continue;
    const std::string key(row.key);
    auto it = health.counter_alerts.find(key);
    if (it == health.counter_alerts.end() || now >= it->second.deadline) {
      push_timeline_entry(health, std::string(row.message), kLevelWarning, wall);
    }
    health.counter_alerts[key] = AlertState{now + kAlertQuietPeriod, std::string(row.message)};
  }
}

void apply_meter_side(HealthState& health, const nlohmann::json& line, const std::string& side,
                      std::string_view key, Format format, MonoTime now) {
  std::optional<std::vector<std::uint64_t>> levels;
  if (line.is_object()) {
    auto it = line.find(key);
    // An empty array, or one with more than 64 channels, counts as no meter for the side, and its
    // holds are discarded.
    if (it != line.end() && it->is_array() && !it->empty() && it->size() <= kMaxMeterChannels) {
      levels = collect_levels(*it);
    }
  }
  if (!levels) {
    health.meter_holds.erase(side);
    return;
  }
  const std::uint64_t mark = full_scale_mark(format);
  std::vector<MeterHold>& holds = health.meter_holds[side];
  // New channels start with a hold of 0 that has already expired, and dropping channels discards
  // their holds.
  holds.resize(levels->size(), MeterHold{0, now});
  std::vector<Meter> meters;
  meters.reserve(levels->size());
  for (std::size_t i = 0; i < levels->size(); ++i) {
    const std::uint64_t level = (*levels)[i];
    MeterHold& hold = holds[i];
    // The hold rises at once to any equal or higher level, and falls to the current level only
    // once its deadline has passed.
    if (level >= hold.value || now >= hold.deadline) hold = MeterHold{level, now + kMeterHoldTime};
    meters.push_back(Meter{level, hold.value, level >= mark});
  }
  health.meters[side] = std::move(meters);
}

void apply_redundancy(HealthState& health, const nlohmann::json& line, WallTime wall) {
  if (health.input_health == InputHealth::not_configured) return;
  const std::optional<bool> a = path_active(line, "rx_a");
  const std::optional<bool> b = path_active(line, "rx_b");
  if (!a || !b) return;
  const RedundancyRow& row = kRedundancy[*a ? 1 : 0][*b ? 1 : 0];
  const bool waiting = health.input_health == InputHealth::waiting;
  // Until the engine declares both paths down, two inactive paths after a
  // start only mean nothing has arrived yet.
  if (waiting && !*a && !*b && !is_json_true(line, "both_inputs_down")) return;
  if (health.input_health == row.state) return;
  // The first time both paths receive is no recovery.
  if (!(waiting && row.state == InputHealth::healthy)) {
    push_timeline_entry(health, std::string(row.message), row.level, wall);
  }
  health.input_health = row.state;
}

}  // namespace

std::uint64_t timeline_stamp(WallTime wall) {
  const auto since_epoch = wall.time_since_epoch();
  // A wall clock that reads before the epoch is stamped 0.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void push_timeline_entry(HealthState& health, std::string message, std::string_view level, WallTime wall) {
  while (health.timeline.size() >= kTimelineCapacity) health.timeline.pop_front();
  health.timeline.push_back(TimelineEntry{timeline_stamp(wall), std::move(message), std::string(level)});
}

std::uint64_t read_counter(const nlohmann::json& line, std::string_view key) {
  if (!line.is_object()) return 0;
  auto it = line.find(key);
  if (it == line.end()) return 0;
  // Unsigned values are read first, so values above the int64 range keep their full value;
  // fractional numbers fail both checks and read 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

std::optional<std::vector<std::uint64_t>> collect_levels(const nlohmann::json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<std::uint64_t> levels;
  levels.reserve(array.size());
  for (const nlohmann::json& element : array) {
    std::uint64_t level = 0;
    if (element.is_number_unsigned()) {
      level = element.get<std::uint64_t>();
    } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
      level = static_cast<std::uint64_t>(element.get<std::int64_t>());
    } else {
      // A single negative, fractional or non-numeric element rejects the whole array.
      return std::nullopt;
    }
    if (level > kLevelMax) return std::nullopt;
    levels.push_back(level);
  }
  return levels;
}

void apply_engine_stats(HealthState& health, nlohmann::json line, const Route& route, bool running,
                        MonoTime now, WallTime wall) {
  if (running && !is_json_true(line, "final")) {
    const std::uint64_t received = read_counter(line, "received");
    const std::uint64_t valid_input = read_counter(line, "valid_input");
    const std::uint64_t sent = read_counter(line, "sent");
    const std::optional<MonoTime> previous_time = health.sample_time;
    const std::uint64_t prev_received = health.sample_received;
    const std::uint64_t prev_valid = health.sample_valid_input;
    const std::uint64_t prev_sent = health.sample_sent;
    health.sample_time = now;
    health.sample_received = received;
    health.sample_valid_input = valid_input;
    health.sample_sent = sent;
    // Rates are cleared for every applied line, so a line that gives no rates leaves the summary
    // without any.
    health.rates.reset();

    // The first applied line has nothing to compare with: no rates, no
    // activity and no counter alerts from it.
    if (previous_time) {
      apply_rates(health, received, valid_input, sent, prev_received, prev_valid, prev_sent,
                  now - *previous_time, wall);
      apply_counter_alerts(health, line, now, wall);
    }

    // Cleared first, so a side that is missing or invalid in this line disappears from the meters.
    health.meters.clear();
    apply_meter_side(health, line, "input", "input_peak", route.input.format, now);
    apply_meter_side(health, line, "output", "output_peak", route.output.format, now);
    apply_redundancy(health, line, wall);
  }
  // Every line is kept, so the snapshot shows the latest one and the next
  // line's counter alerts compare with the line before them.
  health.stats = std::move(line);
}

void collect_recent_messages(const std::map<std::string, AlertState>& counter_alerts, MonoTime now,
                             std::vector<std::string>& out) {
  for (const auto& [key, alert] : counter_alerts) {
    if (alert.deadline > now) out.push_back(alert.message);
  }
}

HealthSummary build_health_summary(const HealthState& health, bool running,
                                   const std::optional<std::string>& failure, MonoTime now) {
  HealthSummary summary;
  // Fresh means the last applied line is at most 2.75 s old at `now`.
  const bool fresh = health.sample_time && now - *health.sample_time <= kFreshLimit;
  summary.live = running && fresh && health.rates.has_value();

  if (failure) summary.alerts.push_back(*failure);
  if (running) {
    // The stale alert appears only after at least one line has been applied, never before the
    // first one.
    if (health.sample_time && !fresh) summary.alerts.emplace_back("Live telemetry is stale.");
    for (const auto& row : kInputHealthAlerts) {
      if (health.input_health == row.key) summary.alerts.emplace_back(row.sentence);
    }
  }
  if (summary.live) {
    // Counter alerts are listed only while their quiet period is still running.
    collect_recent_messages(health.counter_alerts, now, summary.alerts);
    if (health.activity) {
      for (const auto& row : kActivityAlerts) {
        if (*health.activity == row.key) summary.alerts.emplace_back(row.sentence);
      }
    }
    summary.state = health.activity;
    summary.rates = health.rates;
    summary.meters = health.meters;
  }
  return summary;
}

}  // namespace kestova
