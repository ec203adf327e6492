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
// The bridge's egress stream: one slot per millisecond; its first packet
// waits 3 ms after the schedule's next slot; 16 slots ahead at most.
constexpr uint64_t kSlotNs = 1'000'000;
constexpr uint64_t kLeadNs = 3'000'000;
constexpr uint64_t kHorizonNs = 16'000'000;
// A clock from the local snapshot source holds this long after its newest
// snapshot; the observer takes one every 80 ms.
constexpr uint64_t kSnapshotLifeNs = 350'000'000;

struct Output {
  RtpPacket rtp;
  uint64_t at = 0;  // monotonic, when the test read it
};

// What the loop made of one input packet of a burst, read from the run after
// the pass that took it in (a pass takes in one datagram at most, and the
// schedule moves only before it, in the pass's service step).
struct Intake {
  uint64_t at = 0;            // monotonic, after the pass
  uint64_t next_slot_ns = 0;  // PTP: the schedule's next slot when the packet came in
  uint64_t slot_ns = 0;       // PTP: the slot it was queued for; 0 when it was not queued
  bool refused = false;       // counted as rejected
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
    // for the same priority, so a busy machine seldom holds it past a slot's
    // 250 us lateness; a slot it misses is dropped, which the checks allow.
    realtime.emplace(kMediaThreadPriority);
    return true;
  }
  ~PreviewBridge() {
    if (run) bridge_finish(*run);
  }

  // Runs passes until `count` more packets are in, noting in `intake` after
  // each pass what the loop made of the packet it took in.
  bool take_in(uint64_t count) {
    const BridgeStats& st = run->out.stats;
    const uint64_t target = st.received + count;
    uint64_t received = st.received;
    uint64_t rejected = st.rejected;
    uint64_t unqualified = st.unqualified;
    return pump_until([&] {
      if (st.received != received) {
        Intake in;
        in.at = monotonic_ns();
        in.next_slot_ns = run->ptp.schedule.next_slot_ns;
        in.refused = st.rejected != rejected;
        if (!in.refused && st.unqualified == unqualified && run->ptp.schedule.started) {
          in.slot_ns = run->egress_next_ns - kSlotNs;  // the step after queueing
        }
        intake.push_back(in);
        received = st.received;
        rejected = st.rejected;
        unqualified = st.unqualified;
      }
      return st.received == target;
    });
  }

  // Runs passes and reads the output until `done` or the bound.
  bool pump_until(const std::function<bool()>& done, Millis bound = kBound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      const PtpClock& clock = run->ptp.clock;
      const uint64_t began = monotonic_ns();
      const bool held = clock.qualified;
      const uint64_t generation = clock.generation;
      const uint64_t valid_until = clock.valid_until_ns;
      const uint64_t newest = clock.stored.mono_before_ns;
      if (!bridge_pass(*run)) return false;
      if (held && (!clock.qualified || clock.generation != generation) && !clock_stepped) {
        note_lapse(began, valid_until, newest);
      }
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
  // The clock lost its qualification (or took a new generation) in a pass
  // that began at `began`, though the test did not step it; a pass drops it
  // before it waits, so `began` is when. The engine keeps a clock until
  // 350 ms after its newest snapshot (`valid_until`) and no longer; the
  // observer thread takes one every 80 ms at normal priority, so a busy
  // machine can hold it past that, and the clock lapses as it must: the
  // scenario then did not happen, which the test reports as a skip (`lapse`).
  // A clock dropped while its newest snapshot was fresh is the engine's fault.
  void note_lapse(uint64_t began, uint64_t valid_until, uint64_t newest) {
    if (began >= valid_until && began - newest >= kSnapshotLifeNs) {
      if (lapse.empty()) {
        lapse = "the clock lapsed, as it must, when the loop's newest snapshot was " +
                std::to_string((began - newest) / 1'000'000) +
                " ms old, past the 350 ms a snapshot counts: the machine held the observer "
                "thread (normal priority, one snapshot per 80 ms) or the loop that long";
      }
      return;
    }
    ADD_FAILURE() << "the loop dropped its clock when its newest snapshot was "
                  << (began - newest) / 1000 << " us old, short of the 350 ms a snapshot counts "
                  << "(the clock's validity ran to "
                  << static_cast<int64_t>(valid_until - began) / 1000 << " us after that pass began)";
  }

  bool qualified(uint64_t generation) {
    return pump_until([&] { return run->clock_generation == generation; });
  }
  bool send(const RtpPacket& p) { return peer.send_to(in_port, p.build()); }

  // Sends `count` packets from `seq0` at once to a stopped schedule and runs
  // until they are in and their slots have passed. A loaded machine can wake
  // the loop past every slot's 250 us lateness, so a burst that got nothing
  // out is tried again as a new stream after an idle reset (with `seq0` moved
  // on); false after five such tries. Returns with `outputs` holding this
  // burst's packets and `intake` what the loop made of each of its inputs.
  bool burst(uint16_t& seq0, uint32_t ssrc, uint64_t count) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      outputs.clear();
      intake.clear();
      EXPECT_FALSE(run->ptp.schedule.started) << "the burst must start the schedule";
      const uint64_t rejected = run->out.stats.rejected;
      for (uint64_t i = 0; i < count; ++i) {
        if (!send(l24_packet(seq0, ssrc, i))) return false;
      }
      if (!take_in(count)) return false;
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
  std::vector<Intake> intake;   // of the last burst, in input order
  uint64_t burst_rejected = 0;  // by the last burst
  bool clock_stepped = false;   // the test broke the clock's continuity itself
  std::string lapse;            // non-empty once the clock lapsed by the machine's doing
};

