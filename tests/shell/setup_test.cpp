// The setup step without a display: configuration paths, the saved route as
// the real Bridge restores it (seen through bridge_state), and the order of
// window, automatic start and version request with the real engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "app_setup.h"
#include "bridge.h"
#include "commands.h"
#include "route_json.h"
#include "saved_route.h"
#include "support/test_support.h"

namespace kestova {
namespace {

using nlohmann::json;

using quillon::test::free_udp_port;

// The default route on loopback ports nobody else uses.
Route loopback_route(bool restore) {
  Route route = Route::default_route();
  route.input.port = free_udp_port();
  route.output.port = free_udp_port();
  route.restore = restore;
  return route;
}

std::string pretty(const Route& route) {
  std::string text;
  route.serialize(text, JsonLayout::pretty);
  return text;
}

json bridge_state(Bridge& bridge) {
  InvokeAnswer answer = invoke_handler(bridge, "bridge_state", json::object());
  EXPECT_EQ(answer.kind, InvokeAnswer::Kind::snapshot);
  return json::parse(answer.text);
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestova-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    config_dir_ = dir_ + "/config/" + std::string(kAppIdentifier);
    std::filesystem::create_directories(config_dir_);
  }
  void TearDown() override {
    for (auto& bridge : bridges_) bridge->shutdown();
    std::filesystem::remove_all(dir_);
  }

  void write_route_file(const std::string& bytes) {
    std::ofstream(config_dir_ + "/route.json", std::ios::binary) << bytes;
  }

  // Setup with the real bundle's executable path and hooks that record, in
  // order, each step with the bridge state it found.
  SetupResult run_setup() {
    SetupParameters parameters;
    parameters.config_dir = config_dir_;
    parameters.executable_path = std::string(KESTOVA_BUNDLE_DIR) + "/bin/kestova-console";
    parameters.create_window = [this](const std::shared_ptr<Bridge>& bridge) -> std::optional<std::string> {
      current_ = bridge;
      events_.push_back("window:" + bridge_state(*bridge)["state"].get<std::string>());
      return window_error_;
    };
    parameters.check_version = [this](const char* version_text) {
      events_.push_back(std::string("version:") + version_text + ":" +
                        bridge_state(*current_)["state"].get<std::string>());
    };
    SetupResult result = setup_app(parameters);
    if (result.bridge) bridges_.push_back(result.bridge);
    return result;
  }

  std::string dir_;
  std::string config_dir_;
  std::optional<std::string> window_error_;
  std::vector<std::string> events_;
  std::shared_ptr<Bridge> current_;                // the bridge the window was made for
  std::vector<std::shared_ptr<Bridge>> bridges_;  // every bridge made, shut down at the end
};

TEST(AppConfig, ConfigDirectoryFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> dir;
  };
  const std::string id(kAppIdentifier);
  const Case cases[] = {
      {"/x/config", "/home/op", "/x/config/" + id},
      {"/x/config/", "/home/op", "/x/config/" + id},
      {"relative/config", "/home/op", "/home/op/.config/" + id},
      {"", "/home/op", "/home/op/.config/" + id},
      {nullptr, "/home/op", "/home/op/.config/" + id},
      {nullptr, nullptr, std::nullopt},
      {"relative", "also-relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(app_config_dir(c.xdg, c.home), c.dir);
  }
  EXPECT_EQ(route_file_path("/x/config/" + id), "/x/config/" + id + "/route.json");
}

// The engine path is the executable's directory joined as text, never resolved.
TEST(AppConfig, EnginePathIsJoinedAsText) {
  struct Case {
    const char* executable;
    std::optional<std::string> engine;
  };
  const Case cases[] = {
      {"/opt/Kestova/bin/kestova-console", "/opt/Kestova/bin/../Helpers/QuillonMedia"},
      {"/tmp/a b/./bin/kestova-console", "/tmp/a b/./bin/../Helpers/QuillonMedia"},
      {"/kestova-console", "/../Helpers/QuillonMedia"},
      {"bin/kestova-console", "bin/../Helpers/QuillonMedia"},
      {"kestova-console", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(engine_path_for(c.executable), c.engine);
  }
}

// What each "route.json" gives at start-up, as bridge_state shows it.
TEST_F(SetupTest, SavedRouteIsRestoredOrRefusedWithItsReason) {
  const std::string valid = pretty(loopback_route(false));
  Route timed = loopback_route(false);
  timed.timing = json::object({{"domain", 0}});
  const std::string malformed = "{\"input\": [1, 2,";
  const std::string reader_text = route_from_json_text(malformed).error;
  ASSERT_NE(reader_text.find(" at line 1 column "), std::string::npos) << reader_text;

  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file; "\x01dir": a directory in its place
    bool restored;
    std::optional<std::string> error;
  };
  const std::string prefix = "Saved route could not be loaded: ";
  const Case cases[] = {
      {"no file", std::nullopt, false, std::nullopt},
      {"exactly 65536 bytes", valid + std::string(65536 - valid.size(), ' '), true, std::nullopt},
      {"65537 bytes", valid + std::string(65537 - valid.size(), ' '), false, prefix + "Saved route is too large."},
      {"far too large", valid + std::string(1 << 20, ' '), false, prefix + "Saved route is too large."},
      {"timing set", pretty(timed), false, prefix + "PTP output timing is unavailable on macOS."},
      {"malformed JSON", malformed, false, prefix + reader_text},
      {"directory", std::string("\x01" "dir"), false, prefix + "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir_ + "/route.json");
    if (c.bytes && *c.bytes == "\x01" "dir") {
      std::filesystem::create_directory(config_dir_ + "/route.json");
    } else if (c.bytes) {
      write_route_file(*c.bytes);
    }
    SetupResult result = run_setup();
    ASSERT_FALSE(result.error.has_value()) << *result.error;
    json state = bridge_state(*result.bridge);
    EXPECT_EQ(!state["route"].is_null(), c.restored);
    if (c.restored) {
      Route expected = route_from_json_text(valid).value.value();
      EXPECT_EQ(state["route"], json::parse(expected.to_json().dump()));
    }
    EXPECT_EQ(state["error"].is_null() ? std::nullopt : std::optional<std::string>(state["error"]), c.error);
    EXPECT_EQ(state["state"], "stopped");
  }
}

// A route file that arrives in short pieces is still read whole (a FIFO
// delivers it in two writes with a pause between).
TEST_F(SetupTest, ShortReadIsNotTheEndOfTheFile) {
  const std::string valid = pretty(loopback_route(false));
  const std::string path = config_dir_ + "/route.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary);
    out << valid.substr(0, 10) << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out << valid.substr(10) << std::flush;
  });
  SavedRouteLoad load = load_saved_route(path);
  writer.join();
  EXPECT_FALSE(load.initial_error.has_value()) << *load.initial_error;
  EXPECT_TRUE(load.route.has_value());
}

