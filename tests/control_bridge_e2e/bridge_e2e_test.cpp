// The bridge with the real QuillonMedia of this build on loopback: the test
// sends L24 RTP, the engine converts and forwards it, and the page commands
// show the run from "starting" to "stopped".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge.h"
#include "commands.h"
#include "control_runner/processes.h"
#include "control_runner/punctuality.h"
#include "control_runner/script_dir.h"
#include "support/test_support.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using quillon::test::RtpPacket;
using quillon::test::UdpSocket;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// L24 stereo, 48 frames a packet, one packet a millisecond, to each port
// given; a quiet tone so the meters have something to show.
class L24Sender {
 public:
  explicit L24Sender(std::vector<std::uint16_t> ports) : ports_(std::move(ports)) {
    thread_ = std::thread([this] { run(); });
  }
  ~L24Sender() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    RtpPacket packet;
    packet.payload_type = 96;
    packet.payload.resize(48 * 2 * 3);
    Clock::time_point next = Clock::now();
    for (std::uint32_t n = 0; !stop_; ++n) {
      for (std::size_t frame = 0; frame < 48; ++frame) {
        const double phase = 2 * M_PI * 1000.0 * static_cast<double>(n * 48 + frame) / 48000.0;
        const auto sample = static_cast<std::int32_t>(std::lround(std::sin(phase) * 100000.0));
        for (std::size_t channel = 0; channel < 2; ++channel) {
          std::uint8_t* p = &packet.payload[(frame * 2 + channel) * 3];
          p[0] = static_cast<std::uint8_t>(sample >> 16);
          p[1] = static_cast<std::uint8_t>(sample >> 8);
          p[2] = static_cast<std::uint8_t>(sample);
        }
      }
      packet.sequence = static_cast<std::uint16_t>(n);
      packet.timestamp = n * 48;
      const std::vector<std::uint8_t> datagram = packet.build();
      for (std::uint16_t port : ports_) socket_.send_to(port, datagram);
      next += milliseconds(1);
      // After a stall, catch up by at most a few packets rather than a burst.
      const Clock::time_point now = Clock::now();
      if (now - next > milliseconds(5)) next = now - milliseconds(5);
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<std::uint16_t> ports_;
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using quillon::test::free_udp_port;

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

class BridgeE2ETest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (bridge_) bridge_->shutdown();
  }

  void make_bridge(const Route& route, const std::string& engine = QUILLON_MEDIA_PATH) {
    bridge_ = std::make_shared<Bridge>(dir_.path("route.json"), engine, route, std::nullopt);
  }

  json invoke(std::string_view name) {
    const InvokeAnswer a = invoke_handler(*bridge_, name, json::object());
    EXPECT_EQ(a.kind, InvokeAnswer::Kind::snapshot) << a.text;
    return a.kind == InvokeAnswer::Kind::snapshot ? json::parse(a.text) : json();
  }

