// The four route kinds with a channel map, bit for bit, and the two
// sample-rate conversions, through the real engine on loopback. Expected
// payloads come from the test's own model: an AM824 or L24 sample crosses
// unchanged, L16 keeps the top 16 bits, a 16-bit sample widened to 24 bits
// gets a zero low byte; AM824 output is read back label by label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/bridge_harness.h"

namespace quillon::bridgetest {
namespace {

std::string map_text(const std::vector<uint32_t>& map) {
  std::string s;
  for (uint32_t m : map) {
    if (!s.empty()) s.push_back(',');
    s.append(std::to_string(m));
  }
  return s;
}

// The samples of one output packet, as the test's model says they must be.
std::vector<int32_t> mapped(const std::vector<int32_t>& in, uint32_t in_channels,
                            const std::vector<uint32_t>& map, Format tx) {
  std::vector<int32_t> out;
  for (size_t f = 0; f < in.size() / in_channels; ++f) {
    for (uint32_t m : map) out.push_back(quantize(in[f * in_channels + (m - 1)], tx));
  }
  return out;
}

// Reads one engine payload back; AM824 with its labels checked against the
// block position of its first frame.
std::optional<std::vector<int32_t>> read_output(const std::vector<uint8_t>& payload, Format tx,
                                                uint32_t channels, uint64_t position,
                                                std::string& fault) {
  if (tx == Format::am824) return read_am824(payload, channels, position, fault);
  return read_pcm(payload, tx);
}

// ---------------------------------------------------------------------------
// Route kinds

struct RouteCase {
  const char* name;
  Format rx;
  uint32_t rx_channels;
  Format tx;
  std::vector<uint32_t> map;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

const RouteCase kRoutes[] = {
    {"Am824ToL24", Format::am824, 4, Format::l24, {3, 1, 4}},
    {"Am824ToL16", Format::am824, 2, Format::l16, {2, 1, 2}},
    {"L24ToAm824", Format::l24, 3, Format::am824, {3, 1}},
    {"L16ToAm824", Format::l16, 8, Format::am824, {8, 1, 5, 2, 7, 3}},
    {"L24ToL16", Format::l24, 5, Format::l16, {5, 2, 2}},
    {"L16ToL24", Format::l16, 1, Format::l24, {1, 1}},
    {"L24ToL24", Format::l24, 8, Format::l24, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"Am824ToAm824", Format::am824, 6, Format::am824, {6, 5, 4, 3}},
};

class RouteKinds : public ::testing::TestWithParam<RouteCase> {};

// Every packet comes out mapped and converted bit for bit, with the input's
// sequence number and timestamp (across their wrap), the ready line's SSRC,
// and the marker on the first packet only; nothing is refused or lost.
TEST_P(RouteKinds, MapsEveryPacketBitForBit) {
  const RouteCase& c = GetParam();
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(std::string(format_word(c.rx)) + " $RX 96 " +
                           std::to_string(c.rx_channels) + " " + format_word(c.tx) + " $TX 97 " +
                           map_text(c.map) + " --json-status"));
  InputStream in;
  in.format = c.rx;
  in.channels = c.rx_channels;
  in.seq0 = 65530;
  in.ts0 = 0xFFFFFF40u;  // the timestamp wraps after four packets
  in.sample = noise_sample;

  constexpr uint64_t kPackets = 24;
  Pacer pace(bridge);
  for (uint64_t i = 0; i < kPackets; ++i) {
    pace.slot(i);
    ASSERT_TRUE(bridge.send_a(in.datagram(i)));
  }
  EXPECT_TRUE(bridge.wait_for_outputs(kPackets)) << bridge.out_a().size() << " arrived";
  bridge.settle(Millis(50));
  ASSERT_EQ(bridge.stop(), 0);

