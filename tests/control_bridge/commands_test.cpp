// The four page commands through invoke_handler: names, refusals and their
// sentences, saving, and the snapshot each answer carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_fixture.h"
#include "commands.h"
#include "control/route_fixtures.h"
#include "route_json.h"
#include "runner.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using Kind = InvokeAnswer::Kind;

constexpr const char* kWaitForStop = "exec cat >/dev/null";

json route_argument(const Route& r) {
  std::string text;
  r.serialize(text, JsonLayout::compact);
  return json{{"route", json::parse(text)}};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CommandsTest : public test::BridgeFixture {
 protected:
  InvokeAnswer invoke(std::string_view name, const json& args = json::object()) {
    return invoke_handler(*bridge_, name, args);
  }
  json snapshot_of(const InvokeAnswer& a) {
    EXPECT_EQ(a.kind, Kind::snapshot) << a.text;
    return a.kind == Kind::snapshot ? json::parse(a.text) : json();
  }
  void expect_error(const InvokeAnswer& a, const std::string& text) {
    EXPECT_EQ(a.kind, Kind::error);
    EXPECT_EQ(a.text, text);
  }
};

// Only the four exact names are handled.
TEST_F(CommandsTest, NamesAreMatchedExactly) {
  make_bridge(dir_.script("engine", kWaitForStop), std::nullopt);
  for (const char* name : {"Bridge_state", "BRIDGE_START", "bridge_state ", " bridge_stop", "bridge_stat",
                           "bridge_statex", "bridge", ""}) {
    SCOPED_TRACE(name);
    const InvokeAnswer a = invoke(name);
    EXPECT_EQ(a.kind, Kind::not_handled);
    EXPECT_TRUE(a.text.empty());
  }
  EXPECT_EQ(invoke(std::string_view("bridge_state\0", 13)).kind, Kind::not_handled);
  for (const char* name : {"bridge_state", "bridge_stop"}) {
    SCOPED_TRACE(name);
    const InvokeAnswer a = invoke(name);
    EXPECT_EQ(a.kind, Kind::snapshot);
    EXPECT_EQ(a.text, to_json_text(bridge_->snapshot()));
  }
  expect_error(invoke("bridge_start"), "Save a route before starting.");
  EXPECT_EQ(bridge_->snapshot().state, BridgeState::stopped);
  EXPECT_FALSE(bridge_->restore_requested());
}

// Configure: argument errors, validation, then a save whose answer and
// file both hold the route.
TEST_F(CommandsTest, ConfigureRefusalsAndSave) {
  make_bridge(dir_.script("engine", kWaitForStop), std::nullopt);
  Route invalid = Route::default_route();
  invalid.frames = 0;
  const std::optional<std::string> sentence = invalid.validate();
  ASSERT_TRUE(sentence);
  struct Case {
    const char* name;
    json args;
    std::string expected;
  } cases[] = {
      {"missing", json::object(), decode_route_argument(json::object(), "bridge_configure", "route").error},
      {"not a route", json{{"route", 5}}, decode_route_argument(json{{"route", 5}}, "bridge_configure", "route").error},
      {"unknown key", json{{"route", {{"bogus", 1}}}},
       decode_route_argument(json{{"route", {{"bogus", 1}}}}, "bridge_configure", "route").error},
      {"invalid", route_argument(invalid), *sentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.expected.empty());
    expect_error(invoke("bridge_configure", c.args), c.expected);
    EXPECT_FALSE(std::filesystem::exists(bridge_->route_path()));
  }
  EXPECT_EQ(cases[0].expected.rfind("invalid args `route` for command `bridge_configure`: ", 0), 0u);

  Route saved = fixtures::conversion_with_b_paths();
  ASSERT_FALSE(saved.validate());
  const json answer = snapshot_of(invoke("bridge_configure", route_argument(saved)));
  EXPECT_EQ(answer["route"], route_argument(saved)["route"]);
  EXPECT_EQ(answer["state"], "stopped");
  std::string pretty;
  saved.serialize(pretty, JsonLayout::pretty);
  EXPECT_EQ(read_file(bridge_->route_path()), pretty);
  EXPECT_TRUE(bridge_->restore_requested());
}

// While a run is in progress: configure and start are refused, a stop
// moves to "stopping" once; afterwards a start goes through again. The
// engine reports ready, and ends after the stop, only when the test lets
// it, so every answer below is asked for while the run is where the test
// says it is.
TEST_F(CommandsTest, RefusalsDuringARun) {
  make_bridge(dir_.script("engine", wait_for_gate("ready") + "; printf '{\"event\":\"ready\"}\\n'; cat >/dev/null; " +
                                        wait_for_gate("end")));
  ASSERT_EQ(snapshot_of(invoke("bridge_start"))["state"], "starting");
  open_gate("ready");
  ASSERT_EQ(wait_for_state(BridgeState::running, test::kPatience).state, BridgeState::running);
  Route other = Route::default_route();
  other.input.port = 7000;
  Route invalid = Route::default_route();
  invalid.frames = 0;
  expect_error(invoke("bridge_configure", route_argument(other)), "Stop the bridge before saving changes.");
  expect_error(invoke("bridge_configure", route_argument(invalid)), *invalid.validate());
  expect_error(invoke("bridge_start"), "The bridge is already running or starting.");
  EXPECT_FALSE(std::filesystem::exists(bridge_->route_path()));

  // After the stop the engine waits for the test, but the kill comes 3 s
  // after the stop; a machine that holds this thread up that long has ended
  // the run before the next answers, and tests nothing here.
  const test::Clock::time_point stopped = test::Clock::now();
  const InvokeAnswer first_stop = invoke("bridge_stop");
  const InvokeAnswer start_while_stopping = invoke("bridge_start");
  const InvokeAnswer second_stop = invoke("bridge_stop");
  const auto took = test::Clock::now() - stopped;
  if (took >= kKillDelay) {
    GTEST_SKIP() << "three commands took " << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(snapshot_of(first_stop)["state"], "stopping");
  expect_error(start_while_stopping, "The bridge is already running or starting.");
  EXPECT_EQ(snapshot_of(second_stop)["state"], "stopping");

  open_gate("end");
  EXPECT_EQ(wait_for_end(test::kPatience).state, BridgeState::stopped);
  EXPECT_EQ(snapshot_of(invoke("bridge_stop"))["state"], "stopped");
  close_gate("ready");  // the next run stays "starting" until the answer is in
  EXPECT_EQ(snapshot_of(invoke("bridge_start"))["state"], "starting");
  open_gate("ready");
}

// Configure while "failed" resets to "stopped" with a fresh health view.
TEST_F(CommandsTest, ConfigureAfterFailureResets) {
  make_bridge(dir_.script("engine", "printf '{\"event\":\"stats\",\"sent\":1}\\n'; echo 'Boom' >&2; exit 1"));
  ASSERT_EQ(invoke("bridge_start").kind, Kind::snapshot);
  BridgeSnapshot s = wait_for_end(test::kPatience);
  ASSERT_EQ(s.state, BridgeState::failed);
  ASSERT_EQ(s.error, "Boom");
  const json answer = snapshot_of(invoke("bridge_configure", route_argument(Route::default_route())));
  EXPECT_EQ(answer["state"], "stopped");
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(answer["timeline"], json::array());
  EXPECT_TRUE(answer["stats"].is_null());
  EXPECT_EQ(answer["input_health"], "not_configured");
  EXPECT_EQ(answer["health"]["alerts"], json::array());
}

// A save that fails answers the system's text and changes nothing.
TEST_F(CommandsTest, SaveFailureChangesNothing) {
  make_bridge(dir_.script("engine", kWaitForStop), std::nullopt);
  std::filesystem::create_directories(bridge_->route_path());  // route path is a directory
  const std::string before = to_json_text(bridge_->snapshot());
  expect_error(invoke("bridge_configure", route_argument(Route::default_route())), "Is a directory");
  EXPECT_EQ(to_json_text(bridge_->snapshot()), before);
}

// Input health is "waiting" only for a route with "input_b"; a matrix
// route whose streams have their own B paths is "not_configured".
TEST_F(CommandsTest, InputHealthAtStart) {
  struct Case {
    const char* name;
    Route route;
    const char* input_health;
  } cases[] = {
      {"input_b", fixtures::conversion_with_b_paths(), "waiting"},
      {"no input_b", Route::default_route(), "not_configured"},
      {"matrix with path_b", fixtures::matrix_two_outputs(), "not_configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.route.validate());
    make_bridge(dir_.script("engine", kWaitForStop), std::nullopt);
    ASSERT_EQ(invoke("bridge_configure", route_argument(c.route)).kind, Kind::snapshot);
    const json answer = snapshot_of(invoke("bridge_start"));
    EXPECT_EQ(answer["state"], "starting");
    EXPECT_EQ(answer["input_health"], c.input_health);
    EXPECT_FALSE(answer["health"]["live"].get<bool>());
    EXPECT_EQ(answer["health"]["alerts"], json::array());
    bridge_->shutdown();
  }
}

// After shutdown every start is refused with its own sentence.
TEST_F(CommandsTest, StartAfterShutdown) {
  make_bridge(dir_.script("engine", kWaitForStop));
  bridge_->shutdown();
  expect_error(invoke("bridge_start"), "The application is shutting down.");
  EXPECT_EQ(snapshot_of(invoke("bridge_state"))["state"], "stopped");
}

}  // namespace
}  // namespace kestova