  // Polls bridge_state every 20 ms until `done` or `bound`.
  json wait_for(const std::function<bool(const json&)>& done, milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
      json s = invoke("bridge_state");
      if (done(s) || Clock::now() >= deadline) return s;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  static bool has_entry(const json& s, const std::string& message) {
    for (const json& e : s["timeline"]) {
      if (e["message"] == message) return true;
    }
    return false;
  }

  Route route_with_ports(std::uint16_t input, std::uint16_t output) {
    Route r = Route::default_route();
    r.input.port = input;
    r.output.port = output;
    return r;
  }

  test::ScriptDir dir_;
  std::shared_ptr<Bridge> bridge_;
};

// The default route forwarding RTP from start to stop.
TEST_F(BridgeE2ETest, DefaultRouteForwardsFromStartToStop) {
  UdpSocket sink;  // the route's output destination
  ASSERT_TRUE(sink.ok());
  const std::uint16_t input = free_udp_port();
  make_bridge(route_with_ports(input, sink.port()));

  json s = invoke("bridge_start");
  EXPECT_EQ(s["state"], "starting");
  s = wait_for([](const json& x) { return x["state"] != "starting"; }, milliseconds(5000));
  ASSERT_EQ(s["state"], "running") << s.dump();
  EXPECT_TRUE(has_entry(s, "Bridge media engine ready."));
  EXPECT_TRUE(thread_named("bridge-media"));

  {
    L24Sender sender({input});
    // Under a loaded machine one rate window can miss a few packets; the
    // view must settle near the sent rate within a few windows.
    s = wait_for(
        [](const json& x) {
          const json& h = x["health"];
          if (h["live"] != true || h["state"] != "forwarding" || !h["meters"].contains("output")) return false;
          const std::uint64_t in = h["rates"]["input"].get<std::uint64_t>();
          const std::uint64_t out = h["rates"]["output"].get<std::uint64_t>();
          return in >= 900 && in <= 1100 && out >= 900 && out <= 1100;
        },
        milliseconds(10000));
  }
  sink.drain();
  ASSERT_EQ(s["health"]["live"], true) << s.dump();
  EXPECT_TRUE(has_entry(s, "Bridge output is forwarding RTP.")) << s["timeline"].dump();
  EXPECT_EQ(s["health"]["state"], "forwarding");
  const std::uint64_t in_rate = s["health"]["rates"]["input"].get<std::uint64_t>();
  const std::uint64_t out_rate = s["health"]["rates"]["output"].get<std::uint64_t>();
  EXPECT_GE(in_rate, 900u);
  EXPECT_LE(in_rate, 1100u);
  EXPECT_GE(out_rate, 900u);
  EXPECT_LE(out_rate, 1100u);
  ASSERT_EQ(s["health"]["meters"]["input"].size(), 2u) << s["health"].dump();
  ASSERT_EQ(s["health"]["meters"]["output"].size(), 2u) << s["health"].dump();
  EXPECT_GT(s["health"]["meters"]["input"][0]["peak"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(s["stats"]["final"], false);

  s = invoke("bridge_stop");
  EXPECT_EQ(s["state"], "stopping");
  s = wait_for([](const json& x) { return x["state"] != "stopping"; }, milliseconds(5000));
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(s["timeline"].back()["message"], "Bridge stopped.");
  EXPECT_EQ(s["stats"]["final"], true);
  EXPECT_EQ(s["health"]["live"], false);
  bridge_->shutdown();
  EXPECT_FALSE(thread_named("bridge-media"));
}

// An input port another socket holds: the engine's own setup line is the
// run's error.
TEST_F(BridgeE2ETest, HeldInputPortFails) {
  UdpSocket held;
  UdpSocket sink;
  ASSERT_TRUE(held.ok() && sink.ok());
  make_bridge(route_with_ports(held.port(), sink.port()));
  invoke("bridge_start");
  const json s = wait_for([](const json& x) { return x["state"] == "failed" || x["state"] == "stopped"; },
                          milliseconds(5000));
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["error"], "Bridge input A setup: Address already in use");
  EXPECT_EQ(s["health"]["alerts"], json::array({"Bridge input A setup: Address already in use"}));
}

// Input B configured but silent while A receives: "degraded_b".
TEST_F(BridgeE2ETest, SilentInputBIsDegraded) {
  UdpSocket sink;
  ASSERT_TRUE(sink.ok());
  const std::uint16_t input_a = free_udp_port();
  std::uint16_t input_b = free_udp_port();
  while (input_b == input_a) input_b = free_udp_port();
  Route route = route_with_ports(input_a, sink.port());
  route.input_b = Endpoint{Ipv4Address{{127, 0, 0, 1}}, input_b, ""};
  ASSERT_FALSE(route.validate()) << *route.validate();
  make_bridge(route);
  json s = invoke("bridge_start");
  EXPECT_EQ(s["input_health"], "waiting");
  s = wait_for([](const json& x) { return x["state"] != "starting"; }, milliseconds(5000));
  ASSERT_EQ(s["state"], "running") << s.dump();
  {
    L24Sender sender({input_a});
    s = wait_for([](const json& x) { return x["input_health"] == "degraded_b"; }, milliseconds(6000));
  }
  sink.drain();
  EXPECT_EQ(s["input_health"], "degraded_b") << s["stats"].dump();
  EXPECT_TRUE(has_entry(s, "Input redundancy degraded: only path A is receiving."));
  const json alerts = s["health"]["alerts"];
  EXPECT_NE(std::find(alerts.begin(), alerts.end(), json("Input B is not receiving.")), alerts.end())
      << alerts.dump();
}

// The real engine behind a wrapper script that does not exec it and gives
// it an input of its own, so the console's stop reaches only the wrapper:
// the wrapper ends, the engine would go on holding the output pipes. The
// engine runs in the wrapper's process group and goes with it: the stop
// ends the run within 4 s, a new start is accepted, and after the shutdown
// no engine of either run is left.
TEST_F(BridgeE2ETest, EngineBehindAWrapperGoesWithIt) {
  UdpSocket sink;
  ASSERT_TRUE(sink.ok());
  const std::string pids = dir_.path("engine-pids");
  const std::string wrapper = dir_.script(
      "wrapper", std::string("sleep 3600 | '") + QUILLON_MEDIA_PATH + "' \"$@\" & echo $! >> '" + pids +
                     "'\nexec cat >/dev/null");
  make_bridge(route_with_ports(free_udp_port(), sink.port()), wrapper);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(invoke("bridge_start")["state"], "starting");
    json s = wait_for([](const json& x) { return x["state"] != "starting"; }, milliseconds(5000));
    ASSERT_EQ(s["state"], "running") << s.dump();
    if (run == 1) break;  // the shutdown stops the second run
    test::WakeupWatch watch;
    const Clock::time_point stopped = Clock::now();
    EXPECT_EQ(invoke("bridge_stop")["state"], "stopping");
    s = wait_for([](const json& x) { return x["state"] != "stopping"; }, milliseconds(8000));
    const auto elapsed = Clock::now() - stopped;
    ASSERT_EQ(s["state"], "stopped") << s.dump();
    EXPECT_WITHIN_UNLESS_LATE(elapsed, std::chrono::seconds(4), watch, milliseconds(300));
  }
  bridge_->shutdown();
  std::ifstream list(pids);
  int count = 0;
  for (std::string pid; list >> pid; ++count) {
    EXPECT_TRUE(test::process_ends_within(pid, milliseconds(2000))) << "engine " << pid << " outlived its run";
  }
  EXPECT_EQ(count, 2);
  sink.drain();
}

}  // namespace
}  // namespace kestova