// Checks one burst against the egress rules, for whatever the loop's timing
// made of it. Its first input started the schedule, whose sequence numbering
// starts at that input's sequence number on the schedule's next slot then
// (`first`): the slot first + n ms always goes out as sequence seq0 + n, with
// the slot's RTP time, whether earlier slots went out or not. The first input
// is queued 3 ms after `first`, each later one a slot after the last one
// queued, or on the schedule's next slot when that has already passed; an
// input whose slot would sit 16 ms or more ahead of the next slot is refused
// and takes no slot, so when the schedule moves on while a burst comes in, a
// later input takes the slot a refused one could not. Every output carries,
// bit for bit, the input queued for the slot its sequence number names; one
// SSRC; the marker on the first packet only. Returns the SSRC.
uint32_t check_burst(const std::vector<Output>& outs, const std::vector<Intake>& intake,
                     uint16_t seq0, uint32_t ssrc_in) {
  EXPECT_FALSE(intake.empty());
  EXPECT_FALSE(outs.empty());
  if (intake.empty() || outs.empty()) return 0;
  const uint64_t first = intake.front().next_slot_ns;
  // Slots are named by how far they lie after `first`, in microseconds; -1
  // for none.
  const auto after_first_us = [first](uint64_t slot_ns) {
    return slot_ns == 0 ? int64_t{-1} : static_cast<int64_t>(slot_ns - first) / 1000;
  };
  uint64_t egress_next = first + kLeadNs;
  for (size_t i = 0; i < intake.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const Intake& in = intake[i];
    const uint64_t slot = std::max(egress_next, in.next_slot_ns);
    if (slot - in.next_slot_ns >= kHorizonNs) {
      EXPECT_TRUE(in.refused) << "the bridge queued an input "
                              << (slot - in.next_slot_ns) / kSlotNs << " slots ahead";
      EXPECT_EQ(in.slot_ns, 0u);
      continue;
    }
    EXPECT_FALSE(in.refused) << "the bridge refused an input for a slot "
                             << (slot - in.next_slot_ns) / kSlotNs << " ahead";
    EXPECT_EQ(after_first_us(in.slot_ns), after_first_us(slot))
        << "the bridge queued the input elsewhere than on the slot after the last one queued "
           "(or on the next slot, when that had passed)";
    if (in.slot_ns != 0) egress_next = in.slot_ns + kSlotNs;
  }

  const uint32_t ssrc = outs.front().rtp.ssrc;
  for (size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE("output " + std::to_string(i));
    const RtpPacket& o = outs[i].rtp;
    const int32_t n = seq_diff(seq0, o.sequence);
    EXPECT_GE(n, 0) << "a sequence number before the stream's first";
    if (n < 0) continue;
    const uint64_t slot = first + static_cast<uint64_t>(n) * kSlotNs;
    EXPECT_EQ(ts_diff(ptp_time_to_rtp(slot, 48000), o.timestamp), 0)
        << "RTP frames between the time of the slot its sequence number names and its timestamp";
    const auto queued = std::find_if(intake.begin(), intake.end(),
                                     [slot](const Intake& in) { return in.slot_ns == slot; });
    EXPECT_TRUE(queued != intake.end())
        << "sent on slot " << n << " (by its sequence number), which no input was queued for";
    if (queued != intake.end()) {
      const auto k = static_cast<uint64_t>(queued - intake.begin());
      EXPECT_EQ(o.payload, l24_packet(seq0, ssrc_in, k).payload)
          << "slot " << n << " carried another payload than input " << k << ", queued for it";
    }
    EXPECT_EQ(o.payload_type, 97);
    EXPECT_EQ(o.ssrc, ssrc);
    EXPECT_EQ(o.marker, i == 0);
    if (i > 0) {
      EXPECT_GE(seq_diff(outs[i - 1].rtp.sequence, o.sequence), 1);
    }
    // Not before its slot: the slot's RTP time is not after the clock's RTP
    // time at the moment the packet was read.
    EXPECT_GE(ts_diff(o.timestamp, ptp_time_to_rtp(outs[i].at + kPtpOffsetNs, 48000)), 0);
  }
  return ssrc;
}

