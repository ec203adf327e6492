// The health summary and the snapshot's JSON text, from health values built
// by applying lines at exact instants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_health/vocabulary_printers.h"
#include "health.h"
#include "net.h"
#include "snapshot.h"
#include "status.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Writes the route in the compact layout, the same text the snapshot embeds under "route" and
// "defaults", so the expected strings below stay correct if the default route changes.
std::string compact(const Route& r) {
  std::string out;
  r.serialize(out, JsonLayout::compact);
  return out;
}

// Builds health by applying lines at exact offsets from t0_ and reads it back through
// build_bridge_snapshot; nothing here waits on a real clock.
class SnapshotTest : public ::testing::Test {
 protected:
  // The bridge is always passed as running, so every line updates rates, activity and timeline.
  // The wall clock starts at 1000 ms, so a line applied at offset 1 s is stamped 2000 ms.
  void apply(const json& line, nanoseconds offset) {
    apply_engine_stats(health_, line, route_, true, t0_ + offset, WallTime{} + milliseconds(1000) + offset);
  }
  // valid_input is always set equal to received, so growth in received alone gives "receiving",
  // and growth in both received and sent gives "forwarding".
  static json counters(std::uint64_t received, std::uint64_t sent) {
    return json{{"event", "stats"}, {"received", received}, {"valid_input", received}, {"sent", sent}};
  }
  // saved_ is the stored route; it stays empty unless a test sets it, and then "route" is written
  // as null.
  BridgeSnapshot snapshot(BridgeState state, nanoseconds offset,
                          std::optional<std::string> error = std::nullopt) const {
    return build_bridge_snapshot(saved_, state, error, health_, t0_ + offset);
  }

  Route route_ = Route::default_route();
  std::optional<Route> saved_;
  HealthState health_;
  MonoTime t0_ = MonoTime{} + seconds(100);
};

// A fresh start-up with nothing saved, byte for byte.
TEST_F(SnapshotTest, FreshSnapshotText) {
  // With nothing applied, stats is null, the timeline is empty, and health is not live with no
  // alerts, because no line has arrived yet to make the view stale.
  EXPECT_EQ(to_json_text(snapshot(BridgeState::stopped, seconds(0))),
            R"({"route":null,"defaults":)" + compact(Route::default_route()) +
                R"(,"state":"stopped","error":null,"stats":null,"timeline":[],)"
                R"("health":{"live":false,"state":null,"rates":null,"meters":{},"alerts":[]},)"
                R"("input_health":"not_configured","capabilities":{"ptp":false,"journal":false,"smtp":false}})");
}

// A running bridge, live: every part of the text in its place.
TEST_F(SnapshotTest, LiveSnapshotText) {
  // Setting saved_ makes "route" hold the route itself instead of null.
  saved_ = route_;
  json first = counters(0, 0);
  first["input_peak"] = json::array({1, 8388608});
  // The first line only sets the reference counters and meters; it gives no rates or activity.
  apply(first, seconds(0));
  json second = counters(1000, 0);
  second["output_peak"] = json::array({7});
  // From 0 to 1000 received and 0 sent over 1 s, the rates are 1000 in and 0 out, so the activity
  // is "receiving". Its entry is stamped 1000 + 1000 = 2000 ms. The output_peak of 7 replaces the
  // earlier input meters, which this line leaves out.
  apply(second, seconds(1));
  // The error text is still written while running, but it does not become an alert. The only alert
  // is the one for audio arriving with nothing sent.
  const std::string text = to_json_text(snapshot(BridgeState::running, seconds(2), "ignored while running"));
  EXPECT_EQ(text, R"({"route":)" + compact(route_) + R"(,"defaults":)" + compact(Route::default_route()) +
                      R"(,"state":"running","error":"ignored while running",)"
                      R"("stats":{"event":"stats","output_peak":[7],"received":1000,"sent":0,"valid_input":1000},)"
                      R"("timeline":[{"at":2000,"message":"Input is active; no RTP output.","level":"warning"}],)"
                      R"("health":{"live":true,"state":"receiving","rates":{"input":1000,"output":0},)"
                      R"("meters":{"output":[{"peak":7,"hold":7,"full_scale":false}]},)"
                      R"("alerts":["Audio is arriving but no output packets are being sent."]},)"
                      R"("input_health":"not_configured","capabilities":{"ptp":false,"journal":false,"smtp":false}})");
  // The text is one JSON value that reads back.
  EXPECT_EQ(json::parse(text)["health"]["meters"]["output"][0]["peak"], 7);
}

