// The bridge's PTP egress path in process, with a scripted clock source
// (PTP = monotonic + offset) behind the observer, real loopback sockets and
// the real loop: the test thread runs the passes, sends the input and reads
// what leaves. Every wait is bounded.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "ptp/ptp_script.h"
#include "ptp/ptp_sources.h"
#include "seqmath.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using namespace ptptest;
using test::RtpPacket;
using test::UdpSocket;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr Millis kBound(3000);

struct Output {
  RtpPacket rtp;
  uint64_t at = 0;  // monotonic, when the test read it
};

// Input packet i of a stream: L24 stereo, a payload that follows the
// sequence number.
RtpPacket l24_packet(uint16_t seq0, uint32_t ssrc, uint64_t i) {
  RtpPacket p;
  p.payload_type = 96;
  p.sequence = static_cast<uint16_t>(seq0 + i);
  p.timestamp = static_cast<uint32_t>(90'000 + i * 48);
  p.ssrc = ssrc;
  p.payload.resize(288);
  for (size_t k = 0; k < p.payload.size(); ++k) {
    p.payload[k] = static_cast<uint8_t>(k * 13 + p.sequence * 71 + 5);
  }
  return p;
}

// One bridge run with the preview on a scripted clock.
class PreviewBridge {
 public:
  // `route`: the positional words before the ports, e.g. {"l24", "2", "l24", "1,2"}.
  bool setup(const std::string& rx_format, const std::string& channels,
             const std::string& tx_format, const std::string& map) {
    script.name = "lo";
    script.index = if_nametoindex("lo");
    if (!out.ok() || !peer.ok()) return false;
    {
      UdpSocket probe;  // a free input port: the kernel's pick, released at once
      in_port = probe.port();
    }
    words = {"QuillonMedia", rx_format, "", "96", channels, tx_format,
             std::to_string(out.port()), "97", map, "--output-interface", "lo",
             "--ptp-egress-preview", "--ptp-interface", "lo", "--ptp-local-snapshot",
             "--ptp-grandmaster", "001B21FFFE123456", "--ptp-domain", "0",
             "--ptp-transport-specific", "0"};
    words[2] = std::to_string(in_port);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    BridgeParseOptions quiet;
    quiet.report = false;
    BridgeConfig config;
    if (parse_bridge_args(static_cast<int>(argv.size()), argv.data(), config, quiet) != 0) {
      ADD_FAILURE() << "command line refused";
      return false;
    }
    run = std::make_unique<BridgeRun>();
    const PtpClockSources sources = script.sources();
    if (bridge_setup(*run, config, &sources) != 0) {
      ADD_FAILURE() << "bridge_setup failed";
      run.reset();
      return false;
    }
    // This thread runs the loop, as the engine's main thread does, and asks
    // for the same priority, so a busy machine does not hold it past the
    // slots (250 us late at most) that the checks below judge.
    realtime.emplace(kMediaThreadPriority);
    return true;
  }
  ~PreviewBridge() {
    if (run) bridge_finish(*run);
  }

  // Runs passes and reads the output until `done` or the bound.
  bool pump_until(const std::function<bool()>& done, Millis bound = kBound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      if (!bridge_pass(*run)) return false;
      drain();
      if (done()) return true;
    }
    return false;
  }
  void pump_for(Millis span) {
    pump_until([] { return false; }, span);
  }
  void drain() {
    while (auto d = out.recv(Millis(0))) {
      const uint64_t at = monotonic_ns();
      auto p = RtpPacket::parse(*d);
      if (p) outputs.push_back({*p, at});
    }
  }
  bool qualified(uint64_t generation) {
    return pump_until([&] { return run->clock_generation == generation; });
  }
  bool send(const RtpPacket& p) { return peer.send_to(in_port, p.build()); }

  // Sends `count` packets from `seq0` at once and runs until they are in and
  // their slots have passed. A loaded machine can wake the loop past every
  // slot's 250 us lateness, so a burst that got nothing out is tried again
  // as a new stream after an idle reset (with `seq0` moved on); false after
  // five such tries. Returns with `outputs` holding this burst's packets.
  bool burst(uint16_t& seq0, uint32_t ssrc, uint64_t count) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      outputs.clear();
      const uint64_t received = run->out.stats.received;
      const uint64_t rejected = run->out.stats.rejected;
      for (uint64_t i = 0; i < count; ++i) {
        if (!send(l24_packet(seq0, ssrc, i))) return false;
      }
      if (!pump_until([&] { return run->out.stats.received == received + count; })) return false;
      pump_for(Millis(count + 20));
      burst_rejected = run->out.stats.rejected - rejected;
      if (!outputs.empty()) return true;
      pump_until([&] { return !run->ptp.schedule.started; }, Millis(1000));
      seq0 = static_cast<uint16_t>(seq0 + count);
    }
    return false;
  }

  Script script;
  std::unique_ptr<BridgeRun> run;
  std::optional<test::RealtimeScope> realtime;
  UdpSocket out;
  UdpSocket peer;
  uint16_t in_port = 0;
  std::vector<std::string> words;
  std::vector<Output> outputs;
  uint64_t burst_rejected = 0;  // by the last burst
};

