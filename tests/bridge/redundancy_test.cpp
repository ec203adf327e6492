// Input B with the merge and output B, through the real engine: losses on
// one leg or the other leave the output whole, both destinations get the
// same datagrams, and a sender that restarts is taken after 2 s of refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "bridge/bridge_harness.h"

namespace quillon::bridgetest {
namespace {

constexpr const char* kRedundantRoute =
    "l24 $RX 96 2 l24 $TX 97 1,2 --input-b-address 127.0.0.1 --input-b-port $RXB"
    " --output-b-address 127.0.0.1 --output-b-port $TXB --json-status";

InputStream pcm_stream() {
  InputStream in;
  in.format = Format::l24;
  in.channels = 2;
  in.seq0 = 65500;
  in.ts0 = 7777;
  in.sample = noise_sample;
  return in;
}

struct LossCase {
  const char* name;
  std::function<bool(uint64_t)> drop_a;
  std::function<bool(uint64_t)> drop_b;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

const LossCase kLosses[] = {
    {"LossOnA", [](uint64_t i) { return i % 7 == 3 || (i >= 40 && i < 60); },
     [](uint64_t) { return false; }},
    {"LossOnB", [](uint64_t) { return false; },
     [](uint64_t i) { return i % 5 == 1 || (i >= 70 && i < 95); }},
    {"Alternating", [](uint64_t i) { return i % 2 == 0; }, [](uint64_t i) { return i % 2 == 1; }},
};

class InputB : public ::testing::TestWithParam<LossCase> {};

// Whatever one leg loses the other supplies: destination A gets every packet
// in order with its payload, destination B the same datagrams, nothing is
// missing, and the legs' counters add up to what was sent on each.
TEST_P(InputB, CompleteOutputOnBothDestinations) {
  const LossCase& c = GetParam();
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(kRedundantRoute));
  EXPECT_EQ(bridge.ready()["redundant_input"], true);
  EXPECT_EQ(bridge.ready()["redundant_output"], true);
  const InputStream in = pcm_stream();

  constexpr uint64_t kPackets = 120;
  uint64_t on_a = 0, on_b = 0, on_both = 0;
  Pacer pace(bridge);
  for (uint64_t i = 0; i < kPackets; ++i) {
    pace.slot(i);
    const auto d = in.datagram(i);
    // The first packets go on both legs: the merge's release point starts at
    // the first packet it files, so a stalled engine that happened to read
    // packet 1 on one leg before packet 0 on the other would count packet 0
    // as late.
    const bool a = i < 4 || !c.drop_a(i), b = i < 4 || !c.drop_b(i);
    if (a) {
      ASSERT_TRUE(bridge.send_a(d));
    }
    if (b) {
      ASSERT_TRUE(bridge.send_b(d));
    }
    on_a += a, on_b += b, on_both += a && b;
  }
  EXPECT_TRUE(bridge.wait_for_outputs(kPackets)) << bridge.out_a().size() << " arrived";
  bridge.settle(Millis(60));
  ASSERT_EQ(bridge.stop(), 0);

  const auto& out = bridge.out_a();
  SCOPED_TRACE("final line: " + (bridge.lines().empty() ? "" : bridge.lines().back().text));
  for (size_t k = 0; k < out.size(); ++k) {
    if (out[k].rtp.sequence != in.seq(k)) {
      ADD_FAILURE() << "first wrong output " << k << ": sequence " << out[k].rtp.sequence
                    << ", expected " << in.seq(k);
      break;
    }
  }
  ASSERT_EQ(out.size(), kPackets);
  ASSERT_EQ(bridge.out_b().size(), kPackets);
  for (uint64_t k = 0; k < kPackets; ++k) {
    SCOPED_TRACE("output packet " + std::to_string(k));
    EXPECT_EQ(out[k].rtp.sequence, in.seq(k));
    EXPECT_EQ(out[k].rtp.timestamp, in.ts(k));
    EXPECT_EQ(out[k].rtp.marker, k == 0);
    EXPECT_EQ(out[k].rtp.payload, pcm_payload(in.samples(k), Format::l24));
    EXPECT_EQ(bridge.out_b()[k].bytes, out[k].bytes);
  }

