// Continuity of a single input through the real engine: a forward gap is
// counted and passed through, a stream that changed is refused for 2 s after
// the last accepted packet and then re-anchored, an exact repeat never passes,
// and a hold-up of the engine loses no input.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

#include "bridge/bridge_harness.h"
#include "net.h"

namespace quillon::bridgetest {
namespace {

constexpr const char* kRoute = "l24 $RX 96 2 l24 $TX 97 1,2 --json-status";

class Continuity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge_.start(kRoute));
    in_.format = Format::l24;
    in_.channels = 2;
    in_.ssrc = 0xC0FFEE01;
    in_.seq0 = 3000;
    in_.ts0 = 0x7FFFFFF0;
    in_.sample = noise_sample;
  }
  // Sends packets [from, to) of the input stream at 1 ms intervals.
  void send_range(uint64_t from, uint64_t to) {
    Pacer pace(bridge_);
    for (uint64_t i = from; i < to; ++i) {
      pace.slot(i - from);
      ASSERT_TRUE(bridge_.send_a(in_.datagram(i)));
    }
  }
  Json final_stats() {
    EXPECT_EQ(bridge_.stop(), 0);
    const auto s = bridge_.final_stats();
    EXPECT_TRUE(s.has_value());
    return s.value_or(Json::object());
  }

  BridgeUnderTest bridge_;
  InputStream in_;
};

// Packets 0-4, then 8 and 9: the jump of 4 adds 3 to "missing", and packet 8
// goes out with its own sequence number and timestamp, same SSRC, no marker.
TEST_F(Continuity, GapCountedAndPassedThrough) {
  send_range(0, 5);
  send_range(8, 10);
  ASSERT_TRUE(bridge_.wait_for_outputs(7));
  bridge_.settle(Millis(30));
  const Json s = final_stats();

  const auto& out = bridge_.out_a();
  ASSERT_EQ(out.size(), 7u);
  const uint64_t expected[] = {0, 1, 2, 3, 4, 8, 9};
  for (size_t k = 0; k < out.size(); ++k) {
    SCOPED_TRACE("output packet " + std::to_string(k));
    EXPECT_EQ(out[k].rtp.sequence, in_.seq(expected[k]));
    EXPECT_EQ(out[k].rtp.timestamp, in_.ts(expected[k]));
    EXPECT_EQ(out[k].rtp.ssrc, out[0].rtp.ssrc);
    EXPECT_EQ(out[k].rtp.marker, k == 0);
    EXPECT_EQ(out[k].rtp.payload, pcm_payload(in_.samples(expected[k]), Format::l24));
  }
  EXPECT_EQ(s["missing"], 3);
  EXPECT_EQ(s["rejected"], 0);
  EXPECT_EQ(s["source_resets"], 0);
}