// Checks one burst's output against its input: sequence s carries input
// s - 3 (the 3 ms lead over the first slot), bit for bit; the timestamp moves
// 48 per sequence step and is never ahead of the clock when the packet was
// read; one SSRC; the marker on the first packet only. Returns the SSRC.
uint32_t check_burst(const std::vector<Output>& outs, uint16_t seq0, uint32_t ssrc_in,
                     uint64_t queued) {
  EXPECT_FALSE(outs.empty());
  if (outs.empty()) return 0;
  const uint32_t ssrc = outs.front().rtp.ssrc;
  for (size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE("output " + std::to_string(i));
    const RtpPacket& o = outs[i].rtp;
    const int32_t k = seq_diff(static_cast<uint16_t>(seq0 + 3), o.sequence);
    EXPECT_GE(k, 0);
    EXPECT_LT(k, static_cast<int32_t>(queued));
    if (k < 0 || k >= static_cast<int32_t>(queued)) continue;
    EXPECT_EQ(o.payload, l24_packet(seq0, ssrc_in, static_cast<uint64_t>(k)).payload);
    EXPECT_EQ(o.payload_type, 97);
    EXPECT_EQ(o.ssrc, ssrc);
    EXPECT_EQ(o.marker, i == 0);
    if (i > 0) {
      const RtpPacket& prev = outs[i - 1].rtp;
      const int32_t steps = seq_diff(prev.sequence, o.sequence);
      EXPECT_GE(steps, 1);
      EXPECT_EQ(ts_diff(prev.timestamp, o.timestamp), 48 * steps);
    }
    // Not before its slot: the slot's RTP time is not after the clock's RTP
    // time at the moment the packet was read.
    EXPECT_GE(ts_diff(o.timestamp, ptp_time_to_rtp(outs[i].at + kPtpOffsetNs, 48000)), 0);
  }
  return ssrc;
}

// A burst of 20 after qualification: paced out by the schedule from 3 ms
// after its next slot, one per millisecond; those that would sit 16 ms or
// more ahead are rejected; a new SSRC; nothing unqualified.
TEST(BridgePtpEgress, BurstLeavesPacedBySchedule) {
  PreviewBridge b;
  ASSERT_TRUE(b.setup("l24", "2", "l24", "1,2"));
  ASSERT_TRUE(b.qualified(1));
  const uint32_t ssrc_before = b.run->out.ssrc;
  uint16_t seq0 = 65530;  // across the wrap
  ASSERT_TRUE(b.burst(seq0, 0xABCD0001, 20));

  const BridgeStats& s = b.run->out.stats;
  EXPECT_GE(b.burst_rejected, 1u) << "a burst of 20 reaches 16 ms ahead";
  EXPECT_LE(b.burst_rejected, 7u);
  EXPECT_EQ(s.unqualified, 0u);
  const uint64_t queued = 20 - b.burst_rejected;
  // A loaded machine may wake the loop past a slot's 250 us lateness; that
  // packet is dropped (a sequence gap for receivers), the rest still go.
  EXPECT_LE(b.outputs.size(), queued);
  EXPECT_EQ(s.sent, b.outputs.size());
  const uint32_t ssrc = check_burst(b.outputs, seq0, 0xABCD0001, queued);
  EXPECT_NE(ssrc, ssrc_before);
  EXPECT_EQ(b.run->out.ssrc, ssrc);
}

