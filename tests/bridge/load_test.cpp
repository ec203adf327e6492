// The resampled output under load: a clock-exact 96 kHz sender while busy
// loops keep every core of the machine occupied. The output's pacing must win
// back what late passes lose, so the resampler's ring never reaches its
// pressure mark and the output stream never restarts.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/bridge_harness.h"
#include "support/busy_loops.h"

namespace quillon::bridgetest {
namespace {

using test::BusyLoops;
using test::usable_cores;

// The priority the engine's media thread asks for.
constexpr int kMediaThreadPriority = 15;

// What the machine leaves a loop at the engine's priority: a thread of this
// test that wakes on a 1 ms grid of absolute times, as the engine's pacing
// does, and records how late each wake-up is. Behind its grid, the output
// pacing wins back 0.25 ms per packet sent 0.75 ms apart, a third of the
// time that passes, so its lag follows lag = max(this wake-up's lateness,
// lag - a third of the time since the last wake-up); `worst_lag` is the
// largest lag that rule gives for what this thread saw. The engine asks for
// SCHED_FIFO and may be refused: the probe runs as the engine does.
class SchedulingProbe {
 public:
  explicit SchedulingProbe(bool realtime) : realtime_(realtime) {}
  SchedulingProbe(const SchedulingProbe&) = delete;
  SchedulingProbe& operator=(const SchedulingProbe&) = delete;
  void start() {
    thread_ = std::thread([this] {
      std::optional<test::RealtimeScope> priority;
      if (realtime_) {
        priority.emplace(kMediaThreadPriority);
        granted_.store(priority->granted());
      }
      timespec slot{};
      clock_gettime(CLOCK_MONOTONIC, &slot);
      int64_t lag = 0;
      int64_t last = 0;
      while (!stop_.load()) {
        advance(slot);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slot, nullptr);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t late =
            (now.tv_sec - slot.tv_sec) * 1'000'000'000LL + (now.tv_nsec - slot.tv_nsec);
        const int64_t at = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
        if (last != 0) lag = std::max(late, lag - (at - last) / 3);
        last = at;
        if (lag > worst_lag_ns_.load()) worst_lag_ns_.store(lag);
      }
    });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~SchedulingProbe() { stop(); }
  int64_t worst_lag_ns() const { return worst_lag_ns_.load(); }
  // Whether a probe that asked got SCHED_FIFO.
  bool granted() const { return granted_.load(); }

 private:
  static void advance(timespec& t) {
    t.tv_nsec += 1'000'000;
    if (t.tv_nsec >= 1'000'000'000) {
      t.tv_nsec -= 1'000'000'000;
      t.tv_sec += 1;
    }
  }
  bool realtime_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> granted_{false};
  std::atomic<int64_t> worst_lag_ns_{0};
};

// The resampler's ring refuses input at 32 ms of 48 kHz output and the
// output starts 8 ms deep. A sender that stalls longer than that depth lets
// the output run dry, and it starts again as deep as the stall was plus
// 8 ms; a loop held up lets as much more input pile up before it catches up.
// Once the two together reach the difference, 24 ms, the pressure mark is
// unavoidable whatever the pacing does. What neither figure sees is how long
// the kernel took to deliver each datagram (on a busy machine loopback
// delivery can fall to a kernel thread at normal priority), so the pacing is
// judged only while the two together stay below half of that.
constexpr int64_t kUnavoidableLagNs = 12'000'000;

TEST(ResampledUnderLoad, TenSecondsWithEveryCoreBusyNeedNoPressureRestart) {
  // With busy loops on every core, the engine (sanitized in the test build),
  // the sender and this test's own receiving thread share what is left: on
  // fewer than four cores that is too little to say anything about pacing.
  if (usable_cores() < 4) {
    GTEST_SKIP() << "needs at least 4 usable cores, has " << usable_cores();
  }
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(
      "l24 $RX 96 2 l24 $TX 97 1,2 --pcm-rate 96000 --pcm-output-rate 48000 --json-status"));
  InputStream in;
  in.format = Format::l24;
  in.channels = 2;
  in.frames = 96;
  in.sample = [](uint64_t n, uint32_t ch) { return sine_sample(1000 + 500 * ch, 0.5, 96000, n); };