// How many datagrams of `bytes` an input socket that asks for the engine's
// receive buffer holds on this machine: what the system grants, counted as
// the system charges it. Also gives the bytes granted.
size_t datagrams_an_input_holds(size_t bytes, int& granted) {
  test::UdpSocket rx, peer;
  granted = 0;
  socklen_t length = sizeof granted;
  if (!rx.ok() || !peer.ok() || set_receive_buffer(rx.fd(), kInputReceiveBufferBytes) != 0 ||
      getsockopt(rx.fd(), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
    return 0;
  // Loopback delivers while it sends, and drops what finds the buffer full.
  const std::vector<uint8_t> datagram(bytes, 0x5A);
  for (int k = 0; k < 20'000; ++k)
    if (!peer.send_to(rx.port(), datagram)) break;
  return rx.drain();
}

// The engine held up 300 ms (stopped) while 1 ms packets keep coming, as a
// busy machine can hold it: its input socket keeps every one of them and the
// engine takes them all when it goes on. Where the system grants the input
// too small a buffer for what arrived during the hold-up, the test says so.
TEST_F(Continuity, HoldUpOf300MsLosesNoInput) {
  constexpr uint64_t kPackets = 700;
  constexpr uint64_t kStopAt = 200;
  constexpr auto kHold = Millis(300);
  int granted = 0;
  const size_t room = datagrams_an_input_holds(in_.datagram(0).size(), granted);
  Pacer pace(bridge_);
  const pid_t engine = bridge_.process().pid();
  bool stopped = false, resumed = false;
  Clock::time_point stopped_at;
  uint64_t held = 0;  // packets sent while the engine was stopped
  for (uint64_t i = 0; i < kPackets; ++i) {
    pace.slot(i);
    if (i == kStopAt) {
      ASSERT_EQ(kill(engine, SIGSTOP), 0);
      ASSERT_TRUE(test::wait_process_stopped(engine));
      stopped = true;
      stopped_at = Clock::now();
    }
    if (stopped && !resumed && Clock::now() >= stopped_at + kHold) {
      ASSERT_EQ(kill(engine, SIGCONT), 0);
      resumed = true;
    }
    ASSERT_TRUE(bridge_.send_a(in_.datagram(i)));
    if (stopped && !resumed) ++held;
  }
  if (!resumed) {
    ASSERT_EQ(kill(engine, SIGCONT), 0);
  }
  // A few more may wait from before the stop.
  if (held + 10 > room)
    GTEST_SKIP() << "the system granted an input " << granted << " bytes, room for " << room
                 << " datagrams of this stream, and " << held
                 << " arrived while the engine was held";
  ASSERT_TRUE(bridge_.wait_for_received(kPackets))
      << "the engine received "
      << (bridge_.lines().empty() ? Json() : bridge_.lines().back().json["received"]) << " of the "
      << kPackets << " sent; " << held
      << " were sent while it was held, and its input had room for " << room;
  const Json s = final_stats();
  EXPECT_EQ(s["received"], kPackets);
  EXPECT_EQ(s["valid_input"], kPackets);
  EXPECT_EQ(s["missing"], 0);
  EXPECT_EQ(s["sent"], kPackets);
}

struct ChangeCase {
  const char* name;
  // Turns the anchored stream into the changed one that follows it.
  void (*change)(InputStream& s, uint64_t anchored_packets);
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChanges[] = {
    // Same SSRC, sequence going on, timestamps one frame off.
    {"TimestampOneFrameOff",
     [](InputStream& s, uint64_t n) {
       s.seq0 = static_cast<uint16_t>(s.seq0 + n);
       s.ts0 = s.ts0 + static_cast<uint32_t>(n * s.frames) - 1;
     }},
    // A restarted sender: new SSRC, sequence and timestamp base.
    {"NewSsrc",
     [](InputStream& s, uint64_t) {
       s.ssrc = 0xBADC0DE5;
       s.seq0 = 17;
       s.ts0 = 5000000;
     }},
};

class ChangedStream : public Continuity, public ::testing::WithParamInterface<ChangeCase> {};

// The changed stream is refused ("rejected") until 2 s after the last
// accepted packet, then re-anchored: new SSRC, marker, one source reset, and
// the rest of the changed stream follows it.
TEST_P(ChangedStream, RefusedForTwoSecondsThenReanchored) {
  constexpr uint64_t kAnchored = 20;
  send_range(0, kAnchored - 1);
  // The engine accepts the last packet of the old stream after it is sent,
  // so it refuses the changed one until at least 2 s after this.
  const auto before_last_old = Clock::now();
  send_range(kAnchored - 1, kAnchored);
  ASSERT_TRUE(bridge_.wait_for_outputs(kAnchored));

  InputStream changed = in_;
  GetParam().change(changed, kAnchored);
  constexpr uint64_t kChanged = 520;  // 2.6 s at 5 ms
  Pacer slow(bridge_, Millis(5));
  for (uint64_t i = 0; i < kChanged; ++i) {
    slow.slot(i);
    ASSERT_TRUE(bridge_.send_a(changed.datagram(i)));
  }
  // However far a busy machine let the engine fall behind: every datagram
  // handled before it is asked to stop.
  ASSERT_TRUE(bridge_.wait_for_received(kAnchored + kChanged));
  bridge_.settle(Millis(30));
  const Json s = final_stats();

  const auto& out = bridge_.out_a();
  ASSERT_GT(out.size(), kAnchored);
  const Received& first = out[kAnchored];
  EXPECT_NE(first.rtp.ssrc, out[0].rtp.ssrc);
  EXPECT_TRUE(first.rtp.marker);
  EXPECT_GE(first.at - before_last_old, std::chrono::seconds(2));
  const uint64_t taken = static_cast<uint16_t>(first.rtp.sequence - changed.seq0);
  ASSERT_LT(taken, kChanged);
  EXPECT_EQ(out.size(), kAnchored + (kChanged - taken));
  for (size_t k = kAnchored; k < out.size(); ++k) {
    SCOPED_TRACE("output packet " + std::to_string(k));
    const uint64_t i = taken + (k - kAnchored);
    EXPECT_EQ(out[k].rtp.sequence, changed.seq(i));
    EXPECT_EQ(out[k].rtp.timestamp, changed.ts(i));
    EXPECT_EQ(out[k].rtp.ssrc, first.rtp.ssrc);
    EXPECT_EQ(out[k].rtp.marker, k == kAnchored);
  }
  EXPECT_EQ(s["rejected"], taken);
  EXPECT_EQ(s["source_resets"], 1);
  EXPECT_EQ(s["sent"], out.size());
}

INSTANTIATE_TEST_SUITE_P(Bridge, ChangedStream, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// An exact repeat of the last accepted packet is refused at once and still
// after 2 s; the stream then goes on without a re-anchor.
TEST_F(Continuity, ExactRepeatRefused) {
  send_range(0, 5);
  ASSERT_TRUE(bridge_.wait_for_outputs(5));
  ASSERT_TRUE(bridge_.send_a(in_.datagram(4)));
  bridge_.wait_until(Clock::now() + Millis(2100));
  ASSERT_TRUE(bridge_.send_a(in_.datagram(4)));
  bridge_.wait_until(Clock::now() + Millis(20));
  send_range(5, 6);
  ASSERT_TRUE(bridge_.wait_for_outputs(6));
  bridge_.settle(Millis(30));
  const Json s = final_stats();

  const auto& out = bridge_.out_a();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[5].rtp.sequence, in_.seq(5));
  EXPECT_EQ(out[5].rtp.ssrc, out[0].rtp.ssrc);
  EXPECT_FALSE(out[5].rtp.marker);
  EXPECT_EQ(s["received"], 8);
  EXPECT_EQ(s["rejected"], 2);
  EXPECT_EQ(s["source_resets"], 0);
}

// Through the resampler, a re-anchor after 2 s of refusals restarts the
// output stream once: one source reset (not a second for the pause), a new
// SSRC with the marker, starting at the re-anchoring packet's sequence
// number and timestamp and counting + 1 and + 48 from there.
TEST(ResampledContinuity, ReanchorRestartsOutputOnce) {
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(
      "l24 $RX 96 2 l16 $TX 97 1,2 --pcm-rate 96000 --pcm-output-rate 48000 --json-status"));
  InputStream in;
  in.format = Format::l24;
  in.channels = 2;
  in.frames = 96;
  in.sample = [](uint64_t n, uint32_t ch) { return sine_sample(1000 + 500 * ch, 0.5, 96000, n); };
  InputStream changed = in;
  changed.ssrc = 0x0DDBA11;
  changed.seq0 = 9;
  changed.ts0 = 4242;

  // The first stream at the true rate, from a sender that asks for a
  // real-time priority (see RateConversion).
  constexpr uint64_t kAnchored = 30;
  constexpr uint64_t kChanged = 520;  // 2.6 s at 5 ms
  {
    test::RealtimeScope realtime;
    Pacer pace(bridge);
    for (uint64_t i = 0; i < kAnchored; ++i) {
      pace.slot(i);
      ASSERT_TRUE(bridge.send_a(in.datagram(i)));
    }
    Pacer slow(bridge, Millis(5));
    for (uint64_t i = 0; i < kChanged; ++i) {
      slow.slot(i);
      ASSERT_TRUE(bridge.send_a(changed.datagram(i)));
    }
  }
  ASSERT_TRUE(bridge.wait_for_received(kAnchored + kChanged));
  bridge.settle(Millis(100));
  ASSERT_EQ(bridge.stop(), 0);
  const auto s = bridge.final_stats();
  ASSERT_TRUE(s.has_value());
  SCOPED_TRACE("final line: " + bridge.lines().back().text);
  if ((*s)["src_pressure_events"] != 0) {
    // A pressure recovery clears the anchor, so the changed stream would be
    // taken at once: not the case under test.
    GTEST_SKIP() << "machine too busy: the resampler reached its pressure mark";
  }

  const auto& out = bridge.out_a();
  // The first packet of the changed stream's output.
  size_t first = 0;
  while (first < out.size() &&
         static_cast<uint16_t>(out[first].rtp.sequence - changed.seq0) >= kChanged) {
    ++first;
  }
  ASSERT_LT(first, out.size()) << "the changed stream never came out";
  ASSERT_GT(first, 0u);
  const uint64_t taken = static_cast<uint16_t>(out[first].rtp.sequence - changed.seq0);
  EXPECT_TRUE(out[first].rtp.marker);
  EXPECT_NE(out[first].rtp.ssrc, out[first - 1].rtp.ssrc);
  EXPECT_EQ(out[first].rtp.timestamp, changed.ts(taken));
  for (size_t k = first + 1; k < out.size() && out[k].rtp.ssrc == out[first].rtp.ssrc; ++k) {
    SCOPED_TRACE("output packet " + std::to_string(k));
    EXPECT_FALSE(out[k].rtp.marker);
    EXPECT_EQ(out[k].rtp.sequence, static_cast<uint16_t>(out[first].rtp.sequence + (k - first)));
    EXPECT_EQ(out[k].rtp.timestamp,
              static_cast<uint32_t>(out[first].rtp.timestamp + (k - first) * 48));
  }
  EXPECT_EQ((*s)["rejected"], taken);
  EXPECT_EQ((*s)["source_resets"], 1);
}

}  // namespace
}  // namespace quillon::bridgetest