// A burst of 20 after qualification: paced out by the schedule from 3 ms
// after its next slot, one per millisecond; those that would sit 16 ms or
// more ahead are rejected (up to 7: the first 13 fit however fast they come);
// a new SSRC; nothing unqualified. When the schedule moves on while the burst
// comes in, a later input takes the slot a refused one could not (the rules
// are check_burst's); a loaded machine may wake the loop past a slot's 250 us
// lateness, and that packet is dropped as a sequence gap for receivers.
TEST(BridgePtpEgress, BurstLeavesPacedBySchedule) {
  PreviewBridge b;
  ASSERT_TRUE(b.setup("l24", "2", "l24", "1,2"));
  ASSERT_TRUE(b.qualified(1));
  const uint32_t ssrc_before = b.run->out.ssrc;
  uint16_t seq0 = 65530;  // across the wrap
  const bool sent = b.burst(seq0, 0xABCD0001, 20);
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(sent);

  const BridgeStats& s = b.run->out.stats;
  ASSERT_EQ(b.intake.size(), 20u);
  const auto refused = static_cast<uint64_t>(
      std::count_if(b.intake.begin(), b.intake.end(), [](const Intake& in) { return in.refused; }));
  const auto queued = static_cast<uint64_t>(std::count_if(
      b.intake.begin(), b.intake.end(), [](const Intake& in) { return in.slot_ns != 0; }));
  EXPECT_EQ(b.burst_rejected, refused);
  EXPECT_EQ(queued + refused, 20u) << "an input neither queued nor refused";
  EXPECT_LE(b.burst_rejected, 7u);
  EXPECT_EQ(s.unqualified, 0u);
  EXPECT_LE(b.outputs.size(), queued);
  EXPECT_EQ(s.sent, b.outputs.size());
  const uint32_t ssrc = check_burst(b.outputs, b.intake, seq0, 0xABCD0001);
  EXPECT_NE(ssrc, ssrc_before);
  EXPECT_EQ(b.run->out.ssrc, ssrc);
  if (refused == 0 && !HasFailure()) {
    // The check above holds the bridge to the horizon rule; here no input
    // came near it, because the loop took the burst in more slowly than the
    // schedule moved.
    const Intake& first = b.intake.front();
    const Intake& last = b.intake.back();
    GTEST_SKIP() << "the loop took " << (last.at - first.at) / 1000 << " us to take in the 20 "
                 << "packets, in which the schedule moved "
                 << (last.next_slot_ns - first.next_slot_ns) / kSlotNs
                 << " slots: none came 16 ms ahead, so the horizon went untested";
  }
}

// A refused input takes no slot: once the schedule has moved on after a
// burst that reached 16 ms ahead, the next input is queued on the slot after
// the last one queued and leaves under that slot's sequence number, so the
// refused inputs leave no gap in the sequence.
TEST(BridgePtpEgress, RefusedInputTakesNoSlot) {
  PreviewBridge b;
  ASSERT_TRUE(b.setup("l24", "2", "l24", "1,2"));
  ASSERT_TRUE(b.qualified(1));
  const uint16_t seq0 = 1000;
  for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(b.send(l24_packet(seq0, 0xABCD0006, i)));
  const bool taken = b.take_in(20);
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(taken);
  const uint64_t refused = static_cast<uint64_t>(
      std::count_if(b.intake.begin(), b.intake.end(), [](const Intake& in) { return in.refused; }));
  if (refused == 0) {
    const Intake& first = b.intake.front();
    const Intake& last = b.intake.back();
    GTEST_SKIP() << "the loop took " << (last.at - first.at) / 1000 << " us to take in the 20 "
                 << "packets, in which the schedule moved "
                 << (last.next_slot_ns - first.next_slot_ns) / kSlotNs
                 << " slots: none came 16 ms ahead";
  }
  const uint64_t next_slot = b.run->ptp.schedule.next_slot_ns;
  ASSERT_TRUE(b.pump_until([&] { return b.run->ptp.schedule.next_slot_ns != next_slot; }));
  ASSERT_TRUE(b.send(l24_packet(seq0, 0xABCD0006, 20)));
  const bool taken_late = b.take_in(1);
  b.pump_for(Millis(40));
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(taken_late);
  EXPECT_FALSE(b.intake.back().refused) << "refused again after the schedule had moved on";
  EXPECT_NE(b.intake.back().slot_ns, 0u);
  EXPECT_EQ(b.run->out.stats.unqualified, 0u);
  if (b.outputs.empty()) {
    GTEST_SKIP() << "the loop woke past the 250 us lateness of every one of the "
                 << 21 - refused << " queued slots";
  }
  check_burst(b.outputs, b.intake, seq0, 0xABCD0006);
}