// With "restore": true the engine is started after the window exists and
// before the version request; the engine path is the bundle's, as text.
TEST_F(SetupTest, WindowThenRestoreStartThenVersionRequest) {
  write_route_file(pretty(loopback_route(true)));
  SetupResult result = run_setup();
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], "window:stopped");
  EXPECT_EQ(events_[1], "version:0.1.0~quillon.qa5:starting");
  EXPECT_EQ(result.bridge->engine_path(), std::string(KESTOVA_BUNDLE_DIR) + "/bin/../Helpers/QuillonMedia");
  EXPECT_EQ(result.bridge->route_path(), config_dir_ + "/route.json");
  // The real engine of the bundle reports ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = bridge_state(*result.bridge)["state"];
    if (state != "starting") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, "running");
  result.bridge->shutdown();
  EXPECT_EQ(bridge_state(*result.bridge)["state"], "stopped");
}

// With "restore": false nothing starts; the version request is still sent.
TEST_F(SetupTest, RestoreFalseStartsNothing) {
  write_route_file(pretty(loopback_route(false)));
  SetupResult result = run_setup();
  ASSERT_FALSE(result.error.has_value());
  EXPECT_EQ(events_, (std::vector<std::string>{"window:stopped", "version:0.1.0~quillon.qa5:stopped"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  json state = bridge_state(*result.bridge);
  EXPECT_EQ(state["state"], "stopped");
  EXPECT_TRUE(state["timeline"].empty());
}

// Setup errors end the application; a window that cannot be made stops
// setup before the automatic start and the version request.
TEST_F(SetupTest, SetupErrors) {
  write_route_file(pretty(loopback_route(true)));
  window_error_ = "no display";
  SetupResult result = run_setup();
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(*result.error, "the main window could not be created: no display");
  EXPECT_EQ(events_, (std::vector<std::string>{"window:stopped"}));
  EXPECT_EQ(bridge_state(*result.bridge)["state"], "stopped");

  struct Case {
    std::optional<std::string> config_dir;
    std::optional<std::string> executable;
  };
  for (const Case& c : {Case{std::nullopt, "/opt/bin/kestova-console"}, Case{"/tmp/x", std::nullopt},
                        Case{"/tmp/x", "kestova-console"}}) {
    SetupParameters parameters;
    parameters.config_dir = c.config_dir;
    parameters.executable_path = c.executable;
    parameters.create_window = [](const std::shared_ptr<Bridge>&) -> std::optional<std::string> {
      ADD_FAILURE() << "no window expected";
      return std::nullopt;
    };
    parameters.check_version = [](const char*) { ADD_FAILURE() << "no version request expected"; };
    SetupResult failed = setup_app(parameters);
    EXPECT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.bridge, nullptr);
  }
}

}  // namespace
}  // namespace kestova
