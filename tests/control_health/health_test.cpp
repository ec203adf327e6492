// The health view driven by stats lines: lines come from the engine's own
// line writer where it can write them, and by hand for values it never
// writes. Every instant is exact; nothing sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "control_health/vocabulary_printers.h"
#include "health.h"
#include "net.h"
#include "status.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// A line exactly as the bridge engine writes it.
json engine_line(const quillon::BridgeStats& stats, bool final = false) {
  char buffer[quillon::kStatsLineBytes];
  const int n = quillon::format_bridge_stats(buffer, sizeof buffer, stats, nullptr, 0, false, final, false,
                                             false, 0);
  EXPECT_GT(n, 0);
  return json::parse(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
}

quillon::PeakRecord peaks(std::initializer_list<std::uint32_t> values) {
  quillon::PeakRecord p;
  for (std::uint32_t v : values) p.values[p.count++] = v;
  p.valid = true;
  return p;
}

std::vector<std::string> messages(const HealthState& h) {
  std::vector<std::string> out;
  for (const TimelineEntry& e : h.timeline) out.push_back(e.message);
  return out;
}

// Vocabulary: a route (L24 in, L16 out), an origin for the monotonic clock
// and the wall clock, and apply(line, offset) at origin + offset.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    route_ = Route::default_route();
    route_.input.format = Format::l24;
    route_.output.format = Format::l16;
  }

  void apply(const json& line, nanoseconds offset, bool running = true) {
    apply_engine_stats(health_, line, route_, running, t0_ + offset, wall0_ + offset);
  }

  // A stats line with the three rate counters set.
  static json counters(std::uint64_t received, std::uint64_t valid_input, std::uint64_t sent) {
    quillon::BridgeStats s;
    s.received = received;
    s.valid_input = valid_input;
    s.sent = sent;
    return engine_line(s);
  }

  HealthSummary summary(nanoseconds offset, bool running = true,
                        std::optional<std::string> failure = std::nullopt) const {
    return build_health_summary(health_, running, failure, t0_ + offset);
  }

  Route route_;
  HealthState health_;
  MonoTime t0_ = MonoTime{} + seconds(5000);
  WallTime wall0_ = WallTime{} + milliseconds(1'765'000'000'123);
};

// First line: meters and redundancy, but no rates, activity or alerts; the
// second, one second later, gives the rates and one activity entry.
TEST_F(HealthTest, FirstLineGivesMetersAndRedundancyOnlyThenRatesFollow) {
  health_ = HealthState(InputHealth::waiting);
  json first = counters(1000, 1000, 1000);
  first["input_peak"] = {100, 200};
  first["output_peak"] = {300, 400};
  first["rejected"] = 5;
  first["rx_a"] = {{"active", true}};
  first["rx_b"] = {{"active", false}};
  apply(first, seconds(0));
  EXPECT_FALSE(health_.rates);
  EXPECT_FALSE(health_.activity);
  EXPECT_TRUE(health_.counter_alerts.empty());
  EXPECT_EQ(health_.input_health, InputHealth::degraded_b);
  EXPECT_EQ(messages(health_), std::vector<std::string>{"Input redundancy degraded: only path A is receiving."});
  EXPECT_EQ(health_.meters["input"], (std::vector<Meter>{{100, 100, false}, {200, 200, false}}));
  EXPECT_EQ(health_.meters["output"], (std::vector<Meter>{{300, 300, false}, {400, 400, false}}));

  json second = counters(2000, 1990, 1980);
  second["rejected"] = 5;
  apply(second, seconds(1));
  ASSERT_TRUE(health_.rates);
  EXPECT_EQ(*health_.rates, (Rates{1000, 980}));
  EXPECT_EQ(health_.activity, Activity::forwarding);
  ASSERT_EQ(health_.timeline.size(), 2u);
  EXPECT_EQ(health_.timeline[1],
            (TimelineEntry{1'765'000'001'123, "Bridge output is forwarding RTP.", "info"}));
}

