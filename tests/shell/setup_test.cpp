// The setup step without a display: configuration paths, the saved route as
// the real Bridge restores it (seen through bridge_state), what is at
// "route.json" besides a regular file, the clean-up of dead saves' temporary
// files, and the order of window, automatic start and version request with
// the real engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "control/route_fixtures.h"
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
      {"directory", std::string("\x01" "dir"), false, prefix + "Saved route is not a regular file."},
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

// Loads on a thread of its own, so a load that waits fails the test instead
// of holding it: past the bound the FIFO at `path`, if any, gets a writer,
// which lets a waiting open go on, and the load counts as held.
std::optional<SavedRouteLoad> load_within(const std::string& path, std::chrono::seconds bound) {
  std::promise<SavedRouteLoad> promise;
  std::future<SavedRouteLoad> future = promise.get_future();
  std::thread loader([&] { promise.set_value(load_saved_route(path)); });
  const bool done = future.wait_for(bound) == std::future_status::ready;
  if (!done) {
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  loader.join();
  if (!done) return std::nullopt;
  return future.get();
}

// Anything at "route.json" but a regular file is refused at once, before
// anything is read from it: a FIFO with no writer (whose open would wait
// for one), a FIFO whose writer offers a valid route, a directory, a device,
// a socket. A symlink to a regular file is followed; a dangling one is no
// file at all.
TEST_F(SetupTest, OnlyARegularFileIsLoaded) {
  const std::string valid = pretty(loopback_route(false));
  const std::string path = config_dir_ + "/route.json";
  const std::string prefix = "Saved route could not be loaded: ";
  const std::string not_regular = prefix + "Saved route is not a regular file.";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool restored;
    std::optional<std::string> error;
  };
  int fifo_writer = -1;
  int socket_fd = -1;
  const Case cases[] = {
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false, not_regular},
      {"FIFO with a writer and a valid route",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         // A reader end of our own lets the writer open without waiting.
         const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         fifo_writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fifo_writer, 0);
         // Written while our reader holds the FIFO open (the pipe buffer takes it all).
         ASSERT_EQ(::write(fifo_writer, valid.data(), valid.size()), static_cast<ssize_t>(valid.size()));
         ::close(reader);
       },
       false, not_regular},
      {"directory", [&] { std::filesystem::create_directory(path); }, false, not_regular},
      {"character device", [&] { std::filesystem::create_symlink("/dev/null", path); }, false, not_regular},
      {"socket",
       [&] {
         socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       false, not_regular},
      {"symlink to a regular file",
       [&] {
         std::ofstream(dir_ + "/elsewhere.json", std::ios::binary) << valid;
         std::filesystem::create_symlink(dir_ + "/elsewhere.json", path);
       },
       true, std::nullopt},
      {"dangling symlink", [&] { std::filesystem::create_symlink(dir_ + "/nowhere.json", path); }, false,
       std::nullopt},
      // A regular file keeps the system's own reason (root reads it all the same).
      {"unreadable regular file",
       [&] {
         write_route_file(valid);
         std::filesystem::permissions(path, std::filesystem::perms::none);
       },
       ::geteuid() == 0,
       ::geteuid() == 0 ? std::nullopt : std::optional<std::string>(prefix + "Permission denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    const std::optional<SavedRouteLoad> load = load_within(path, std::chrono::seconds(10));
    if (fifo_writer >= 0) ::close(fifo_writer);
    if (socket_fd >= 0) ::close(socket_fd);
    fifo_writer = socket_fd = -1;
    ASSERT_TRUE(load.has_value()) << "the load waited on what is at the path";
    EXPECT_EQ(load->route.has_value(), c.restored);
    EXPECT_EQ(load->initial_error, c.error);
  }
}

// Whatever the page can save comes back at the next start: a route whose
// pretty text is exactly 65536 bytes is saved and restored; one byte more is
// refused by the save ("route.json" keeps the route before it), where it
// used to be saved and then refused at every start.
TEST_F(SetupTest, EverySavedRouteComesBack) {
  auto route_of_size = [](std::size_t size) {
    Route r = fixtures::matrix_mix();  // leading zeros on a tap's channel pass validation
    (*r.mix)[0].insert(0, size - pretty(r).size(), '0');
    return r;
  };
  auto configure = [](Bridge& bridge, const Route& route) {
    return invoke_handler(bridge, "bridge_configure", json{{"route", json::parse(route.to_json().dump())}});
  };
  const Route at_limit = route_of_size(65536);
  const Route past_limit = route_of_size(65537);
  ASSERT_EQ(pretty(past_limit).size(), 65537u);
  ASSERT_FALSE(past_limit.validate().has_value());

  SetupResult first = run_setup();
  ASSERT_TRUE(first.bridge);
  EXPECT_EQ(configure(*first.bridge, at_limit).kind, InvokeAnswer::Kind::snapshot);
  const InvokeAnswer refused = configure(*first.bridge, past_limit);
  EXPECT_EQ(refused.kind, InvokeAnswer::Kind::error);
  EXPECT_EQ(refused.text, "Saved route is too large.");

  SetupResult next = run_setup();
  ASSERT_TRUE(next.bridge);
  const json state = bridge_state(*next.bridge);
  EXPECT_TRUE(state["error"].is_null()) << state["error"];
  // Compared as a whole, printed short: the route is 64 KiB of text.
  EXPECT_TRUE(state["route"] == json::parse(at_limit.to_json().dump())) << state["route"].dump().substr(0, 200);
}

// Setup removes the temporary files that saves of dead processes left beside
// "route.json"; one of a live process (this one) stays.
TEST_F(SetupTest, StaleTemporariesAreRemovedAtStartUp) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_NE(::kill(child, 0), 0) << "the pid was reused at once";
  const std::string dead = config_dir_ + "/route-" + std::to_string(child) + ".new";
  const std::string live = config_dir_ + "/route-" + std::to_string(::getpid()) + ".new";
  write_route_file(pretty(loopback_route(false)));
  std::ofstream(dead) << "half";
  std::ofstream(live) << "half";
  SetupResult result = run_setup();
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_FALSE(bridge_state(*result.bridge)["route"].is_null());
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a bound, not a figure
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
