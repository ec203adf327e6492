// In-process cost of the bridge's packet path, per input packet, for each
// route kind: the real setup (sockets, plan, codecs, merge, resampler), then
// datagrams handed straight to bridge_on_datagram with a packet clock that
// advances 1 ms per packet, and the output sent over loopback to a sink that
// a second thread drains. One iteration is one input packet; with input B it
// is one packet arriving on both legs (two datagrams). The resampled routes
// also run the pacer's send step each packet, as the loop's pass would.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "support/loopback.h"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr uint64_t kStep = 1'000'000;  // 1 ms of audio per packet


// --- input streams ---

// AES3 professional channel status (48 kHz, no emphasis, 24-bit words) with
// its CRCC in byte 23: CRC-8 x^8+x^4+x^3+x^2+1, preset ones, LSB first.
std::vector<uint8_t> channel_status() {
  std::vector<uint8_t> b(24, 0);
  b[0] = 0xA5, b[1] = 0x08, b[2] = 0x2C, b[22] = 0xE0;
  uint8_t crc = 0xFF;
  for (int i = 0; i < 23; ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xB8) : crc >> 1;
  }
  b[23] = crc;
  return b;
}

// Payload of one packet whose first frame sits at channel-status position
// `position`: labels with preamble, C and even parity, then the sample.
std::vector<uint8_t> am824_payload(uint32_t channels, uint32_t position, uint32_t seed) {
  static const std::vector<uint8_t> cs = channel_status();
  std::vector<uint8_t> out;
  for (uint32_t f = 0; f < 48; ++f) {
    const uint32_t pos = (position + f) % 192;
    const bool c = ((cs[pos / 8] >> (pos % 8)) & 1) != 0;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const uint32_t s = (seed * 2654435761u + f * 40503u + ch * 977u) & 0x3FFFFF;
      uint8_t label = ch % 2 == 0 ? (pos == 0 ? 0x30 : 0x10) : 0x00;
      if (c) label |= 0x04;
      if ((__builtin_popcount(s) + (c ? 1 : 0)) % 2 != 0) label |= 0x08;
      out.insert(out.end(), {label, static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
                             static_cast<uint8_t>(s)});
    }
  }
  return out;
}

// A cycle of 4 input datagrams (one 192-frame channel-status block for
// AM824); iteration i sends datagram i mod 4 with sequence and timestamp set.
struct Feed {
  std::vector<std::vector<uint8_t>> packets;
  uint32_t frames = 48;
  uint16_t seq = 100;
  uint32_t ts = 1000;

  Feed(WireFormat format, uint32_t channels, uint32_t frames_per_packet) : frames(frames_per_packet) {
    for (uint32_t k = 0; k < 4; ++k) {
      std::vector<uint8_t> d = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x0B, 0xEE, 0xF0, 0x01};
      std::vector<uint8_t> payload;
      if (format == WireFormat::am824) {
        payload = am824_payload(channels, k * 48, k);
      } else {
        const uint32_t width = format == WireFormat::l16 ? 2 : 3;
        payload.resize(size_t{frames} * channels * width);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + k);
      }
      d.insert(d.end(), payload.begin(), payload.end());
      packets.push_back(std::move(d));
    }
  }
  // The next datagram, stamped.
  std::vector<uint8_t>& next(uint64_t i) {
    auto& d = packets[i % 4];
    const uint16_t s = static_cast<uint16_t>(seq + i);
    const uint32_t t = static_cast<uint32_t>(ts + i * frames);
    d[2] = static_cast<uint8_t>(s >> 8), d[3] = static_cast<uint8_t>(s);
    d[4] = static_cast<uint8_t>(t >> 24), d[5] = static_cast<uint8_t>(t >> 16);
    d[6] = static_cast<uint8_t>(t >> 8), d[7] = static_cast<uint8_t>(t);
    return d;
  }
};

struct Route {
  WireFormat rx;
  uint32_t rx_channels;
  WireFormat tx;
  std::vector<uint32_t> map;
  uint32_t pcm_rate = 48000;
  uint32_t pcm_output_rate = 0;
  bool input_b = false;
};