  const auto& out = bridge.out_a();
  ASSERT_EQ(out.size(), kPackets);
  const uint32_t ssrc = bridge.ready()["output_ssrc"].get<uint32_t>();
  const uint32_t out_channels = static_cast<uint32_t>(c.map.size());
  for (uint64_t k = 0; k < kPackets; ++k) {
    SCOPED_TRACE("output packet " + std::to_string(k));
    const RtpPacket& p = out[k].rtp;
    EXPECT_EQ(p.payload_type, 97);
    EXPECT_EQ(p.marker, k == 0);
    EXPECT_EQ(p.sequence, in.seq(k));
    EXPECT_EQ(p.timestamp, in.ts(k));
    EXPECT_EQ(p.ssrc, ssrc);
    EXPECT_EQ(out[k].bytes.size(), 12u + 48u * out_channels * sample_bytes(c.tx));
    std::string fault;
    const auto got = read_output(p.payload, c.tx, out_channels, k * 48, fault);
    ASSERT_TRUE(got.has_value()) << fault;
    EXPECT_EQ(*got, mapped(in.samples(k), c.rx_channels, c.map, c.tx));
  }

  const auto stats = bridge.final_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["received"], kPackets);
  EXPECT_EQ((*stats)["valid_input"], kPackets);
  EXPECT_EQ((*stats)["sent"], kPackets);
  EXPECT_EQ((*stats)["rejected"], 0);
  EXPECT_EQ((*stats)["unqualified"], 0);
  EXPECT_EQ((*stats)["missing"], 0);
  EXPECT_EQ((*stats)["source_resets"], 0);
}

INSTANTIATE_TEST_SUITE_P(Bridge, RouteKinds, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// The test's AM824 writer and reader agree with the block the engine is
// specified to write: byte 23 is the CRCC 0xFE, and a silent first frame
// reads 0x3C / 0x0C (C = 1, P = 1).
TEST(Am824Model, ProfessionalBlockAndFirstLabels) {
  EXPECT_EQ(professional_block()[23], 0xFE);
  const auto payload = am824_payload(std::vector<int32_t>(2 * 48, 0), 2, 48, 0);
  EXPECT_EQ(payload[0], 0x3C);
  EXPECT_EQ(payload[4], 0x0C);
  EXPECT_EQ(payload[8], 0x10);  // frame 1: block bit 1 is 0
  std::string fault;
  EXPECT_TRUE(read_am824(payload, 2, 0, fault).has_value()) << fault;
  EXPECT_FALSE(read_am824(payload, 2, 1, fault).has_value());  // wrong block position
}

// ---------------------------------------------------------------------------
// Sample-rate conversion

struct Tone {
  double hz;
  double amplitude;
};

struct Analysis {
  double hz = 0;
  double amplitude = 0;
};

// Frequency from upward zero crossings (linear interpolation between
// samples), amplitude from the RMS over the whole cycles between them.
Analysis analyse(const std::vector<double>& x, double rate) {
  std::vector<double> ups;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) ups.push_back(double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]));
  }
  Analysis a;
  if (ups.size() < 3) return a;
  a.hz = double(ups.size() - 1) * rate / (ups.back() - ups.front());
  double sum = 0;
  size_t n = 0;
  for (size_t i = size_t(std::ceil(ups.front())); i <= size_t(ups.back()); ++i, ++n) {
    sum += x[i] * x[i];
  }
  a.amplitude = std::sqrt(2.0 * sum / double(n));
  return a;
}

struct RateCase {
  const char* name;
  const char* args;
  Format rx;
  uint32_t in_frames;
  double in_rate;
  Format tx;
  uint32_t out_frames;
  double out_rate;
  std::vector<Tone> tones;          // per input channel
  std::vector<uint32_t> map;        // "2,1" in args
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

const RateCase kRates[] = {
    {"Am824To96kL24", "am824 $RX 96 2 l24 $TX 97 2,1 --pcm-rate 96000 --json-status",
     Format::am824, 48, 48000, Format::l24, 96, 96000, {{1000, 0.5}, {3000, 0.25}}, {2, 1}},
    {"L24At96kToL16At48k",
     "l24 $RX 96 2 l16 $TX 97 2,1 --pcm-rate 96000 --pcm-output-rate 48000 --json-status",
     Format::l24, 96, 96000, Format::l16, 48, 48000, {{1000, 0.5}, {5000, 0.25}}, {2, 1}},
};

class RateConversion : public ::testing::TestWithParam<RateCase> {};

// Through the resampler each tone keeps its frequency and level; every
// packet has the output size, and each output stream counts sequence + 1 and
// timestamp + output frames from the input packet it started on.
TEST_P(RateConversion, KeepsToneAndPacketCadence) {
  const RateCase& c = GetParam();
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(c.args));
  InputStream in;
  in.format = c.rx;
  in.channels = 2;
  in.frames = c.in_frames;
  in.seq0 = 40000;
  in.ts0 = 123456;
  in.sample = [&c](uint64_t n, uint32_t ch) {
    return sine_sample(c.tones[ch].hz, c.tones[ch].amplitude, c.in_rate, n);
  };