  const auto stats = bridge.final_stats();
  ASSERT_TRUE(stats.has_value());
  const Json& s = *stats;
  EXPECT_EQ(s["received"], on_a + on_b);
  EXPECT_EQ(s["sent"], kPackets);
  EXPECT_EQ(s["missing"], 0);
  EXPECT_EQ(s["rejected"], 0);
  EXPECT_EQ(s["tx_a"]["sent"], kPackets);
  EXPECT_EQ(s["tx_b"]["sent"], kPackets);
  EXPECT_EQ(s["rx_a"]["packets"], on_a);
  EXPECT_EQ(s["rx_b"]["packets"], on_b);
  EXPECT_EQ(s["rx_a"]["accepted"].get<uint64_t>() + s["rx_b"]["accepted"].get<uint64_t>(),
            kPackets);
  EXPECT_EQ(s["rx_a"]["duplicates"].get<uint64_t>() + s["rx_b"]["duplicates"].get<uint64_t>(),
            on_both);
  EXPECT_EQ(s["rx_a"]["invalid"], 0);
  EXPECT_EQ(s["rx_b"]["invalid"], 0);
  EXPECT_EQ(s["merge_mismatches"], 0);
  EXPECT_EQ(s["merge_sequence_rejects"], 0);
}

INSTANTIATE_TEST_SUITE_P(Bridge, InputB, ::testing::ValuesIn(kLosses),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender that restarts (new SSRC, new sequence and timestamp base) on both
// legs is refused by the merge for 2 s, then taken: new own SSRC, marker,
// one source reset, and the new stream's numbers passed through.
TEST(InputBRestart, NewSenderTakenAfterTwoSecondsOfRefusals) {
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(kRedundantRoute));
  const InputStream old_stream = pcm_stream();
  InputStream new_stream = pcm_stream();
  new_stream.ssrc = 0xFACE0002;
  new_stream.seq0 = 123;
  new_stream.ts0 = 900000;

  constexpr uint64_t kOld = 30;
  Pacer pace(bridge);
  // The merge refuses the new stream from its first packet, which is sent
  // after this; it takes it no sooner than 2 s after that refusal.
  Clock::time_point before_last_old;
  for (uint64_t i = 0; i < kOld; ++i) {
    pace.slot(i);
    before_last_old = Clock::now();
    ASSERT_TRUE(bridge.send_a(old_stream.datagram(i)));
    ASSERT_TRUE(bridge.send_b(old_stream.datagram(i)));
  }
  ASSERT_TRUE(bridge.wait_for_outputs(kOld));

  // 2.6 s of the new stream, one packet every 5 ms on both legs.
  constexpr uint64_t kNew = 520;
  Pacer slow(bridge, Millis(5));
  for (uint64_t i = 0; i < kNew; ++i) {
    slow.slot(i);
    ASSERT_TRUE(bridge.send_a(new_stream.datagram(i)));
    ASSERT_TRUE(bridge.send_b(new_stream.datagram(i)));
  }
  // Every datagram of both legs handled, however far behind a busy machine
  // let the engine fall.
  ASSERT_TRUE(bridge.wait_for_received(2 * (kOld + kNew)));
  bridge.settle(Millis(60));
  ASSERT_EQ(bridge.stop(), 0);

  const auto& out = bridge.out_a();
  ASSERT_GT(out.size(), kOld);
  const uint32_t old_ssrc = out[0].rtp.ssrc;
  for (uint64_t k = 0; k < kOld; ++k) EXPECT_EQ(out[k].rtp.ssrc, old_ssrc);
  const Received& first_new = out[kOld];
  EXPECT_NE(first_new.rtp.ssrc, old_ssrc);
  EXPECT_TRUE(first_new.rtp.marker);
  EXPECT_GE(first_new.at - before_last_old, std::chrono::seconds(2));
  // From the packet it re-anchored on, every later packet of the new stream.
  const uint16_t taken = first_new.rtp.sequence;
  const uint64_t index = static_cast<uint16_t>(taken - new_stream.seq0);
  ASSERT_LT(index, kNew);
  EXPECT_EQ(out.size(), kOld + (kNew - index));
  for (size_t k = kOld; k < out.size(); ++k) {
    SCOPED_TRACE("output packet " + std::to_string(k));
    const uint64_t i = index + (k - kOld);
    EXPECT_EQ(out[k].rtp.ssrc, first_new.rtp.ssrc);
    EXPECT_EQ(out[k].rtp.sequence, new_stream.seq(i));
    EXPECT_EQ(out[k].rtp.timestamp, new_stream.ts(i));
    EXPECT_EQ(out[k].rtp.marker, k == kOld);
    EXPECT_EQ(out[k].rtp.payload, pcm_payload(new_stream.samples(i), Format::l24));
  }

  const auto stats = bridge.final_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["source_resets"], 1);
  EXPECT_EQ((*stats)["sent"], out.size());
}

}  // namespace
}  // namespace quillon::bridgetest
