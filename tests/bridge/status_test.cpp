// What the bridge reports: the ready line, stats lines about once a second
// with their counters, levels and fixed blocks, the final line and the
// counter line on every way a run is stopped, and the refused PTP preview.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>

#include "bridge/bridge_harness.h"

namespace quillon::bridgetest {
namespace {

struct ReadyCase {
  const char* name;
  const char* args;
  bool redundant_input;
  bool redundant_output;
  unsigned pcm_rate;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

const ReadyCase kReadyCases[] = {
    {"Plain", "l24 $RX 96 2 am824 $TX 97 1,2 --json-status", false, false, 48000},
    {"BothB",
     "l16 $RX 100 2 l16 $TX 101 2 --input-b-address 127.0.0.1 --input-b-port $RXB"
     " --output-b-address 127.0.0.1 --output-b-port $TXB --json-status",
     true, true, 48000},
    {"Pcm96k", "am824 $RX 96 2 l24 $TX 97 1,2 --pcm-rate 96000 --json-status", false, false,
     96000},
};

class ReadyLine : public ::testing::TestWithParam<ReadyCase> {};

// The ready line, byte for byte: addresses, ports, the run's SSRC, the B
// flags and the PCM rate, before "ready" on stderr.
TEST_P(ReadyLine, NamesTheRoute) {
  const ReadyCase& c = GetParam();
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(c.args));
  const uint32_t ssrc = bridge.ready()["output_ssrc"].get<uint32_t>();
  EXPECT_NE(ssrc, 0u);
  const std::string expected =
      "{\"event\":\"ready\",\"input_address\":\"127.0.0.1\",\"input_port\":" +
      std::to_string(bridge.rx_port()) + ",\"output_address\":\"127.0.0.1\",\"output_port\":" +
      std::to_string(bridge.tx_port()) + ",\"output_ssrc\":" + std::to_string(ssrc) +
      ",\"redundant_input\":" + (c.redundant_input ? "true" : "false") +
      ",\"redundant_output\":" + (c.redundant_output ? "true" : "false") +
      ",\"pcm_rate\":" + std::to_string(c.pcm_rate) + "}";
  EXPECT_EQ(bridge.ready_text(), expected);
  EXPECT_EQ(bridge.process().stderr_text(), "ready\n");
  EXPECT_EQ(bridge.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bridge, ReadyLine, ::testing::ValuesIn(kReadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stats line is due once more than this has passed since the last one
// (or since the loop started), by the engine's monotonic clock.
constexpr int64_t kStatsIntervalNs = 999'999'999;

// Stats lines come about once a second with every key in order, counters
// that never go back, the fixed blocks of a run without B legs, and the
// levels on the 24-bit scale; the final line and the counter line agree
// with what was sent and refused.
TEST(StatsLines, CountersLevelsAndFixedBlocks) {
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start("l24 $RX 96 2 l16 $TX 97 2,1 --json-status"));
  InputStream in;
  in.format = Format::l24;
  in.channels = 2;
  // Quiet samples, except one frame at full-scale negative on channel 1 and
  // 0x123456 on channel 2.
  in.sample = [](uint64_t frame, uint32_t ch) -> int32_t {
    if (frame == 1000) return ch == 0 ? -8388608 : 0x123456;
    return static_cast<int32_t>((frame * 7 + ch * 3) % 4096) - 2048;
  };

  constexpr uint64_t kPackets = 2300;
  Pacer pace(bridge);
  for (uint64_t i = 0; i < kPackets; ++i) {
    pace.slot(i);
    ASSERT_TRUE(bridge.send_a(in.datagram(i)));
    if (i == 100) {
      RtpPacket wrong_pt = *RtpPacket::parse(in.datagram(i + 1));
      wrong_pt.payload_type = 111;
      ASSERT_TRUE(bridge.send_a(wrong_pt.build()));
      RtpPacket short_payload = *RtpPacket::parse(in.datagram(i + 1));
      short_payload.payload.pop_back();
      ASSERT_TRUE(bridge.send_a(short_payload.build()));
    }
  }
  ASSERT_TRUE(bridge.wait_for_outputs(kPackets));
  ASSERT_EQ(bridge.stop(), 0);

  const auto& lines = bridge.lines();
  ASSERT_GE(lines.size(), 3u);  // at least two periodic lines and the final one
  uint64_t last_received = 0;
  std::vector<uint64_t> in_peak(2, 0), out_peak(2, 0);
  for (size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE("line " + std::to_string(k) + ": " + lines[k].text);
    const Json& j = lines[k].json;
    EXPECT_EQ(keys_of(j), kStatsKeys);
    EXPECT_EQ(j["event"], "stats");
    EXPECT_EQ(j["final"], k + 1 == lines.size());
    EXPECT_EQ(j["ptp_egress"], "disabled");
    EXPECT_EQ(j["ptp_observer"], "disabled");
    EXPECT_TRUE(j["rx_a"].is_null());
    EXPECT_TRUE(j["rx_b"].is_null());
    EXPECT_EQ(j["merge_mismatches"], 0);
    EXPECT_EQ(j["merge_sequence_rejects"], 0);
    EXPECT_EQ(j["both_inputs_down"], false);
    EXPECT_TRUE(j["tx_b"].is_null());
    EXPECT_EQ(keys_of(j["tx_a"]), (std::vector<std::string>{"sent", "send_errors"}));
    EXPECT_GE(j["received"].get<uint64_t>(), last_received);
    last_received = j["received"].get<uint64_t>();
    EXPECT_EQ(j["tx_a"]["sent"], j["sent"]);
    for (const char* key : {"input_peak", "output_peak"}) {
      if (j[key].is_null()) continue;
      ASSERT_EQ(j[key].size(), 2u);
      auto& peak = std::string(key) == "input_peak" ? in_peak : out_peak;
      for (size_t ch = 0; ch < 2; ++ch) peak[ch] = std::max(peak[ch], j[key][ch].get<uint64_t>());
    }
    if (k + 1 < lines.size()) {
      // Periodic lines come at most once a second of the engine's clock: the
      // (k + 1)-th needs k + 1 intervals of more than 999,999,999 ns after
      // the loop started, which was after the spawn. The test reading a line
      // late only adds to this; the gap between two reads could shrink.
      EXPECT_GE(lines[k].at - bridge.started_at(),
                std::chrono::nanoseconds(kStatsIntervalNs) * static_cast<int64_t>(k + 1))
          << "periodic lines come at most once a second";
    }
  }
  // Full-scale negative reads 8388608; L16 keeps 0x1234 of 0x123456.
  EXPECT_EQ(in_peak, (std::vector<uint64_t>{8388608, 0x123456}));
  EXPECT_EQ(out_peak, (std::vector<uint64_t>{0x123400, 8388608}));

  const Json& last = lines.back().json;
  EXPECT_EQ(last["received"], kPackets + 2);
  EXPECT_EQ(last["valid_input"], kPackets);
  EXPECT_EQ(last["sent"], kPackets);
  EXPECT_EQ(last["rejected"], 2);
  EXPECT_EQ(last["send_errors"], 0);
  EXPECT_EQ(last["missing"], 0);
  const auto counters = bridge.counter_line();
  ASSERT_TRUE(counters.has_value()) << bridge.process().stderr_text();
  EXPECT_EQ(counters->sent, kPackets);
  EXPECT_EQ(counters->rejected, 2u);
  EXPECT_EQ(counters->send_errors, 0u);
}

// With input B the redundancy block carries both legs' counters.
TEST(StatsLines, RedundancyBlockWithInputB) {
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(
      "l24 $RX 96 2 l24 $TX 97 1,2 --input-b-address 127.0.0.1 --input-b-port $RXB"
      " --json-status"));
  InputStream in;
  in.sample = noise_sample;
  Pacer pace(bridge);
  for (uint64_t i = 0; i < 10; ++i) {
    pace.slot(i);
    ASSERT_TRUE(bridge.send_a(in.datagram(i)));
    ASSERT_TRUE(bridge.send_b(in.datagram(i)));
  }
  ASSERT_TRUE(bridge.wait_for_outputs(10));
  // The A copies make the output; a B copy can still be on its way through
  // a busy machine's loopback when the last output has come, and a stop
  // ends the run without reading what is left.
  ASSERT_TRUE(bridge.wait_for_received(20));
  ASSERT_EQ(bridge.stop(), 0);
  const auto s = bridge.final_stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(keys_of(*s), kStatsKeys);
  const std::vector<std::string> leg_keys = {"packets", "accepted", "duplicates",
                                             "invalid", "late",     "active"};
  EXPECT_EQ(keys_of((*s)["rx_a"]), leg_keys);
  EXPECT_EQ(keys_of((*s)["rx_b"]), leg_keys);
  EXPECT_EQ((*s)["rx_a"]["packets"], 10);
  EXPECT_EQ((*s)["rx_b"]["packets"], 10);
  EXPECT_EQ((*s)["rx_a"]["active"], true);
  EXPECT_EQ((*s)["rx_b"]["active"], true);
  EXPECT_EQ((*s)["both_inputs_down"], false);
  EXPECT_TRUE((*s)["tx_b"].is_null());
}

// Without "--json-status" stdout stays empty; stderr holds "ready" and the
// counter line, nothing else.
TEST(StatsLines, NoStatusLinesWithoutJsonStatus) {
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start("l16 $RX 96 1 l24 $TX 97 1"));
  InputStream in;
  in.format = Format::l16;
  in.channels = 1;
  in.sample = noise_sample;
  Pacer pace(bridge);
  for (uint64_t i = 0; i < 5; ++i) {
    pace.slot(i);
    ASSERT_TRUE(bridge.send_a(in.datagram(i)));
  }
  ASSERT_TRUE(bridge.wait_for_outputs(5));
  ASSERT_EQ(bridge.stop(), 0);
  EXPECT_TRUE(bridge.lines().empty());
  EXPECT_EQ(bridge.process().stdout_text(), "");
  EXPECT_EQ(bridge.process().stderr_text(), "ready\nsent=5 rejected=0 send_errors=0\n");
}

enum class StopBy { kByte, kEndOfInput, kSigterm, kSigint };

struct StopCase {
  const char* name;
  StopBy how;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStops[] = {
    {"ByteOnStdin", StopBy::kByte},
    {"EndOfStdin", StopBy::kEndOfInput},
    {"Sigterm", StopBy::kSigterm},
    {"Sigint", StopBy::kSigint},
};

class StopPath : public ::testing::TestWithParam<StopCase> {};

// Every stop request ends the run with status 0, the final stats line last
// on stdout and the counter line last on stderr.
TEST_P(StopPath, ExitsZeroWithFinalLines) {
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start("l24 $RX 96 2 l24 $TX 97 2,1 --json-status"));
  InputStream in;
  in.sample = noise_sample;
  Pacer pace(bridge);
  for (uint64_t i = 0; i < 12; ++i) {
    pace.slot(i);
    ASSERT_TRUE(bridge.send_a(in.datagram(i)));
  }
  ASSERT_TRUE(bridge.wait_for_outputs(12));
  switch (GetParam().how) {
    case StopBy::kByte: ASSERT_TRUE(bridge.process().write_stdin("q")); break;
    case StopBy::kEndOfInput: bridge.process().close_stdin(); break;
    case StopBy::kSigterm: ASSERT_TRUE(bridge.process().signal(SIGTERM)); break;
    case StopBy::kSigint: ASSERT_TRUE(bridge.process().signal(SIGINT)); break;
  }
  EXPECT_EQ(bridge.finish(), 0);
  const auto s = bridge.final_stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["sent"], 12);
  EXPECT_EQ(std::count_if(bridge.lines().begin(), bridge.lines().end(),
                          [](const StatusLine& l) { return l.json["final"] == true; }),
            1);
  const auto counters = bridge.counter_line();
  ASSERT_TRUE(counters.has_value()) << bridge.process().stderr_text();
  EXPECT_EQ(counters->sent, 12u);
  EXPECT_EQ(counters->rejected, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bridge, StopPath, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::bridgetest
