// The real application under a private Xvfb: a copy of the bundle in a
// temporary directory, its own XDG_CONFIG_HOME, the window as the X server
// sees it, a screenshot kept as a test artifact, a FIFO at "route.json", and
// how it ends: stop signals with the real engine running, an engine that
// ignores its input, a version request held in a name lookup, the
// application killed outright, and no display at all. Durations are checked
// against a target and a fault bound (starvation_probe.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "route.h"
#include "starvation_probe.h"
#include "xvfb_display.h"
#include "support/test_support.h"

extern char** environ;

namespace kestova {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

test::XvfbDisplay* g_display = nullptr;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_display = new test::XvfbDisplay(); }
  void TearDown() override {
    delete g_display;
    g_display = nullptr;
  }
};

using quillon::test::free_udp_port;
using test::expect_duration_within;
using test::StarvationProbe;

// Pixels of one exact colour in a PNG; -1 when it cannot be read.
long count_pixels(const std::string& png, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) return -1;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  long count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] == r && p[1] == g && p[2] == b) ++count;
    }
  }
  g_object_unref(image);
  return count;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One field of /proc/<pid>/stat after the command name: state (0) or ppid (1).
std::optional<std::string> stat_field(pid_t pid, int index) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 0; i <= index; ++i) fields >> field;
  return field;
}

// Gone, or a zombie nobody has reaped yet: either way it has ended.
bool process_ended(pid_t pid) {
  std::optional<std::string> state = stat_field(pid, 0);
  return !state || *state == "Z" || *state == "X";
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_display, nullptr);
    ASSERT_TRUE(g_display->running());
    char pattern[] = "/tmp/kestova-app-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bundle_ = dir_ + "/Kestova Quillon";
    fs::copy(KESTOVA_BUNDLE_DIR, bundle_, fs::copy_options::recursive);
    config_ = dir_ + "/config";
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    fs::create_directories(config_ + "/net.kestova.quillon");
  }

  void TearDown() override {
    if (app_ > 0) {
      ::kill(app_, SIGKILL);
      ::waitpid(app_, nullptr, 0);
    }
    if (engine_ > 0 && !process_ended(engine_)) ::kill(engine_, SIGKILL);
    fs::remove_all(dir_);
  }

  void save_route(bool restore) {
    Route route = Route::default_route();
    route.input.port = free_udp_port();
    route.output.port = free_udp_port();
    route.restore = restore;
    std::string text;
    route.serialize(text, JsonLayout::pretty);
    std::ofstream(config_ + "/net.kestova.quillon/route.json") << text;
  }

  // An engine that never reads its input and ignores the stop signal the real
  // one would send itself; only SIGKILL ends it. Its argv[0] stays the path.
  void install_stubborn_engine() {
    const std::string path = bundle_ + "/Helpers/QuillonMedia";
    fs::remove(path);
    std::ofstream(path) << "#!/bin/bash\ntrap '' TERM INT HUP\nexec -a \"$0\" sleep 60\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // `extra_env` entries ("NAME=value") are added to the application's
  // environment (and so its children's).
  void launch(bool with_display = true, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
          entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("HOME=") ||
          entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("XDG_DATA_HOME=")) {
        continue;
      }
      env.push_back(entry);
    }
    if (with_display) env.push_back("DISPLAY=" + g_display->display_name());
    env.push_back("XDG_CONFIG_HOME=" + config_);
    env.push_back("HOME=" + home_);
    // A preloaded library may come ahead of the sanitizer runtime.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
    env.push_back("NO_AT_BRIDGE=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = bundle_ + "/bin/kestova-console";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&app_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status, or nothing if the application is still running after
  // `limit` (looked at once at least, so 0s only asks).
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(app_, &status, WNOHANG) == app_) {
        app_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The application's child whose argv[0] is the bundle's engine path.
  pid_t find_engine(Clock::duration limit) {
    const std::string engine = bundle_ + "/bin/../Helpers/QuillonMedia";
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (stat_field(pid, 1) != std::to_string(app_)) continue;
        const std::string cmdline = read_text(entry.path() / "cmdline");
        if (cmdline.substr(0, cmdline.find('\0')) == engine && !process_ended(pid)) return engine_ = pid;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // The mapped top-level window titled "Kestova Quillon" (GDK's hidden leader
  // window carries the same name).
  std::string find_window(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    const std::regex line(R"re((0x[0-9a-f]+) "Kestova Quillon")re");
    while (Clock::now() < deadline) {
      const std::string tree = test::run_x_command(g_display->display_name(), "xwininfo -root -tree");
      for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
        const std::string id = (*it)[1];
        if (test::run_x_command(g_display->display_name(), "xwininfo -id " + id).find("IsViewable") !=
            std::string::npos) {
          return id;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  // Regular files the application left in its home directory (the web view
  // keeps no website data, so there should be none).
  std::vector<std::string> files_in_home() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (!entry.is_directory()) files.push_back(entry.path().string());
    }
    return files;
  }

  std::string dir_, bundle_, config_, home_;
  pid_t app_ = -1;
  pid_t engine_ = -1;
};

// The window as the X server sees it: title, size, minimum size and icon; a
// screenshot of the screen is kept; then SIGTERM ends the application.
TEST_F(AppTest, WindowTitleSizeMinimumAndScreenshot) {
  launch();
  const std::string window = find_window(30s);
  ASSERT_FALSE(window.empty()) << read_text(dir_ + "/stderr");
  const std::string display = g_display->display_name();
  const std::string info = test::run_x_command(display, "xwininfo -id " + window);
  EXPECT_NE(info.find("Width: 1240\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 940\n"), std::string::npos) << info;
  const std::string props = test::run_x_command(display, "xprop -id " + window + " WM_NAME WM_NORMAL_HINTS WM_CLASS");
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Kestova Quillon\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 840 by 640"), std::string::npos) << props;
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;
  const std::string icon = test::run_x_command(display, "xprop -id " + window + " _NET_WM_ICON");
  EXPECT_NE(icon.find("Icon (128 x 128)"), std::string::npos) << icon.substr(0, 200);

  // The page has reached the host once its connection badge turns online
  // (#dcf3ee); the picture of that screen is kept.
  fs::create_directories(KESTOVA_ARTIFACT_DIR);
  const std::string shot = std::string(KESTOVA_ARTIFACT_DIR) + "/kestova-console.png";
  long badge = 0;
  for (const auto end = Clock::now() + 30s; badge < 400 && Clock::now() < end;) {
    fs::remove(shot);
    EXPECT_EQ(std::system(("DISPLAY=" + display + " '" KESTOVA_SCREENSHOT_TOOL "' '" + shot + "'").c_str()), 0);
    badge = count_pixels(shot, 0xdc, 0xf3, 0xee);
    if (badge < 400) std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(badge, 400) << "the online badge never showed";
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 4096u);

  ::kill(app_, SIGTERM);
  EXPECT_EQ(wait_exit(20s), 0);
  EXPECT_EQ(files_in_home(), std::vector<std::string>{});
}

// Each stop signal ends the application with status 0 at once when no
// engine runs.
TEST_F(AppTest, StopSignalsExitCleanly) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    launch();
    ASSERT_FALSE(find_window(30s).empty()) << read_text(dir_ + "/stderr");
    StarvationProbe probe;
    const auto begin = Clock::now();
    ::kill(app_, signal);
    EXPECT_EQ(wait_exit(20s), 0) << read_text(dir_ + "/stderr");
    // Nothing to wait for: well under an engine's kill delay.
    expect_duration_within("the exit", Clock::now() - begin, 3s, 20s, probe);
  }
  EXPECT_EQ(files_in_home(), std::vector<std::string>{});
}