// The clock's generation changes (the scripted PTP time steps 5 ms): the
// schedule restarts with a new SSRC and the marker, and the sequence starts
// from the next input again.
TEST(BridgePtpEgress, GenerationChangeRestartsTheStream) {
  PreviewBridge b;
  ASSERT_TRUE(b.setup("l24", "2", "l24", "1,2"));
  ASSERT_TRUE(b.qualified(1));
  uint16_t seq0 = 100;
  const bool sent = b.burst(seq0, 0xABCD0002, 4);
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(sent);
  const uint32_t ssrc1 = check_burst(b.outputs, b.intake, seq0, 0xABCD0002);

  // The step breaks the clock's continuity: the loop drops the clock and the
  // old stream with it, and the next snapshot qualifies the clock again as
  // generation 2. The loop need not see it without a generation in between:
  // a snapshot that lands after a pass's first look at the observer is taken
  // by the schedule's own look, and that pass then waits for the observer's
  // next snapshot, which qualifies the clock before the next pass looks.
  b.clock_stepped = true;
  b.script.offset = kPtpOffsetNs + 5'000'000;
  ASSERT_TRUE(b.pump_until([&] { return b.run->clock_generation != 1; }));
  EXPECT_FALSE(b.run->anchored);
  EXPECT_EQ(b.run->egress_next_ns, 0u);
  EXPECT_FALSE(b.run->ptp.schedule.started);
  ASSERT_TRUE(b.qualified(2));
  b.clock_stepped = false;
  // The next packets start a new stream: its sequence starts at its first
  // input + 3, under a new SSRC with the marker.
  uint16_t seq1 = static_cast<uint16_t>(seq0 + 4);
  const bool resent = b.burst(seq1, 0xABCD0002, 4);
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(resent);
  for (Output& o : b.outputs) o.at += 5'000'000;  // the clock the check compares with moved 5 ms
  const uint32_t ssrc2 = check_burst(b.outputs, b.intake, seq1, 0xABCD0002);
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
  const bool sent = b.burst(seq0, 0xABCD0003, 3);
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(sent);
  const uint64_t resets = b.run->out.stats.source_resets;  // > 0 only when burst() had to retry
  const uint32_t ssrc1 = b.outputs.front().rtp.ssrc;
  EXPECT_TRUE(b.run->ptp.schedule.started);
  const bool stopped = b.pump_until([&] { return !b.run->ptp.schedule.started; }, Millis(1000));
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;  // a lapse stops it too, and counts no reset
  ASSERT_TRUE(stopped);
  EXPECT_EQ(b.run->out.stats.source_resets, resets + 1);
  EXPECT_FALSE(b.run->anchored);
  b.pump_for(Millis(200));
  EXPECT_EQ(b.run->out.stats.source_resets, resets + 1) << "counted once";
  uint16_t seq1 = static_cast<uint16_t>(seq0 + 3);
  const bool resent = b.burst(seq1, 0xABCD0003, 3);
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(resent);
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
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;  // a lapse clears `anchored`
  EXPECT_TRUE(b.run->anchored);
  EXPECT_EQ(b.run->out.stats.source_resets, 0u);
  ASSERT_TRUE(b.send(zero_packet(9000, 0xABCD0005)));  // another stream
  const bool received = b.pump_until([&] { return b.run->out.stats.received == 4; });
  if (!b.lapse.empty()) GTEST_SKIP() << b.lapse;
  ASSERT_TRUE(received);
  EXPECT_EQ(b.run->out.stats.source_resets, 1u);
  EXPECT_EQ(b.run->egress_next_ns, 0u);
  EXPECT_EQ(b.run->last_ssrc, 0xABCD0005u) << "taken as a new stream, not refused";
  EXPECT_TRUE(b.outputs.empty());
}

}  // namespace
}  // namespace quillon