  // A sender at the true rate, on absolute times of the clock the engine
  // paces by. It asks for a real-time priority, so that a busy machine
  // delays the engine rather than the input it is judged against; how late
  // its slots still came is kept.
  constexpr uint64_t kPackets = 600;
  std::chrono::nanoseconds sender_late{0};
  {
    test::RealtimeScope realtime;
    Pacer pace(bridge);
    for (uint64_t i = 0; i < kPackets; ++i) {
      pace.slot(i);
      ASSERT_TRUE(bridge.send_a(in.datagram(i)));
    }
    sender_late = pace.worst_late();
  }
  ASSERT_TRUE(bridge.wait_for_received(kPackets));
  bridge.settle(Millis(100));
  ASSERT_EQ(bridge.stop(), 0);

  const auto& out = bridge.out_a();
  const auto stats = bridge.final_stats();
  ASSERT_TRUE(stats.has_value());
  SCOPED_TRACE("final line: " + bridge.lines().back().text);
  ASSERT_LE(out.size(), kPackets);
  ASSERT_FALSE(out.empty());
  // Every input packet was decoded, or dropped under pressure, or waited for
  // the AM824 decoder to qualify again after a restart; the packet that meets
  // the pressure mark was decoded before the feed dropped it, so it counts
  // twice.
  EXPECT_EQ((*stats)["valid_input"].get<uint64_t>() +
                (*stats)["src_pressure_dropped"].get<uint64_t>() +
                (*stats)["unqualified"].get<uint64_t>(),
            kPackets + (*stats)["src_pressure_events"].get<uint64_t>());
  EXPECT_EQ((*stats)["sent"], out.size());
  EXPECT_EQ((*stats)["rejected"], 0);
  EXPECT_EQ((*stats)["src_faults"], 0);