// A restored route runs the bundle's real engine; SIGTERM stops it, waits
// for it and exits 0.
TEST_F(AppTest, SigtermWithRestoredRouteStopsTheEngine) {
  save_route(true);
  launch();
  const pid_t engine = find_engine(30s);
  ASSERT_GT(engine, 0) << read_text(dir_ + "/stderr");
  std::this_thread::sleep_for(1s);  // past the engine's readiness
  ::kill(app_, SIGTERM);
  EXPECT_EQ(wait_exit(20s), 0) << read_text(dir_ + "/stderr");
  EXPECT_TRUE(process_ended(engine));
}

// An engine that ignores its input is killed 3 s after the stop: exit waits
// for that, no less and not much more, and the engine is gone.
TEST_F(AppTest, ExitWaitsForAnEngineThatIgnoresItsInput) {
  install_stubborn_engine();
  save_route(true);
  launch();
  const pid_t engine = find_engine(30s);
  ASSERT_GT(engine, 0) << read_text(dir_ + "/stderr");
  StarvationProbe probe;
  const auto begin = Clock::now();
  ::kill(app_, SIGTERM);
  std::optional<int> status = wait_exit(20s);
  const auto took = Clock::now() - begin;
  EXPECT_EQ(status, 0) << read_text(dir_ + "/stderr");
  EXPECT_GE(took, 3s);
  // Not killed at all, the engine would hold the exit for its whole minute.
  expect_duration_within("the exit", took, 4500ms, 20s, probe);
  EXPECT_TRUE(process_ended(engine));
}