void run_route(benchmark::State& state, const Route& route) {
  Sink sink;
  if (!sink.ok()) {
    state.SkipWithError("no loopback sink");
    return;
  }
  BridgeConfig c;
  c.rx_format = route.rx;
  c.tx_format = route.tx;
  c.input_port = free_port();
  c.output_port = sink.port();
  c.pcm_rate = route.pcm_rate;
  c.pcm_output_rate = route.pcm_output_rate;
  c.rx_pt = 96;
  c.tx_pt = 97;
  c.rx_channels = route.rx_channels;
  c.map_count = static_cast<uint32_t>(route.map.size());
  for (size_t i = 0; i < route.map.size(); ++i) c.map[i] = route.map[i];
  if (route.input_b) {
    c.input_b = c.input_a;
    c.input_b_port = free_port();
  }

  auto run = std::make_unique<BridgeRun>();
  int setup = 0;
  {
    QuietStderr quiet;
    setup = bridge_setup(*run, c);
  }
  if (setup != 0) {
    state.SkipWithError("bridge_setup failed");
    return;
  }
  Feed feed(route.rx, route.rx_channels, input_frames(c));
  const bool resampled = run->resampler != nullptr;
  uint64_t now = monotonic_ns();
  uint64_t i = 0;
  for (auto _ : state) {
    auto& d = feed.next(i++);
    now += kStep;
    bridge_on_datagram(*run, 0, d.data(), d.size(), 1, now);
    if (route.input_b) bridge_on_datagram(*run, 1, d.data(), d.size(), 1, now + 100'000);
    if (resampled) {
      pacer_send(run->pacer, run->pacer_ctx, now);
      pacer_recover(run->pacer, run->pacer_ctx);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));

  // The figures mean something only when every packet went the whole way.
  const BridgeStats& s = run->out.stats;
  state.counters["sent_per_packet"] =
      static_cast<double>(s.sent) / static_cast<double>(state.iterations());
  const bool clean = s.rejected == 0 && s.unqualified == 0 && s.src_faults == 0 &&
                     s.src_pressure_events == 0 && s.send_errors == 0 &&
                     s.valid_input == static_cast<uint64_t>(state.iterations());
  const std::string summary = "sent " + std::to_string(s.sent) + " rejected " +
                              std::to_string(s.rejected) + " unqualified " +
                              std::to_string(s.unqualified) + " pressure " +
                              std::to_string(s.src_pressure_events);
  {
    QuietStderr quiet;
    bridge_finish(*run);
  }
  if (!clean) state.SkipWithError(("packet path not clean: " + summary).c_str());
}

void L24ToL24Map(benchmark::State& state) {
  run_route(state, {WireFormat::l24, 8, WireFormat::l24, {8, 7, 6, 5, 4, 3, 2, 1}});
}
void L24ToAm824(benchmark::State& state) {
  run_route(state, {WireFormat::l24, 2, WireFormat::am824, {2, 1}});
}
void Am824ToL24(benchmark::State& state) {
  run_route(state, {WireFormat::am824, 2, WireFormat::l24, {2, 1}});
}
void Am824ToAm824(benchmark::State& state) {
  run_route(state, {WireFormat::am824, 6, WireFormat::am824, {6, 5, 4, 3, 2, 1}});
}
void L24ToL24MergeBothLegs(benchmark::State& state) {
  Route r{WireFormat::l24, 2, WireFormat::l24, {1, 2}};
  r.input_b = true;
  run_route(state, r);
}
void Am824ToL24At96k(benchmark::State& state) {
  Route r{WireFormat::am824, 2, WireFormat::l24, {1, 2}};
  r.pcm_rate = 96000;
  run_route(state, r);
}
void L24At96kToL16At48k(benchmark::State& state) {
  Route r{WireFormat::l24, 2, WireFormat::l16, {1, 2}};
  r.pcm_rate = 96000;
  r.pcm_output_rate = 48000;
  run_route(state, r);
}

// The floor under every route: one sendto of a 300-byte datagram to the
// same kind of drained loopback sink.
void SendOnlyFloor(benchmark::State& state) {
  Sink sink;
  uint16_t unused = 0;
  const int fd = bind_loopback(unused);
  if (!sink.ok() || fd < 0) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sink.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t packet[300] = {0x80, 97};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  close(fd);
}

BENCHMARK(SendOnlyFloor);
BENCHMARK(L24ToL24Map);
BENCHMARK(L24ToAm824);
BENCHMARK(Am824ToL24);
BENCHMARK(Am824ToAm824);
BENCHMARK(L24ToL24MergeBothLegs);
BENCHMARK(Am824ToL24At96k);
BENCHMARK(L24At96kToL16At48k);

}  // namespace