// The clock's generation changes (the scripted PTP time steps 5 ms): the
// schedule restarts with a new SSRC and the marker, and the sequence starts
// from the next input again.
TEST(BridgePtpEgress, GenerationChangeRestartsTheStream) {
  PreviewBridge b;
  ASSERT_TRUE(b.setup("l24", "2", "l24", "1,2"));
  ASSERT_TRUE(b.qualified(1));
  uint16_t seq0 = 100;
  ASSERT_TRUE(b.burst(seq0, 0xABCD0002, 4));
  const uint32_t ssrc1 = check_burst(b.outputs, seq0, 0xABCD0002, 4);

  b.script.offset = kPtpOffsetNs + 5'000'000;
  ASSERT_TRUE(b.pump_until([&] { return b.run->clock_generation == 0; }));
  EXPECT_FALSE(b.run->anchored);
  EXPECT_EQ(b.run->egress_next_ns, 0u);
  EXPECT_FALSE(b.run->ptp.schedule.started);
  ASSERT_TRUE(b.qualified(2));
  // The next packets start a new stream: its sequence starts at its first
  // input + 3, under a new SSRC with the marker.
  uint16_t seq1 = static_cast<uint16_t>(seq0 + 4);
  ASSERT_TRUE(b.burst(seq1, 0xABCD0002, 4));
  for (Output& o : b.outputs) o.at += 5'000'000;  // the clock the check compares with moved 5 ms
  const uint32_t ssrc2 = check_burst(b.outputs, seq1, 0xABCD0002, 4);
  EXPECT_NE(ssrc2, ssrc1);
  EXPECT_EQ(b.run->out.stats.unqualified, 0u);
}

// Input pauses for more than 0.5 s while the schedule runs: the pass resets
// the egress and counts one source reset; the next packet starts a new
// stream without counting another.
TEST(BridgePtpEgress, IdleResetCountsOneSourceReset) {
  PreviewBridge b;
  ASSERT_TRUE(b.setup("l24", "2", "l24", "1,2"));
  ASSERT_TRUE(b.qualified(1));
  uint16_t seq0 = 200;
  ASSERT_TRUE(b.burst(seq0, 0xABCD0003, 3));
  const uint64_t resets = b.run->out.stats.source_resets;  // > 0 only when burst() had to retry
  const uint32_t ssrc1 = b.outputs.front().rtp.ssrc;
  EXPECT_TRUE(b.run->ptp.schedule.started);
  ASSERT_TRUE(b.pump_until([&] { return !b.run->ptp.schedule.started; }, Millis(1000)));
  EXPECT_EQ(b.run->out.stats.source_resets, resets + 1);
  EXPECT_FALSE(b.run->anchored);
  b.pump_for(Millis(200));
  EXPECT_EQ(b.run->out.stats.source_resets, resets + 1) << "counted once";
  uint16_t seq1 = static_cast<uint16_t>(seq0 + 3);
  ASSERT_TRUE(b.burst(seq1, 0xABCD0003, 3));
  const uint64_t retried = static_cast<uint16_t>(seq1 - seq0 - 3) / 3;  // tries burst() repeated
  EXPECT_EQ(b.run->out.stats.source_resets, resets + 1 + retried)
      << "the resumed stream is not another reset";
  EXPECT_TRUE(b.outputs.front().rtp.marker);
  EXPECT_NE(b.outputs.front().rtp.ssrc, ssrc1);
}

// A re-anchor with the preview resets the egress once and counts one source
// reset (2 s without an accepted packet also meets the 0.5 s rule of the
// egress reset, which must not count it again). The schedule is idle here:
// the AM824 input's all-zero payloads never make a block, so packets anchor
// the stream without reaching the output.
TEST(BridgePtpEgress, ReanchorCountsOneSourceReset) {
  PreviewBridge b;
  ASSERT_TRUE(b.setup("am824", "2", "l24", "1,2"));
  ASSERT_TRUE(b.qualified(1));
  const auto zero_packet = [](uint16_t seq, uint32_t ssrc) {
    RtpPacket p;
    p.payload_type = 96;
    p.sequence = seq;
    p.timestamp = seq * 48u;
    p.ssrc = ssrc;
    p.payload.assign(2 * 48 * 4, 0);
    return p;
  };
  for (uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(b.send(zero_packet(300 + i, 0xABCD0004)));
  ASSERT_TRUE(b.pump_until([&] { return b.run->out.stats.received == 3; }));
  EXPECT_TRUE(b.run->anchored);
  EXPECT_FALSE(b.run->ptp.schedule.started);
  b.pump_for(Millis(2100));
  EXPECT_TRUE(b.run->anchored);
  EXPECT_EQ(b.run->out.stats.source_resets, 0u);
  ASSERT_TRUE(b.send(zero_packet(9000, 0xABCD0005)));  // another stream
  ASSERT_TRUE(b.pump_until([&] { return b.run->out.stats.received == 4; }));
  EXPECT_EQ(b.run->out.stats.source_resets, 1u);
  EXPECT_EQ(b.run->egress_next_ns, 0u);
  EXPECT_EQ(b.run->last_ssrc, 0xABCD0005u) << "taken as a new stream, not refused";
  EXPECT_TRUE(b.outputs.empty());
}

}  // namespace
}  // namespace quillon