// Killed outright, the application cannot stop the engine; the engine sees
// its input end and stops on its own within a second.
TEST_F(AppTest, EngineEndsOnItsOwnWhenTheAppIsKilled) {
  save_route(true);
  launch();
  const pid_t engine = find_engine(30s);
  ASSERT_GT(engine, 0) << read_text(dir_ + "/stderr");
  std::this_thread::sleep_for(1s);
  StarvationProbe probe;
  ::kill(app_, SIGKILL);
  wait_exit(20s);
  const auto begin = Clock::now();
  while (!process_ended(engine) && Clock::now() - begin < 20s) std::this_thread::sleep_for(5ms);
  const auto took = Clock::now() - begin;
  EXPECT_TRUE(process_ended(engine));
  expect_duration_within("the engine's end", took, 1s, 20s, probe);
}

// A FIFO at "route.json" does not hold start-up: the load refuses it without
// waiting for a writer, the window comes up, and SIGTERM ends the application.
TEST_F(AppTest, FifoAtRouteFileDoesNotHoldStartUp) {
  ASSERT_EQ(::mkfifo((config_ + "/net.kestova.quillon/route.json").c_str(), 0600), 0);
  launch();
  ASSERT_FALSE(find_window(30s).empty()) << read_text(dir_ + "/stderr");
  ::kill(app_, SIGTERM);
  EXPECT_EQ(wait_exit(20s), 0) << read_text(dir_ + "/stderr");
}

// The application built with a version endpoint whose lookup hangs (a name
// no DNS query can carry, so nothing is ever sent; a preloaded getaddrinfo
// holds it for 60 s): SIGTERM stops the running engine within 3.5 s and ends
// the application within 5 s. The engine is stopped first and the lookup is
// never waited for.
TEST_F(AppTest, ExitDoesNotWaitOnAHangingLookup) {
  fs::copy_file(KESTOVA_UNRESOLVABLE_APP, bundle_ + "/bin/kestova-console", fs::copy_options::overwrite_existing);
  save_route(true);
  const std::string mark = dir_ + "/lookup-began";
  launch(true, {"LD_PRELOAD=" KESTOVA_LOOKUP_HANG_SHIM, "KESTOVA_TEST_LOOKUP_MARK=" + mark});
  const pid_t engine = find_engine(30s);
  ASSERT_GT(engine, 0) << read_text(dir_ + "/stderr");
  // The version request follows the automatic start; wait until its lookup hangs.
  for (const auto end = Clock::now() + 30s; !fs::exists(mark) && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(mark)) << "the version request's lookup never began\n" << read_text(dir_ + "/stderr");

  StarvationProbe probe;
  const auto begin = Clock::now();
  ::kill(app_, SIGTERM);
  std::optional<Clock::duration> engine_took, app_took;
  std::optional<int> status;
  while ((!engine_took || !app_took) && Clock::now() - begin < 20s) {
    if (!engine_took && process_ended(engine)) engine_took = Clock::now() - begin;
    if (!app_took) {
      status = wait_exit(0s);
      if (status) app_took = Clock::now() - begin;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Held by the lookup, both would still be waiting at 20 s.
  ASSERT_TRUE(engine_took.has_value()) << "the engine still runs 20 s after SIGTERM";
  ASSERT_TRUE(app_took.has_value()) << "the application still runs 20 s after SIGTERM";
  EXPECT_EQ(status, 0) << read_text(dir_ + "/stderr");
  std::printf("after SIGTERM: engine ended in %lld ms, application in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*engine_took).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*app_took).count()));
  expect_duration_within("the engine's end", *engine_took, 3500ms, 20s, probe);
  expect_duration_within("the application's end", *app_took, 5s, 20s, probe);
}

// Without a display: one line on standard error, status 1, at once.
TEST_F(AppTest, NoDisplayExitsOneAtOnce) {
  StarvationProbe probe;
  const auto begin = Clock::now();
  launch(false);
  EXPECT_EQ(wait_exit(20s), 1);
  expect_duration_within("the exit", Clock::now() - begin, 3s, 20s, probe);
  const std::string error = read_text(dir_ + "/stderr");
  EXPECT_TRUE(error.starts_with("Bridge app initialization")) << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
}

}  // namespace
}  // namespace kestova

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new kestova::XvfbEnvironment);
  return RUN_ALL_TESTS();
}