  // The output streams: a restart (new SSRC, marker) splits them. The
  // output starts 8 ms deep and the resampler's ring reaches its pressure
  // mark at 1537 frames; input that stalls longer than the output's depth
  // (and then comes in a burst), or a loop pass held up by the difference,
  // leaves the pacing no choice but a restart, and every restart must be
  // counted. The engine's own stalls show as gaps in its output (the test
  // reading late only widens them). Where the two together stayed below half
  // the difference (the other half for what neither shows: the kernel's
  // delivery of each datagram), nothing of the kind may happen: one stream,
  // no pressure.
  std::vector<std::pair<size_t, size_t>> streams;  // first packet, count
  std::chrono::nanoseconds engine_stall{0};
  for (size_t k = 0; k < out.size(); ++k) {
    if (k == 0 || out[k].rtp.ssrc != out[k - 1].rtp.ssrc) streams.push_back({k, 0});
    ++streams.back().second;
    if (k > 0) engine_stall = std::max(engine_stall, out[k].at - out[k - 1].at - Millis(1));
  }
  const auto headroom = std::chrono::duration<double, std::milli>(1537'000.0 / c.out_rate - 8.0);
  const bool punctual = sender_late + engine_stall < headroom / 2;
  const std::string machine = "sender late up to " + std::to_string(sender_late.count() / 1000) +
                              " us, output stalled up to " +
                              std::to_string(engine_stall.count() / 1000) + " us";
  SCOPED_TRACE(machine);
  if (punctual) {
    EXPECT_EQ((*stats)["src_pressure_events"], 0);
    EXPECT_EQ(streams.size(), 1u);
  }
  // A recovery near the end may restart a stream that sends nothing more.
  EXPECT_EQ((*stats)["source_resets"], (*stats)["src_pressure_events"]);
  EXPECT_GE((*stats)["source_resets"].get<uint64_t>(), streams.size() - 1);
  EXPECT_LE((*stats)["source_resets"].get<uint64_t>(), streams.size());
  EXPECT_EQ(out[0].rtp.ssrc, bridge.ready()["output_ssrc"].get<uint32_t>());
  EXPECT_EQ(out[0].rtp.sequence, in.seq0);
  EXPECT_EQ(out[0].rtp.timestamp, in.ts0);
  // Without a restart the output follows the input packet for packet, apart
  // from what is still in the pipeline at the end. (A recovery at the very
  // end leaves one stream but drops what the ring held.)
  if ((*stats)["src_pressure_events"] == 0) {
    EXPECT_EQ(streams.size(), 1u);
    EXPECT_GE(out.size(), kPackets - 10);
  }

  const size_t payload = size_t{c.out_frames} * 2 * sample_bytes(c.tx);
  for (const auto& [first, count] : streams) {
    // Each stream starts on an input packet's sequence number and timestamp
    // and counts + 1 and + output frames from there.
    const uint64_t origin = static_cast<uint16_t>(out[first].rtp.sequence - in.seq0);
    EXPECT_EQ(out[first].rtp.timestamp, in.ts(origin));
    for (size_t k = first; k < first + count; ++k) {
      SCOPED_TRACE("output packet " + std::to_string(k));
      const RtpPacket& p = out[k].rtp;
      ASSERT_EQ(p.payload.size(), payload);
      ASSERT_EQ(p.sequence, static_cast<uint16_t>(out[first].rtp.sequence + (k - first)));
      ASSERT_EQ(p.timestamp,
                static_cast<uint32_t>(out[first].rtp.timestamp + (k - first) * c.out_frames));
      EXPECT_EQ(p.marker, k == first);
    }
  }

  // Tone and cadence over the longest stream, without the filter's start-up
  // and the last packets.
  const auto longest = *std::max_element(
      streams.begin(), streams.end(), [](auto& a, auto& b) { return a.second < b.second; });
  if (!punctual && longest.second < 40u) {
    GTEST_SKIP() << "no stream of 40 packets to judge the tone by (" << streams.size()
                 << " output streams) where the machine held up the input or the engine ("
                 << machine << ")";
  }
  ASSERT_GE(longest.second, 40u) << streams.size() << " output streams";
  std::vector<double> channel[2];
  for (size_t k = longest.first; k < longest.first + longest.second; ++k) {
    const auto samples = read_pcm(out[k].rtp.payload, c.tx);
    for (size_t i = 0; i < samples.size(); ++i) channel[i % 2].push_back(samples[i] / 8388608.0);
  }
  const size_t skip = size_t(0.005 * c.out_rate);
  for (uint32_t ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("output channel " + std::to_string(ch + 1));
    const Tone& tone = c.tones[c.map[ch] - 1];
    const std::vector<double> middle(channel[ch].begin() + skip, channel[ch].end() - skip);
    const Analysis a = analyse(middle, c.out_rate);
    EXPECT_NEAR(a.hz, tone.hz, tone.hz * 0.002);
    EXPECT_NEAR(a.amplitude, tone.amplitude, tone.amplitude * 0.03);
  }
  // The pacing never sends closer than 0.75 ms: over many packets the mean
  // spacing at the receiver cannot be below that. (How much later a busy
  // machine lets them leave is no property of the engine.)
  const size_t first = longest.first + 5, last = longest.first + longest.second - 5;
  const double span_ms =
      std::chrono::duration<double, std::milli>(out[last].at - out[first].at).count();
  EXPECT_GT(span_ms / double(last - first), 0.7);
}

INSTANTIATE_TEST_SUITE_P(Bridge, RateConversion, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::bridgetest