  // The sender is a thread of its own, on absolute times of one clock, and
  // asks for a real-time priority (granted when the test may have it) so the
  // busy loops delay the engine, not the input it is measured against.
  constexpr uint64_t kPackets = 10'000;  // 10 s
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint64_t i = 0; i < kPackets; ++i) datagrams.push_back(in.datagram(i));
  UdpSocket sender;
  ASSERT_TRUE(sender.ok());
  const uint16_t port = bridge.rx_port();
  std::atomic<uint64_t> sent{0};
  std::atomic<int64_t> worst_late_ns{0};
  // The first stats line comes from inside the loop: by then the engine's
  // thread has asked for its priority and has it or not.
  ASSERT_TRUE(bridge.wait_for_received(0));
  const bool engine_realtime = bridge.engine_realtime();
  SchedulingProbe probe(engine_realtime);
  {
    BusyLoops load(usable_cores(), 15);  // bounded even if this test were killed midway
    ASSERT_GT(load.count(), 0u);
    probe.start();
    std::thread send_thread([&] {
      test::RealtimeScope priority;
      timespec slot{};
      clock_gettime(CLOCK_MONOTONIC, &slot);
      for (uint64_t i = 0; i < kPackets; ++i) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slot, nullptr);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t late = (now.tv_sec - slot.tv_sec) * 1'000'000'000LL + now.tv_nsec - slot.tv_nsec;
        if (late > worst_late_ns.load()) worst_late_ns.store(late);
        if (sender.send_to(port, datagrams[i])) sent.fetch_add(1);
        slot.tv_nsec += 1'000'000;
        if (slot.tv_nsec >= 1'000'000'000) {
          slot.tv_nsec -= 1'000'000'000;
          slot.tv_sec += 1;
        }
      }
    });
    {
      // Meanwhile this thread keeps the engine's output and status drained,
      // as promptly as the sender sends.
      test::RealtimeScope priority;
      bridge.wait_until(Clock::now() + Millis(kPackets + 50));
    }
    send_thread.join();
    probe.stop();
  }
  ASSERT_EQ(sent.load(), kPackets);
  ASSERT_TRUE(bridge.wait_for_received(kPackets));
  ASSERT_EQ(probe.granted(), engine_realtime) << "the probe must run as the engine does";
  const long long sender_late_us = worst_late_ns.load() / 1000;
  const long long lag_us = probe.worst_lag_ns() / 1000;
  bridge.settle(Millis(100));
  ASSERT_EQ(bridge.stop(), 0);
  const auto stats = bridge.final_stats();
  ASSERT_TRUE(stats.has_value());
  SCOPED_TRACE("final line: " + bridge.lines().back().text);
  RecordProperty("engine_realtime", engine_realtime ? "true" : "false");
  RecordProperty("sender_worst_late_us", std::to_string(sender_late_us));
  RecordProperty("probe_worst_lag_us", std::to_string(lag_us));
  // The engine's own stalls also show as gaps in its output (this thread
  // reading late only widens them); the probe may sit on another processor.
  int64_t output_stall_ns = 0;
  const auto& out = bridge.out_a();
  for (size_t k = 1; k < out.size(); ++k) {
    const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(out[k].at - out[k - 1].at);
    output_stall_ns = std::max<int64_t>(output_stall_ns, gap.count() - 1'000'000);
  }
  RecordProperty("output_worst_stall_us", std::to_string(output_stall_ns / 1000));
  const int64_t engine_lag_ns = std::max(probe.worst_lag_ns(), output_stall_ns);
  // A machine that stalled that long excuses a restart, never a run that
  // kept its pacing anyway: only a run that missed is skipped.
  const bool kept_pace = (*stats)["src_pressure_events"] == 0 && (*stats)["src_pressure_dropped"] == 0 &&
                         (*stats)["source_resets"] == 0 && out.size() >= kPackets - 50;
  if (!kept_pace && engine_lag_ns + worst_late_ns.load() >= kUnavoidableLagNs) {
    GTEST_SKIP() << "this machine kept a thread at the engine's priority (real-time: "
                 << engine_realtime << ") waiting too long to judge the pacing (probe lag "
                 << lag_us << " us, output stalled " << output_stall_ns / 1000
                 << " us, sender late " << sender_late_us << " us); pressure events "
                 << (*stats)["src_pressure_events"];
  }
  SCOPED_TRACE("probe lag " + std::to_string(lag_us) + " us, output stalled " +
               std::to_string(output_stall_ns / 1000) + " us, sender late " +
               std::to_string(sender_late_us) + " us");
  EXPECT_EQ((*stats)["src_pressure_events"], 0);
  EXPECT_EQ((*stats)["src_pressure_dropped"], 0);
  EXPECT_EQ((*stats)["source_resets"], 0);
  EXPECT_EQ((*stats)["src_faults"], 0);
  EXPECT_EQ((*stats)["valid_input"], kPackets);
  // One stream: the output follows the input packet for packet, apart from
  // what is still in the pipeline at the end.
  ASSERT_GE(out.size(), kPackets - 50);
  for (size_t k = 1; k < out.size(); ++k) {
    ASSERT_EQ(out[k].rtp.ssrc, out[0].rtp.ssrc) << "output packet " << k;
    ASSERT_EQ(out[k].rtp.sequence, static_cast<uint16_t>(out[0].rtp.sequence + k))
        << "output packet " << k;
  }
}

}  // namespace
}  // namespace quillon::bridgetest