// 2.75 s after the last applied line the view is fresh; one nanosecond more
// and it is stale: not live, so state, rates and meters go.
TEST_F(SnapshotTest, FreshnessBoundary) {
  // The freshness clock counts from the last applied line at 1 s, so the boundary is 1 s + 2.75 s
  // = 3.75 s after t0_.
  apply(counters(0, 0), seconds(0));
  apply(counters(1000, 1000), seconds(1));
  struct Case {
    nanoseconds at;
    bool live;
  } cases[] = {
      {seconds(1), true},
      {seconds(1) + nanoseconds(2'750'000'000), true},
      {seconds(1) + nanoseconds(2'750'000'001), false},
      {seconds(30), false},
  };
  // Live cases show the forwarding state and the 1000/1000 rates from the second line. Stale cases
  // keep only the stale alert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    const HealthSummary s = build_health_summary(health_, true, std::nullopt, t0_ + c.at);
    EXPECT_EQ(s.live, c.live);
    if (c.live) {
      EXPECT_EQ(s.state, Activity::forwarding);
      EXPECT_EQ(s.rates, (Rates{1000, 1000}));
      EXPECT_TRUE(s.alerts.empty());
    } else {
      EXPECT_EQ(s.alerts, std::vector<std::string>{"Live telemetry is stale."});
      EXPECT_FALSE(s.state);
      EXPECT_FALSE(s.rates);
      EXPECT_TRUE(s.meters.empty());
    }
  }
}

// A failed rate window (4.5 s between lines) is not live and not stale.
TEST_F(SnapshotTest, FailedRateWindowIsNeitherLiveNorStale) {
  apply(counters(0, 0), seconds(0));
  // A gap of 4.5 s is over the 4 s limit, so this line gives no rates. With no computed window the
  // view is never live, yet the stale alert does not appear either.
  apply(counters(1000, 1000), nanoseconds(4'500'000'000));
  const HealthSummary s = build_health_summary(health_, true, std::nullopt, t0_ + seconds(5));
  EXPECT_FALSE(s.live);
  EXPECT_TRUE(s.alerts.empty());
  // Before any applied line (still "starting" or just "running") too.
  EXPECT_TRUE(build_health_summary(HealthState(), true, std::nullopt, t0_).alerts.empty());
  EXPECT_FALSE(build_health_summary(HealthState(), true, std::nullopt, t0_).live);
}

// The state decides what the stored error does and which alerts show.
TEST_F(SnapshotTest, AlertsByState) {
  // Sending nothing while receiving and one rejected packet give two live alerts. The input-health
  // value is then set directly, so its sentence comes from the stored state and not from any line.
  apply(counters(0, 0), seconds(0));
  json degraded = counters(1000, 0);
  degraded["rejected"] = 1;
  apply(degraded, seconds(1));
  health_.input_health = InputHealth::degraded_b;
  struct Case {
    BridgeState state;
    std::optional<std::string> error;
    nanoseconds at;
    std::vector<std::string> alerts;
  } cases[] = {
      {BridgeState::failed, "Bridge input A setup: Address already in use", seconds(1),
       {"Bridge input A setup: Address already in use"}},
      {BridgeState::stopped, "Saved route could not be loaded: x", seconds(1), {}},
      {BridgeState::stopped, std::nullopt, seconds(1), {}},
      {BridgeState::starting, std::nullopt, seconds(1), {}},
      {BridgeState::stopping, std::nullopt, seconds(1), {}},
      {BridgeState::running, std::nullopt, seconds(1),
       {"Input B is not receiving.", "Input packets rejected.",
        "Audio is arriving but no output packets are being sent."}},
      // Stale: the input-health sentence stays, the live ones go.
      {BridgeState::running, std::nullopt, seconds(10), {"Live telemetry is stale.", "Input B is not receiving."}},
  };
  // Only a failed state turns the error into an alert. Stopped keeps the error in the snapshot but
  // shows no alert, and no state other than running is live.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bridge_state_name(c.state)) + " " + std::to_string(c.at.count()));
    const BridgeSnapshot s = snapshot(c.state, c.at, c.error);
    EXPECT_EQ(s.health.alerts, c.alerts);
    EXPECT_EQ(s.error, c.error);
    // At 10 s the last line is 9 s old, far beyond the 2.75 s limit, so the running cases there
    // are stale.
    EXPECT_EQ(s.health.live, c.state == BridgeState::running && c.at == seconds(1));
  }
  // "waiting" and "healthy" say nothing; both down and degraded A do.
  for (auto [value, sentence] : {std::pair{InputHealth::waiting, ""}, std::pair{InputHealth::healthy, ""},
                                 std::pair{InputHealth::both_down, "Both redundant inputs are down."},
                                 std::pair{InputHealth::degraded_a, "Input A is not receiving."}}) {
    // Each value is checked 10 s after the last line, so the stale alert always comes first and
    // any input-health sentence follows it.
    SCOPED_TRACE(input_health_name(value));
    health_.input_health = value;
    const std::vector<std::string> alerts = snapshot(BridgeState::running, seconds(10)).health.alerts;
    std::vector<std::string> expected{"Live telemetry is stale."};
    // An empty sentence means that value adds no alert.
    if (*sentence) expected.emplace_back(sentence);
    EXPECT_EQ(alerts, expected);
  }
}

// Every value of the three vocabularies is written as the text the page
// reads, in its place in the JSON.
TEST_F(SnapshotTest, VocabularyTexts) {
  // Each state is read back by parsing the text, so the check covers both the written word and its
  // place under "state".
  const std::pair<BridgeState, const char*> states[] = {
      {BridgeState::stopped, "stopped"}, {BridgeState::starting, "starting"}, {BridgeState::running, "running"},
      {BridgeState::stopping, "stopping"}, {BridgeState::failed, "failed"},
  };
  for (auto [state, text] : states) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::parse(to_json_text(snapshot(state, seconds(0))))["state"], text);
  }
  const std::pair<InputHealth, const char*> inputs[] = {
      {InputHealth::not_configured, "not_configured"}, {InputHealth::waiting, "waiting"},
      {InputHealth::healthy, "healthy"}, {InputHealth::degraded_a, "degraded_a"},
      {InputHealth::degraded_b, "degraded_b"}, {InputHealth::both_down, "both_down"},
  };
  for (auto [input, text] : inputs) {
    SCOPED_TRACE(text);
    health_.input_health = input;
    EXPECT_EQ(json::parse(to_json_text(snapshot(BridgeState::stopped, seconds(0))))["input_health"], text);
  }
  const std::pair<Activity, const char*> activities[] = {
      {Activity::forwarding, "forwarding"}, {Activity::receiving, "receiving"},
      {Activity::invalid, "invalid"}, {Activity::idle, "idle"},
  };
  for (auto [activity, text] : activities) {
    SCOPED_TRACE(text);
    // The summary is built by hand as live, so each activity is written without needing a line
    // that produces it.
    HealthSummary summary;
    summary.live = true;
    summary.state = activity;
    EXPECT_EQ(json::parse(to_json_text(summary))["state"], text);
  }
}

// "stats" is written with every object's members in byte order of their
// keys: a bridge line starts with "both_inputs_down" and ends with
// "valid_input", whatever order the engine wrote.
TEST_F(SnapshotTest, StatsWrittenWithSortedKeys) {
  quillon::BridgeStats s;
  s.received = 3;
  s.valid_input = 2;
  s.tx_a.sent = 4;
  char buffer[quillon::kStatsLineBytes];
  // This line comes from the engine's own writer. Its key order, starting with "event" and
  // "received", is checked first so the sorting shown below is not an accident of input order.
  const int n = quillon::format_bridge_stats(buffer, sizeof buffer, s, nullptr, 0, false, false, false, false, 0);
  ASSERT_GT(n, 0);
  const std::string line(buffer, static_cast<std::size_t>(n));
  ASSERT_EQ(line.rfind(R"({"event":"stats","received":3,)", 0), 0u);
  apply(json::parse(line), seconds(0));
  const std::string text = to_json_text(snapshot(BridgeState::stopped, seconds(0)));
  const std::size_t start = text.find(R"("stats":)");
  const std::size_t end = text.find(R"(,"timeline":)");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The offset 8 skips the eight characters of "stats": to leave only the object text.
  const std::string stats = text.substr(start + 8, end - start - 8);
  EXPECT_EQ(stats.rfind(R"({"both_inputs_down":false,)", 0), 0u) << stats;
  // The nested tx_a object is sorted too: send_errors comes before sent.
  EXPECT_NE(stats.find(R"("tx_a":{"send_errors":0,"sent":4})"), std::string::npos) << stats;
  // The last 16 characters are exactly "valid_input":2} closing the object.
  EXPECT_EQ(stats.substr(stats.size() - 16), R"("valid_input":2})") << stats;
  // Sorting changes only the order of members; parsed back, the stats equal the engine's line.
  EXPECT_EQ(json::parse(stats), json::parse(line));
}

// The timeline is listed oldest first; texts are escaped as JSON.
TEST_F(SnapshotTest, TimelineOldestFirstAndEscaped) {
  // The entries are pushed straight into the timeline at 5 ms and 6 ms wall time, without applying
  // any line.
  push_timeline_entry(health_, "first", kLevelInfo, WallTime{} + milliseconds(5));
  push_timeline_entry(health_, "quote \" and \\ and \n", kLevelWarning, WallTime{} + milliseconds(6));
  // The error holds a byte that is not valid UTF-8. It must be written replaced so the whole text
  // still parses.
  const std::string text = to_json_text(snapshot(BridgeState::failed, seconds(0), "bad \xff byte"));
  const json parsed = json::parse(text);
  EXPECT_EQ(parsed["timeline"][0]["message"], "first");
  EXPECT_EQ(parsed["timeline"][1]["message"], "quote \" and \\ and \n");
  EXPECT_EQ(parsed["timeline"][1]["at"], 6);
  EXPECT_EQ(parsed["error"], "bad \xEF\xBF\xBD byte");
  // In the failed state the stored error is also the first alert, and it carries the same
  // replacement.
  EXPECT_EQ(parsed["health"]["alerts"][0], "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace kestova