// Rate windows from 0.05 s to 4 s (both inclusive) give rates; outside
// them the activity and its timeline stay as they were.
TEST_F(HealthTest, RateWindowBounds) {
  struct Case {
    nanoseconds window;
    bool rates;
  } cases[] = {
      {nanoseconds(50'000'000), true},    {nanoseconds(49'999'999), false},
      {nanoseconds(4'000'000'000), true}, {nanoseconds(4'001'000'000), false},
      {nanoseconds(1'000'000'000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window.count());
    health_ = HealthState();
    apply(counters(0, 0, 0), seconds(0));
    apply(counters(1000, 1000, 1000), seconds(1));  // forwarding
    ASSERT_EQ(health_.activity, Activity::forwarding);
    // Nothing more arrives: a computed window says "idle".
    apply(counters(1000, 1000, 1000), seconds(1) + c.window);
    EXPECT_EQ(health_.rates.has_value(), c.rates);
    EXPECT_EQ(health_.activity, c.rates ? Activity::idle : Activity::forwarding);
    EXPECT_EQ(health_.timeline.size(), c.rates ? 2u : 1u);
    if (c.rates) {
      EXPECT_EQ(*health_.rates, (Rates{0, 0}));
    }
  }
}

// The activity rows in order, each entering the timeline once.
TEST_F(HealthTest, ActivityRowsAndTheirEntries) {
  struct Case {
    std::uint64_t received, valid, sent;
    Activity activity;
    const char* message;
    const char* level;
  } cases[] = {
      {100, 0, 1, Activity::forwarding, "Bridge output is forwarding RTP.", "info"},
      {100, 100, 0, Activity::receiving, "Input is active; no RTP output.", "warning"},
      {100, 0, 0, Activity::invalid, "RTP arrived without accepted audio.", "warning"},
      {0, 0, 0, Activity::idle, "No RTP input detected.", "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(activity_name(c.activity));
    health_ = HealthState();
    apply(counters(0, 0, 0), seconds(0));
    apply(counters(c.received, c.valid, c.sent), seconds(1));
    apply(counters(2 * c.received, 2 * c.valid, 2 * c.sent), seconds(2));  // unchanged: no entry
    EXPECT_EQ(health_.activity, c.activity);
    ASSERT_EQ(health_.timeline.size(), 1u);
    EXPECT_EQ(health_.timeline[0].message, c.message);
    EXPECT_EQ(health_.timeline[0].level, c.level);
  }
}

// A counter lower than before gives no rates; the counter alerts are still
// evaluated for that line.
TEST_F(HealthTest, LowerCounterGivesNoRatesButAlertsStillCount) {
  apply(counters(1000, 1000, 1000), seconds(0));
  apply(counters(2000, 2000, 2000), seconds(1));
  json lower = counters(3000, 3000, 500);
  lower["rejected"] = 3;
  apply(lower, seconds(2));
  EXPECT_FALSE(health_.rates);
  EXPECT_EQ(health_.activity, Activity::forwarding);
  EXPECT_EQ(messages(health_),
            (std::vector<std::string>{"Bridge output is forwarding RTP.", "Input packets rejected."}));
  // The lowered value is the new reference for the next window.
  apply(counters(4000, 4000, 1500), seconds(3));
  ASSERT_TRUE(health_.rates);
  EXPECT_EQ(*health_.rates, (Rates{1000, 1000}));
}

// Counters read as unsigned 64-bit only from non-negative JSON integers.
TEST(ReadCounter, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* line;
    std::uint64_t expected;
  } cases[] = {
      {R"({"sent":5})", 5},
      {R"({"sent":18446744073709551615})", kMax64},
      {R"({"sent":1.0})", 0},
      {R"({"sent":2.5})", 0},
      {R"({"sent":-3})", 0},
      {R"({"sent":"7"})", 0},
      {R"({"sent":null})", 0},
      {R"({"sent":true})", 0},
      {R"({"sent":[1]})", 0},
      {R"({"other":1})", 0},
      {R"([1,2])", 0},
      {R"(42)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_counter(json::parse(c.line), "sent"), c.expected);
  }
  // A negative value that a program (not the reader) stored as signed.
  EXPECT_EQ(read_counter(json{{"sent", std::int64_t{-1}}}, "sent"), 0u);
  EXPECT_EQ(read_counter(json{{"sent", std::int64_t{9}}}, "sent"), 9u);
}

// Fractional and negative counters read 0, so a line carrying them is a
// lower counter for the rate window.
TEST_F(HealthTest, FractionalAndNegativeCountersReadZero) {
  apply(json::parse(R"({"event":"stats","received":1.0,"valid_input":-4,"sent":3})"), seconds(0));
  EXPECT_EQ(health_.sample_received, 0u);
  EXPECT_EQ(health_.sample_valid_input, 0u);
  EXPECT_EQ(health_.sample_sent, 3u);
}

// Halves away from zero: 1.5 gives 2, 2.5 gives 3, 0.4 gives 0; a jump the
// engine never writes saturates instead of overflowing.
TEST_F(HealthTest, RatesRoundHalfAwayAndSaturate) {
  struct Case {
    std::uint64_t delta;
    nanoseconds window;
    std::uint64_t expected;
  } cases[] = {
      {3, seconds(2), 2},
      {5, seconds(2), 3},
      {1, nanoseconds(2'500'000'000), 0},
      {7, seconds(2), 4},
      {1000, seconds(1), 1000},
      {kMax64, nanoseconds(50'000'000), kMax64},
      {kMax64 / 2, nanoseconds(1'000'000'000), kMax64 / 2 + 1},  // nearest double is 2^63
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    health_ = HealthState();
    apply(counters(0, 0, 0), seconds(0));
    apply(counters(c.delta, 0, 0), c.window);
    ASSERT_TRUE(health_.rates);
    EXPECT_EQ(health_.rates->input, c.expected);
  }
}

// A final line, and any line while the bridge is not running, changes only
// the stored stats.
TEST_F(HealthTest, FinalOrNotRunningLineChangesOnlyStats) {
  json first = counters(0, 0, 0);
  first["input_peak"] = {100};
  apply(first, seconds(0));
  apply(counters(1000, 1000, 1000), seconds(1));
  const HealthState before = health_;

  quillon::BridgeStats s;
  s.received = 5;
  s.sent = 0;
  s.rejected = 99;
  s.input_peaks = peaks({8000000});
  const json final_line = engine_line(s, true);
  apply(final_line, seconds(2));
  json not_running = counters(9000, 9000, 9000);
  not_running["rejected"] = 1;

  for (bool final_case : {true, false}) {
    SCOPED_TRACE(final_case);
    if (!final_case) {
      health_ = before;
      apply(not_running, seconds(2), false);
    }
    EXPECT_EQ(health_.stats, final_case ? final_line : not_running);
    EXPECT_EQ(health_.rates, before.rates);
    EXPECT_EQ(health_.activity, before.activity);
    EXPECT_EQ(health_.sample_time, before.sample_time);
    EXPECT_EQ(health_.sample_received, before.sample_received);
    EXPECT_EQ(health_.meters, before.meters);
    EXPECT_EQ(messages(health_), messages(before));
    EXPECT_TRUE(health_.counter_alerts.empty());
  }
}

// A counter growing every second for 10 s gives one entry; after 4 s still
// the next growth gives another; a growth exactly 4 s after the last does too.
TEST_F(HealthTest, CounterAlertQuietPeriod) {
  auto line = [&](std::uint64_t send_errors) {
    json l = counters(0, 0, 0);
    l["send_errors"] = send_errors;
    return l;
  };
  apply(line(0), seconds(0));
  for (int i = 1; i <= 10; ++i) apply(line(static_cast<std::uint64_t>(i)), seconds(i));
  auto count = [&] {
    int n = 0;
    for (const TimelineEntry& e : health_.timeline) n += e.message == "RTP send errors reported.";
    return n;
  };
  EXPECT_EQ(count(), 1);
  // Listed while the deadline is later than now, strictly.
  EXPECT_EQ(health_.counter_alerts.at("send_errors").deadline, t0_ + seconds(14));
  for (int i = 11; i <= 13; ++i) apply(line(10), seconds(i));  // still for 3 s
  EXPECT_EQ(count(), 1);
  std::vector<std::string> recent;
  collect_recent_messages(health_.counter_alerts, t0_ + nanoseconds(13'999'999'999), recent);
  EXPECT_EQ(recent, std::vector<std::string>{"RTP send errors reported."});
  recent.clear();
  collect_recent_messages(health_.counter_alerts, t0_ + seconds(14), recent);
  EXPECT_TRUE(recent.empty());

  apply(line(11), seconds(14));  // exactly at the deadline: alerts again
  EXPECT_EQ(count(), 2);
  apply(line(12), seconds(17));  // inside the restarted quiet period
  EXPECT_EQ(count(), 2);
  apply(line(13), seconds(22));  // 5 s after the last growth
  EXPECT_EQ(count(), 3);
  ASSERT_EQ(health_.timeline.back().level, "warning");
}

// Two counters on one line enter the timeline in table order; the summary
// lists them in key order.
TEST_F(HealthTest, TwoCountersOnOneLine) {
  apply(counters(0, 0, 0), seconds(0));
  quillon::BridgeStats s;
  s.received = 100;
  s.valid_input = 100;
  s.sent = 100;
  s.rejected = 2;
  s.missing = 3;
  s.src_underruns = 1;
  s.send_errors = 1;
  apply(engine_line(s), seconds(1));
  EXPECT_EQ(messages(health_),
            (std::vector<std::string>{"Bridge output is forwarding RTP.", "RTP send errors reported.",
                                      "Input packets rejected.", "Input packet gaps detected.",
                                      "Resampler underrun reported."}));
  json mismatch = engine_line(s);
  mismatch["merge_mismatches"] = 4;
  mismatch["received"] = 200;
  mismatch["valid_input"] = 200;
  mismatch["sent"] = 200;
  apply(mismatch, seconds(2));
  EXPECT_EQ(health_.timeline.back().message, "Redundant paths disagreed on packet content.");
  EXPECT_EQ(summary(seconds(2)).alerts,
            (std::vector<std::string>{"Redundant paths disagreed on packet content.",
                                      "Input packet gaps detected.", "Input packets rejected.",
                                      "RTP send errors reported.", "Resampler underrun reported."}));
}

// A side is valid only with 1 to 64 unsigned levels of at most 8388608; an
// invalid side loses its meters and its holds for that line.
TEST_F(HealthTest, MeterValidity) {
  std::string sixty_five = "[";
  for (int i = 0; i < 65; ++i) sixty_five += i ? ",1" : "1";
  sixty_five += "]";
  std::string sixty_four = "[";
  for (int i = 0; i < 64; ++i) sixty_four += i ? ",1" : "1";
  sixty_four += "]";
  struct Case {
    std::string levels;
    bool valid;
  } cases[] = {
      {"[0]", true},          {"[8388608,1]", true},   {sixty_four, true},   {sixty_five, false},
      {"[8388609]", false},   {"[1,null]", false},     {"[]", false},        {"null", false},
      {"[-1]", false},        {"[1.5]", false},        {"[\"5\"]", false},   {"5", false},
      {"{\"a\":1}", false},   {"[[1]]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    health_ = HealthState();
    json line = counters(0, 0, 0);
    line["input_peak"] = {5000, 5000};
    line["output_peak"] = {7};
    apply(line, seconds(0));
    ASSERT_EQ(health_.meter_holds["input"].size(), 2u);
    line["input_peak"] = json::parse(c.levels);
    apply(line, seconds(1));
    EXPECT_EQ(health_.meters.count("input"), c.valid ? 1u : 0u);
    EXPECT_EQ(health_.meter_holds.count("input"), c.valid ? 1u : 0u);
    EXPECT_EQ(health_.meters.count("output"), 1u);
    // Without it the input side is absent on the next line too.
    line.erase("input_peak");
    apply(line, seconds(2));
    EXPECT_EQ(health_.meters.count("input"), 0u);
  }
  // After invalid lines the next valid one starts each hold from its level.
  json line = counters(0, 0, 0);
  line["input_peak"] = {100, 200};
  apply(line, seconds(3));
  EXPECT_EQ(health_.meters["input"], (std::vector<Meter>{{100, 100, false}, {200, 200, false}}));
  EXPECT_EQ(collect_levels(json::parse("[0,8388608]")), (std::vector<std::uint64_t>{0, 8388608}));
  EXPECT_FALSE(collect_levels(json::parse("[8388609]")));
}

// The full-scale mark follows the side's format, and the current level, not
// the held one.
TEST_F(HealthTest, FullScaleMarksPerFormat) {
  struct Case {
    Format format;
    std::uint64_t level;
    bool full_scale;
  } cases[] = {
      {Format::l16, 8388352, true},  {Format::l16, 8388351, false}, {Format::l16, 8388608, true},
      {Format::l24, 8388352, false}, {Format::l24, 8388606, false}, {Format::l24, 8388607, true},
      {Format::l24, 8388608, true},  {Format::am824, 8388606, false}, {Format::am824, 8388607, true},
      {Format::am824, 8388608, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format.name()) + " " + std::to_string(c.level));
    for (bool input_side : {true, false}) {
      health_ = HealthState();
      route_.input.format = input_side ? c.format : Format(Format::l16);
      route_.output.format = input_side ? Format(Format::l24) : c.format;
      json line = counters(0, 0, 0);
      line[input_side ? "input_peak" : "output_peak"] = {8388608, c.level};
      apply(line, seconds(0));
      line[input_side ? "input_peak" : "output_peak"] = {c.level, 0};
      apply(line, seconds(1));
      const std::vector<Meter>& m = health_.meters[input_side ? "input" : "output"];
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[0].full_scale, c.full_scale);
      EXPECT_FALSE(m[1].full_scale);  // held at the old level, not flagged
      EXPECT_EQ(m[1].hold, c.level);
    }
  }
}

// A falling level keeps its hold for 2 s; a channel count growing from 2 to
// 4 keeps the two holds and starts two new ones.
TEST_F(HealthTest, MeterHoldAndGrowingChannelCount) {
  quillon::BridgeStats s;
  s.output_peaks = peaks({5000, 10});
  apply(engine_line(s), seconds(0));
  s.output_peaks = peaks({100, 20});
  apply(engine_line(s), seconds(1));
  EXPECT_EQ(health_.meters["output"], (std::vector<Meter>{{100, 5000, false}, {20, 20, false}}));
  apply(engine_line(s), nanoseconds(1'999'999'999));
  EXPECT_EQ(health_.meters["output"][0].hold, 5000u);
  apply(engine_line(s), seconds(2));
  EXPECT_EQ(health_.meters["output"][0].hold, 100u);

  s.output_peaks = peaks({50, 10, 300, 400});
  apply(engine_line(s), seconds(3));
  EXPECT_EQ(health_.meters["output"],
            (std::vector<Meter>{{50, 100, false}, {10, 20, false}, {300, 300, false}, {400, 400, false}}));
  // Back to one channel: the surplus holds are dropped.
  s.output_peaks = peaks({1});
  apply(engine_line(s), seconds(3) + milliseconds(100));
  EXPECT_EQ(health_.meter_holds["output"].size(), 1u);
  EXPECT_EQ(health_.meters["output"], (std::vector<Meter>{{1, 100, false}}));
}

// Every input-health transition, from one line each.
TEST_F(HealthTest, InputHealthTransitions) {
  struct Case {
    InputHealth from;
    const char* rx;  // the redundancy members of the line
    InputHealth to;
    const char* message;  // nullptr: no entry
    const char* level;
  } cases[] = {
      {InputHealth::waiting, R"("rx_a":{"active":false},"rx_b":{"active":false},"both_inputs_down":false)",
       InputHealth::waiting, nullptr, nullptr},
      {InputHealth::waiting, R"("rx_a":{"active":false},"rx_b":{"active":false})", InputHealth::waiting, nullptr, nullptr},
      {InputHealth::waiting, R"("rx_a":{"active":false},"rx_b":{"active":false},"both_inputs_down":true)",
       InputHealth::both_down, "Both redundant input paths are down.", "warning"},
      {InputHealth::waiting, R"("rx_a":{"active":true},"rx_b":{"active":true})", InputHealth::healthy, nullptr, nullptr},
      {InputHealth::waiting, R"("rx_a":{"active":true},"rx_b":{"active":false})", InputHealth::degraded_b,
       "Input redundancy degraded: only path A is receiving.", "warning"},
      {InputHealth::waiting, R"("rx_a":{"active":false},"rx_b":{"active":true})", InputHealth::degraded_a,
       "Input redundancy degraded: only path B is receiving.", "warning"},
      {InputHealth::degraded_a, R"("rx_a":{"active":true},"rx_b":{"active":true})", InputHealth::healthy,
       "Input redundancy recovered: both paths are receiving.", "info"},
      {InputHealth::both_down, R"("rx_a":{"active":true},"rx_b":{"active":true})", InputHealth::healthy,
       "Input redundancy recovered: both paths are receiving.", "info"},
      {InputHealth::healthy, R"("rx_a":{"active":true},"rx_b":{"active":true})", InputHealth::healthy, nullptr, nullptr},
      {InputHealth::healthy, R"("rx_a":{"active":false},"rx_b":{"active":false},"both_inputs_down":false)",
       InputHealth::both_down, "Both redundant input paths are down.", "warning"},
      {InputHealth::degraded_b, R"("rx_a":{"active":false},"rx_b":{"active":true})", InputHealth::degraded_a,
       "Input redundancy degraded: only path B is receiving.", "warning"},
      {InputHealth::healthy, R"("rx_a":{"active":true},"rx_b":null)", InputHealth::healthy, nullptr, nullptr},
      {InputHealth::healthy, R"("rx_a":{"active":true},"rx_b":{"active":"no"})", InputHealth::healthy, nullptr, nullptr},
      {InputHealth::healthy, R"("rx_a":{"active":true})", InputHealth::healthy, nullptr, nullptr},
      {InputHealth::not_configured, R"("rx_a":{"active":true},"rx_b":{"active":false})", InputHealth::not_configured,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(input_health_name(c.from)) + " " + c.rx);
    health_ = HealthState(c.from);
    apply(json::parse(std::string(R"({"event":"stats",)") + c.rx + "}"), seconds(0));
    EXPECT_EQ(health_.input_health, c.to);
    if (c.message) {
      ASSERT_EQ(health_.timeline.size(), 1u);
      EXPECT_EQ(health_.timeline[0].message, c.message);
      EXPECT_EQ(health_.timeline[0].level, c.level);
    } else {
      EXPECT_TRUE(health_.timeline.empty());
    }
  }
}

// The engine's own line without input B ("rx_b" null) leaves "waiting" alone.
TEST_F(HealthTest, EngineLineWithoutInputBChangesNothing) {
  health_ = HealthState(InputHealth::waiting);
  apply(counters(1, 1, 1), seconds(0));
  EXPECT_EQ(health_.input_health, InputHealth::waiting);
}

// A line that is not an object reads as a line without keys.
TEST_F(HealthTest, LineThatIsNotAnObject) {
  health_ = HealthState(InputHealth::healthy);
  json line = counters(1000, 1000, 1000);
  line["input_peak"] = {1};
  line["output_peak"] = {2};
  apply(line, seconds(0));
  for (const char* text : {"[1,2,3]", "17", "\"stats\"", "null"}) {
    SCOPED_TRACE(text);
    HealthState h = health_;
    apply_engine_stats(h, json::parse(text), route_, true, t0_ + seconds(1), wall0_);
    EXPECT_EQ(h.stats, json::parse(text));
    EXPECT_TRUE(h.meters.empty());
    EXPECT_TRUE(h.meter_holds.empty());
    EXPECT_EQ(h.input_health, InputHealth::healthy);
    EXPECT_EQ(h.sample_received, 0u);
    EXPECT_FALSE(h.rates);  // counters went back to 0
  }
}

// The 33rd entry drops the first; a clock before 1970 stamps 0; the stamp
// is whole milliseconds, the remainder dropped.
TEST(Timeline, RingAndStamps) {
  HealthState h;
  const WallTime wall = WallTime{} + milliseconds(1000);
  for (int i = 1; i <= 33; ++i) {
    // Appended, not concatenated: GCC 12 at -O3 misreads "m" + text under -Wrestrict.
    std::string message = "m";
    message += std::to_string(i);
    push_timeline_entry(h, std::move(message), kLevelInfo, wall);
  }
  ASSERT_EQ(h.timeline.size(), 32u);
  EXPECT_EQ(h.timeline.front().message, "m2");
  EXPECT_EQ(h.timeline.back().message, "m33");

  struct Case {
    WallTime wall;
    std::uint64_t at;
  } cases[] = {
      {WallTime{} - nanoseconds(1), 0},
      {WallTime{} - seconds(86400), 0},
      {WallTime{}, 0},
      {WallTime{} + nanoseconds(1'999'999), 1},
      {WallTime{} + seconds(1'765'000'000) + nanoseconds(123'456'789), 1'765'000'000'123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    HealthState one;
    push_timeline_entry(one, "x", kLevelWarning, c.wall);
    EXPECT_EQ(one.timeline[0], (TimelineEntry{c.at, "x", "warning"}));
  }
}

}  // namespace
}  // namespace kestova
