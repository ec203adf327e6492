// The repack modes end to end: the real QuillonMedia on loopback, fed by
// test senders and caught by test receivers. Expected samples are built
// from each packet's own (input, channel, frame) pattern, not from the
// engine's output.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net.h"
#include "net/receive_stamps.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kReady[] = R"({"event":"ready","repack_ready":true})";
constexpr uint32_t kTs0 = 0xFFFFFF40u;  // the first slots cross the timestamp wrap

// One sample: L24 = {input + 1, channel + 1, frame}, L16 = {input + 1, channel + 1}.
// Every value is positive and names where it came from.
std::vector<uint8_t> sample_of(int input, int channel, int frame, int bps) {
  if (bps == 3) return {uint8_t(input + 1), uint8_t(channel + 1), uint8_t(frame)};
  return {uint8_t(input + 1), uint8_t(channel + 1)};
}

std::vector<uint8_t> pcm(int input, int channels, int frames, int bps) {
  std::vector<uint8_t> p;
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      auto s = sample_of(input, c, f, bps);
      p.insert(p.end(), s.begin(), s.end());
    }
  return p;
}

// Output channels as (input, channel) pairs, from one-based MAP entries
// over inputs of `channels` channels each.
std::vector<std::pair<int, int>> channels_of(const std::vector<int>& map, int channels) {
  std::vector<std::pair<int, int>> out;
  for (int m : map) out.push_back({(m - 1) / channels, (m - 1) % channels});
  return out;
}

// The mapped copy of the pattern when only the inputs in `present` delivered
// their packet: an absent input's channels are zero.
std::vector<uint8_t> mapped(const std::vector<std::pair<int, int>>& chans, int frames, int bps,
                            uint32_t present) {
  std::vector<uint8_t> p;
  for (int f = 0; f < frames; ++f)
    for (auto [i, c] : chans) {
      auto s = (present >> i) & 1 ? sample_of(i, c, f, bps) : std::vector<uint8_t>(bps, 0);
      p.insert(p.end(), s.begin(), s.end());
    }
  return p;
}

// Which inputs a mapped payload carries: the mask under which it is exactly
// the mapped copy, or -1 when it is none of them. A slot may lack an input
// whose packet came after its release, which a loaded machine can cause.
int presence(const std::vector<uint8_t>& payload, const std::vector<std::pair<int, int>>& chans,
             int inputs, int frames, int bps) {
  for (uint32_t mask = (1u << inputs) - 1;; --mask) {
    if (payload == mapped(chans, frames, bps, mask)) return int(mask);
    if (mask == 0) return -1;
  }
}

// The system stamps arrivals machine-wide a moment after a socket first asks
// for stamps, and stops a moment after the last such socket closes; in
// between a datagram is stamped when it is read, and the engine could judge
// datagrams of one wake-up out of their order. Tests wait until a socket of
// their own gets arrival stamps while the engine runs.
void expect_arrival_stamps() {
  UdpSocket probe, peer;
  ASSERT_TRUE(probe.ok() && peer.ok());
  ASSERT_EQ(enable_receive_stamps(probe.fd()), 0);
  ASSERT_TRUE(wait_for_arrival_stamps(probe.fd(), probe.port(), peer));
}

// How many anchorings lie between two output SSRCs of one run: the SSRC
// moves by -0x61C88647 per anchoring, and the step is odd, so its inverse
// modulo 2^32 (Newton's iteration) counts them.
uint32_t anchorings_between(uint32_t earlier_ssrc, uint32_t later_ssrc) {
  uint32_t inverse = 0x61C88647u;
  for (int i = 0; i < 5; ++i) inverse *= 2u - 0x61C88647u * inverse;
  return (earlier_ssrc - later_ssrc) * inverse;
}

// Waits until the process is held stopped (state T), bounded by ~5 s.
bool wait_stopped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'T')
      return true;
    std::this_thread::sleep_for(Millis(10));
  }
  return false;
}

struct Received {
  RtpPacket packet;
  Clock::time_point at;
};

class RepackE2E : public ::testing::Test {
 protected:
  std::unique_ptr<EngineProcess> engine;
  UdpSocket sender;
  std::vector<std::unique_ptr<UdpSocket>> outs;
  std::vector<uint16_t> in_ports;
  std::vector<json> stats;         // every stats line read so far
  std::vector<std::string> lines;  // ... and its text
  // A run needs the machine's attention for some tens of ms at a time; a
  // longer stall makes every slot of a short run leave late (by design
  // dropped or sent without the late inputs). Such a run is repeated.
  static constexpr int kRuns = 3;

  void add_outputs(int n) {
    for (int i = 0; i < n; ++i) {
      outs.push_back(std::make_unique<UdpSocket>(0));
      ASSERT_TRUE(outs.back()->ok());
    }
  }

  std::string out(int i, int pt) const {
    return "127.0.0.1:" + std::to_string(outs[i]->port()) + ":" + std::to_string(pt);
  }
  std::string in(int i, int pt = 96) const {
    return "127.0.0.1:" + std::to_string(in_ports[i]) + ":" + std::to_string(pt);
  }

  // Starts the engine with the arguments `make` builds once `in_ports` holds
  // `ports` free ports; a port taken meanwhile by a parallel test is retried.
  // A test may start again (a fresh engine and fresh records) when a run was
  // disturbed by a stalled machine.
  void start(int ports, const std::function<std::vector<std::string>()>& make) {
    engine.reset();
    stats.clear();
    lines.clear();
    heard.clear();
    for (auto& o : outs) o->drain();
    for (int attempt = 0; attempt < 5; ++attempt) {
      {
        std::vector<std::unique_ptr<UdpSocket>> probes;
        in_ports.clear();
        for (int i = 0; i < ports; ++i) {
          probes.push_back(std::make_unique<UdpSocket>(0));
          in_ports.push_back(probes.back()->port());
        }
      }
      engine = std::make_unique<EngineProcess>();
      ASSERT_TRUE(engine->start(make()));
      auto first = engine->read_stdout_line(Millis(10000));
      if (first && *first == kReady) {
        expect_arrival_stamps();
        return;
      }
      const int rc = engine->wait_exit(Millis(5000));
      const bool port_taken =
          rc == 1 && engine->stderr_text().find("Bridge repack input") != std::string::npos;
      ASSERT_TRUE(port_taken) << "no ready line; exit " << rc
                              << "; stderr: " << engine->stderr_text();
    }
    FAIL() << "could not find free input ports";
  }

  void send(int input, const RtpPacket& p) {
    ASSERT_TRUE(sender.send_to(in_ports[input], p.build()));
  }

  static RtpPacket rtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                       std::vector<uint8_t> payload) {
    RtpPacket p;
    p.payload_type = pt;
    p.sequence = seq;
    p.timestamp = ts;
    p.ssrc = ssrc;
    p.payload = std::move(payload);
    return p;
  }

  std::optional<Received> receive(int output, Millis timeout = Millis(3000)) {
    auto d = outs[output]->recv(timeout);
    if (!d) return std::nullopt;
    auto p = RtpPacket::parse(*d);
    EXPECT_TRUE(p.has_value());
    if (!p) return std::nullopt;
    return Received{*p, Clock::now()};
  }

  // The next packet on `output` that carries a sample that is not zero
  // (empty slots are sent as silence).
  std::optional<Received> receive_audio(int output, Millis timeout = Millis(3000)) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto r =
          receive(output, std::chrono::duration_cast<Millis>(until - Clock::now()) + Millis(1));
      if (!r) return std::nullopt;
      for (uint8_t b : r->packet.payload)
        if (b != 0) return r;
    }
    return std::nullopt;
  }

  // Packets of `output` for the slots kTs0 + step x k, k < count, by k. Stops
  // at the last slot (or anything after it) or after `timeout`. A slot can
  // be missing: a release tick that runs a whole interval late drops it by
  // design, which a loaded test machine can cause.
  std::map<uint32_t, RtpPacket> collect(int output, uint32_t step, uint32_t count,
                                        Millis timeout = Millis(3000)) {
    std::map<uint32_t, RtpPacket> got;
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto r =
          receive(output, std::chrono::duration_cast<Millis>(until - Clock::now()) + Millis(1));
      if (!r) break;
      const uint32_t k = (r->packet.timestamp - kTs0) / step;
      if (k >= count) break;
      got[k] = r->packet;
      if (k == count - 1) break;
    }
    return got;
  }

  // Sends while the engine is held stopped, so that it finds every datagram
  // queued when it goes on and judges them in one pass, in the order they
  // arrived, whatever pace a loaded machine leaves this test process.
  void send_while_stopped(const std::function<void()>& sends) {
    ASSERT_EQ(kill(engine->pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(engine->pid()));
    sends();
    ASSERT_EQ(kill(engine->pid(), SIGCONT), 0);
  }

  // A leg is active for 2 s after its last datagram arrived. When the final
  // stats line was read less than 2 s after the first datagram was sent,
  // every leg that had a datagram accepted must still be active; later, a
  // stalled machine may have let it go quiet, so only the converse holds.
  static void expect_active(const json& leg, bool accepted_any, Clock::time_point sent_at,
                            Clock::time_point read_at) {
    if (read_at - sent_at < std::chrono::milliseconds(2000)) {
      EXPECT_EQ(leg["active"], accepted_any);
    } else if (!accepted_any) {
      EXPECT_EQ(leg["active"], false);
    }
  }

  // Reads status lines until one satisfies `want`; every stats line is kept.
  std::optional<json> read_stats(const std::function<bool(const json&)>& want, Millis timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto line = engine->read_stdout_line(
          std::chrono::duration_cast<Millis>(until - Clock::now()) + Millis(1));
      if (!line) return std::nullopt;
      json j = json::parse(*line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << *line;
      if (j.is_discarded() || j.value("event", "") != "stats") continue;
      stats.push_back(j);
      lines.push_back(*line);
      if (want(j)) return j;
    }
    return std::nullopt;
  }

  // Stops the engine through its standard input: final line, exit status 0.
  json stop() {
    engine->close_stdin();
    auto last = read_stats([](const json& j) { return j.value("final", false); }, Millis(10000));
    EXPECT_TRUE(last.has_value()) << engine->stderr_text();
    EXPECT_EQ(engine->wait_exit(Millis(10000)), 0) << engine->stderr_text();
    return last.value_or(json::object());
  }

  // Levels the test measured itself, per flat-map position, from the packets
  // it received: the 24-bit-scale magnitude of every sample.
  std::vector<uint32_t> heard;
  void hear(const RtpPacket& p, int first_channel, int channels, int bps) {
    if (heard.size() < size_t(first_channel + channels)) heard.resize(first_channel + channels);
    for (size_t at = 0; at + bps <= p.payload.size(); at += bps) {
      const uint32_t v = uint32_t(p.payload[at]) << 16 | uint32_t(p.payload[at + 1]) << 8 |
                         (bps == 3 ? p.payload[at + 2] : 0u);
      const uint32_t magnitude = v & 0x800000u ? 0x1000000u - v : v;
      uint32_t& h = heard[first_channel + (at / bps) % channels];
      h = std::max(h, magnitude);
    }
  }

  // Largest level per output channel over every stats line read.
  std::vector<uint32_t> peaks() const {
    std::vector<uint32_t> m;
    for (const json& j : stats) {
      if (j["output_peak"].is_null()) continue;
      const auto& a = j["output_peak"];
      if (m.size() < a.size()) m.resize(a.size());
      for (size_t k = 0; k < a.size(); ++k) m[k] = std::max<uint32_t>(m[k], a[k].get<uint32_t>());
    }
    return m;
  }
};

// Four stereo L24 inputs into one eight-channel stream: every output sample
// is the input sample its MAP entry names; the stats list each input.
TEST_F(RepackE2E, ClassicRepacksFourStereoInputsByMap) {
  add_outputs(1);
  const std::vector<int> map = {3, 4, 1, 2, 8, 7, 5, 6};
  const int slots = 20;
  const auto chans = channels_of(map, 2);
  std::map<uint32_t, RtpPacket> got;
  int complete = 0;
  Clock::time_point sent_at;
  for (int run = 0; run < kRuns && complete == 0; ++run) {
    start(4, [&] {
      return std::vector<std::string>{"--repack-pcm", "l24", in(0),      in(1),
                                      in(2),          in(3), out(0, 97), "3,4,1,2,8,7,5,6"};
    });
    sent_at = Clock::now();
    send_while_stopped([&] {
      for (int s = 0; s < slots; ++s)
        for (int i = 0; i < 4; ++i)
          send(i, rtp(96, uint16_t(1000 + s), kTs0 + 48 * s, 0x100 + i, pcm(i, 2, 48, 3)));
    });
    got = collect(0, 48, slots);
    // A machine that holds the engine up past a release drops that slot, by
    // design; held past all of them, it leaves nothing to judge: repeated.
    if (got.empty()) continue;
    const RtpPacket& first = got.begin()->second;
    for (const auto& [k, p] : got) {
      SCOPED_TRACE(k);
      EXPECT_EQ(p.payload_type, 97);
      EXPECT_FALSE(p.marker);
      EXPECT_EQ(p.ssrc, first.ssrc);
      EXPECT_EQ(p.sequence, uint16_t(first.sequence + k - got.begin()->first));
      const int mask = presence(p.payload, chans, 4, 48, 3);
      EXPECT_NE(mask, -1) << "not the MAP's channels";
      complete += mask == 0b1111;
      hear(p, 0, 8, 3);
    }
  }
  ASSERT_GE(complete, 1) << "no run of " << kRuns << " with a complete slot";
  const json last = stop();
  const Clock::time_point read_at = Clock::now();
  EXPECT_EQ(last["received"], 4 * slots);
  EXPECT_EQ(last["valid_input"].get<int>() + last["rejected"].get<int>(), 4 * slots);
  EXPECT_GE(last["sent"].get<uint64_t>(), got.size());
  EXPECT_EQ(last["input_count"], 4);
  EXPECT_EQ(last["output_stream_count"], 1);
  ASSERT_EQ(last["inputs"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const json& e = last["inputs"][i];
    EXPECT_EQ(e["accepted"].get<int>() + e["rejected"].get<int>(), slots);
    ASSERT_EQ(e["legs"].size(), 1u);
    EXPECT_EQ(e["legs"][0]["received"], slots);
    EXPECT_EQ(e["legs"][0]["rejected"], e["rejected"]);
    expect_active(e["legs"][0], e["accepted"] > 0, sent_at, read_at);
  }
  ASSERT_EQ(last["outputs"].size(), 1u);
  EXPECT_EQ(last["outputs"][0]["sent"], last["sent"]);
  EXPECT_EQ(last["send_errors"], 0);
  EXPECT_EQ(peaks(), heard);
}

// Nothing leaves before input 1 has anchored the window: other inputs'
// packets count as received only. Packets off the grid or with a foreign
// payload type count as rejected.
TEST_F(RepackE2E, OutputWaitsForInputOneAndRejectsBadPackets) {
  add_outputs(1);
  const auto chans = channels_of({1, 2, 3, 4}, 2);
  int complete = 0;
  for (int run = 0; run < kRuns && complete == 0; ++run) {
    start(2, [&] {
      return std::vector<std::string>{
          "--repack-pcm-matrix", "l16", "48", out(0, 97), "1,2,3,4", "2:" + in(0), "2:" + in(1)};
    });
    for (int s = 0; s < 3; ++s) send(1, rtp(96, uint16_t(s), kTs0 + 48 * s, 9, pcm(1, 2, 48, 2)));
    ASSERT_TRUE(read_stats([](const json& j) { return j["received"] == 3; }, Millis(5000)));
    EXPECT_EQ(stats.back()["valid_input"], 0);
    EXPECT_EQ(stats.back()["rejected"], 0);
    EXPECT_FALSE(outs[0]->recv(Millis(50)).has_value());

    send_while_stopped([&] {
      for (int s = 3; s < 23; ++s) {
        send(0, rtp(96, uint16_t(s), kTs0 + 48 * s, 8, pcm(0, 2, 48, 2)));
        send(1, rtp(96, uint16_t(s), kTs0 + 48 * s, 9, pcm(1, 2, 48, 2)));
      }
      send(1, rtp(97, 23, kTs0 + 48 * 23, 9, pcm(1, 2, 48, 2)));      // foreign payload type
      send(1, rtp(96, 24, kTs0 + 48 * 24 + 1, 9, pcm(1, 2, 48, 2)));  // off the grid
    });
    const auto got = collect(0, 48, 23);
    if (got.empty()) continue;  // every slot left late: repeated
    EXPECT_GE(got.begin()->first, 3u) << "released before input 1 anchored";
    for (const auto& [k, p] : got) {
      SCOPED_TRACE(k);
      const int mask = presence(p.payload, chans, 2, 48, 2);
      EXPECT_NE(mask, -1);
      complete += mask == 0b11;
    }
  }
  ASSERT_GE(complete, 1) << "no run of " << kRuns << " with a complete slot";
  const json last = stop();
  // Three packets came before the anchor: received, neither valid nor rejected.
  EXPECT_EQ(last["received"], 45);
  EXPECT_EQ(last["valid_input"].get<int>() + last["rejected"].get<int>(), 42);
  EXPECT_GE(last["inputs"][1]["rejected"].get<int>(), 2);
  EXPECT_EQ(last["inputs"][1]["accepted"].get<int>() + last["inputs"][1]["rejected"].get<int>(),
            22);
}

// Refusals print the repack usage text and exit 2; a LOCAL_IPV4 that is not
// an interface of this machine is named first, as the bridge form does.
TEST_F(RepackE2E, RefusedCommandLinesPrintUsage) {
  const std::string usage_head =
      "Usage: kestova-bridge --repack-pcm l16|l24 IN1 IN2 IN3 IN4 OUT MAP\n";
  const std::vector<std::vector<std::string>> refused = {
      {"--repack-pcm", "l24", "127.0.0.1:7001:96", "127.0.0.1:7002:96", "127.0.0.1:7003:96",
       "127.0.0.1:7004:96", "127.0.0.1:7000:97", "1,2,3,4,5,6,7"},
      {"--repack-pcm-matrix", "l24", "24", "127.0.0.1:7000:97", "1,2", "2:127.0.0.1:7001:96"},
      {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97;127.0.0.1:7005:97", "1;2",
       "2:127.0.0.1:7001:96", "--mix", "1@65536"},
      {"--repack-pcm-matrix"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.size());
    EngineProcess e;
    ASSERT_TRUE(e.start(args));
    EXPECT_EQ(e.wait_exit(Millis(10000)), 2);
    EXPECT_EQ(e.stderr_text().rfind(usage_head, 0), 0u) << e.stderr_text();
    EXPECT_NE(e.stderr_text().find("[--mix ROWS]\n"), std::string::npos);
    EXPECT_EQ(e.stdout_text(), "");
  }
  // The input's pair is read before its size is judged, so an input that is
  // also too large still has its interface named.
  for (const char* input : {"2:127.0.0.1:7001:96:203.0.113.77", "11:127.0.0.1:7001:96:203.0.113.77"}) {
    SCOPED_TRACE(input);
    EngineProcess e;
    ASSERT_TRUE(e.start({"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", input}));
    EXPECT_EQ(e.wait_exit(Millis(10000)), 2);
    EXPECT_EQ(e.stderr_text().rfind(
                  "Interface must identify one active IPv4 address: 203.0.113.77\n" + usage_head, 0),
              0u)
        << e.stderr_text();
  }
}

// Three streams from one slot: a passthrough of input 2 (its padded payload
// forwarded without the padding), a swapped copy of input 1 and a
// passthrough of input 1; SSRC S + i and sequence Q + 7919 i, one timestamp.
// A slot without input 2 sends its passthrough stream as zeros.
TEST_F(RepackE2E, PassthroughCopiesAndStreamOffsets) {
  add_outputs(3);
  const auto p0 = pcm(0, 2, 48, 2);
  const auto p1 = pcm(1, 2, 48, 2);
  const int slots = 20;  // input 2 is missing from every odd slot
  std::vector<uint8_t> swapped;
  for (int f = 0; f < 48; ++f) {
    auto b = sample_of(0, 1, f, 2), a = sample_of(0, 0, f, 2);
    swapped.insert(swapped.end(), b.begin(), b.end());
    swapped.insert(swapped.end(), a.begin(), a.end());
  }
  // A packet that came after its slot's release leaves zeros in its place.
  const std::vector<uint8_t> zeros(p1.size(), 0);
  bool saw_passthrough = false, saw_gap = false;
  for (int run = 0; run < kRuns && !(saw_passthrough && saw_gap); ++run) {
    start(2, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix",
                                      "l16",
                                      "48",
                                      out(0, 97) + ";" + out(1, 98) + ";" + out(2, 99),
                                      "3,4;2,1;1,2",
                                      "2:" + in(0),
                                      "2:" + in(1)};
    });
    send_while_stopped([&] {
      for (int k = 0; k < slots; ++k) {
        send(0, rtp(96, uint16_t(k), kTs0 + 48 * k, 5, p0));
        if (k % 2 == 1) continue;
        RtpPacket padded = rtp(96, uint16_t(k), kTs0 + 48 * k, 6, p1);
        padded.padding = 5;
        padded.csrcs = {0x11223344};
        send(1, padded);
      }
    });
    std::map<uint32_t, RtpPacket> got[3];
    for (int o = 0; o < 3; ++o) got[o] = collect(o, 48, slots);
    if (got[0].empty()) continue;  // every slot left late: repeated
    const RtpPacket& ref = got[0].begin()->second;
    const uint32_t k0 = got[0].begin()->first;
    for (int o = 0; o < 3; ++o)
      for (const auto& [k, p] : got[o]) {
        SCOPED_TRACE(o * 100 + k);
        EXPECT_EQ(p.payload_type, 97 + o);
        EXPECT_EQ(p.ssrc, ref.ssrc + uint32_t(o));
        EXPECT_EQ(p.sequence, uint16_t(ref.sequence + (k - k0) + 7919 * o));
        EXPECT_EQ(p.padding, 0);
        EXPECT_TRUE(p.csrcs.empty());
        hear(p, 2 * o, 2, 2);
        const std::vector<uint8_t>& want = o == 0 ? p1 : o == 1 ? swapped : p0;
        const bool zero = p.payload == zeros;
        EXPECT_TRUE(p.payload == want || zero);
        if (o == 0 && k % 2 == 1) {
          EXPECT_TRUE(zero);
          saw_gap = true;
        }
        if (o == 0 && !zero) saw_passthrough = true;
      }
  }
  EXPECT_TRUE(saw_passthrough);
  EXPECT_TRUE(saw_gap);
  const json last = stop();
  EXPECT_EQ(last["output_stream_count"], 3);
  EXPECT_EQ(last["outputs"].size(), 0u);  // listed only for a single stream
  EXPECT_GE(last["inputs"][1]["missing"].get<uint64_t>(), 1u);
  EXPECT_EQ(peaks(), heard);
}

// A single mixed stream: channel 1 = input 1 ch 1 + input 2 ch 1 (clamped),
// channel 2 = -0.5 x input 1 ch 2 (rounded half away from zero); an absent
// input mixes as silence. All ends are bound to the loopback interface.
TEST_F(RepackE2E, MixesWithQ16Gains) {
  add_outputs(1);
  auto constant = [](uint32_t ch1, uint32_t ch2) {
    std::vector<uint8_t> p;
    for (int f = 0; f < 48; ++f)
      for (uint32_t v : {ch1, ch2})
        p.insert(p.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    return p;
  };
  const int slots = 20;  // input 2 is missing from every odd slot
  // 4194304 + 5242880 = 9437184 clamps to 8388607; 3 x -0.5 = -1.5 -> -2.
  const auto both = constant(0x7FFFFF, 0xFFFFFE);
  const auto first_only = constant(0x400000, 0xFFFFFE);
  const auto second_only = constant(0x500000, 0);  // its packet came after the release
  const auto silence = constant(0, 0);
  bool saw_both = false;
  for (int run = 0; run < kRuns && !saw_both; ++run) {
    start(2, [&] {
      // Every end names the loopback interface: inputs are checked against it
      // and the output leaves through it (IP_PKTINFO).
      return std::vector<std::string>{
          "--repack-pcm-matrix",       "l24",   "48",
          out(0, 97) + ":127.0.0.1",   "1,2",   "2:" + in(0) + ":127.0.0.1",
          "2:" + in(1) + ":127.0.0.1", "--mix", "3@65536,1@65536;2@-32768"};
    });
    for (int k = 0; k < slots; ++k) {
      send(0, rtp(96, uint16_t(k), kTs0 + 48 * k, 1, constant(0x400000, 3)));  // 4194304 and 3
      if (k % 2 == 0) send(1, rtp(96, uint16_t(k), kTs0 + 48 * k, 2, constant(0x500000, 0x7FFFFF)));
    }
    const auto got = collect(0, 48, slots);
    // Every slot of a stalled run can have been released late and dropped.
    if (got.empty()) continue;
    for (const auto& [k, p] : got) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(p.payload == first_only || p.payload == silence ||
                  (k % 2 == 0 && (p.payload == both || p.payload == second_only)));
      saw_both = saw_both || p.payload == both;
      hear(p, 0, 2, 3);
    }
  }
  EXPECT_TRUE(saw_both);
  stop();
  EXPECT_EQ(peaks(), heard);
  EXPECT_EQ(heard, (std::vector<uint32_t>{8388607, 2}));
}

// An input with a B leg: an identical B copy is a duplicate, a B copy with
// other bytes is rejected on leg B; a packet held behind a lost one is
// released on time although both legs have gone quiet.
TEST_F(RepackE2E, BLegDuplicateMismatchAndHeldPacket) {
  add_outputs(1);
  const auto p = pcm(0, 2, 48, 3);
  auto other = p;
  other[5] ^= 0x40;
  start(2, [&] {
    return std::vector<std::string>{"--repack-pcm-matrix",     "l24", "48", out(0, 97), "1,2",
                                    "2:" + in(0) + "," + in(1)};
  });
  const Clock::time_point sent_at = Clock::now();
  // Each second copy meets its first within the merge's 20 ms.
  send_while_stopped([&] {
    send(0, rtp(96, 1, kTs0, 3, p));
    send(1, rtp(96, 1, kTs0, 3, p));  // duplicate
    send(0, rtp(96, 2, kTs0 + 48, 3, p));
    send(1, rtp(96, 2, kTs0 + 48, 3, other));  // mismatch
    send(1, rtp(96, 4, kTs0 + 48 * 3, 3, p));  // 3 never comes
  });

  // The packet behind the gap leaves the merge after its 20 ms wait though no
  // datagram follows to wake the loop: the window takes it (or, when the
  // loop ran late past its slot, refuses it); either way it is not stuck.
  ASSERT_TRUE(read_stats(
      [](const json& j) { return j["valid_input"].get<int>() + j["rejected"].get<int>() == 4; },
      Millis(5000)))
      << (stats.empty() ? std::string("no stats") : stats.back().dump());
  for (const auto& [k, pk] : collect(0, 48, 4)) {
    SCOPED_TRACE(k);
    const std::vector<uint8_t> zeros(p.size(), 0);
    EXPECT_TRUE(pk.payload == zeros || (k != 2 && pk.payload == p));
  }
  const json last = stop();
  const Clock::time_point read_at = Clock::now();
  const json& in0 = last["inputs"][0];
  EXPECT_EQ(in0["accepted"].get<int>() + in0["rejected"].get<int>(), 4);
  ASSERT_EQ(in0["legs"].size(), 2u);
  json a = in0["legs"][0], b = in0["legs"][1];
  expect_active(a, true, sent_at, read_at);
  expect_active(b, true, sent_at, read_at);
  a.erase("active");
  b.erase("active");
  EXPECT_EQ(a, json::parse(R"({"received":2,"duplicates":0,"rejected":0})"));
  EXPECT_EQ(b, json::parse(R"({"received":3,"duplicates":1,"rejected":1})"));
  EXPECT_EQ(last["received"], 5);
}


// Input 1 has a B leg: its first packet anchors the window as it leaves the
// merge, before the datagrams of later inputs that the same wake-up
// delivered are judged, so input 2's packet for that slot is taken too.
TEST_F(RepackE2E, MergedInputOneAnchorsBeforeLaterInputsOfTheSameWakeUp) {
  add_outputs(1);
  start(3, [&] {
    return std::vector<std::string>{"--repack-pcm-matrix", "l24", "48", out(0, 97), "1,2,3,4",
                                    "2:" + in(0) + "," + in(1), "2:" + in(2)};
  });
  // Held stopped while both datagrams arrive, the engine sees them in one wait.
  ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
    send(0, rtp(96, 1, kTs0, 3, pcm(0, 2, 48, 3)));  // input 1, leg A
    send(2, rtp(96, 1, kTs0, 4, pcm(1, 2, 48, 3)));  // input 2
  }));
  const auto seen = read_stats([](const json& j) { return j["received"] == 2; }, Millis(5000));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["valid_input"], 2);
  EXPECT_EQ((*seen)["rejected"], 0);
  // The slot leaves 28 ms later with both inputs (unless a stalled machine
  // ran its release a whole interval late, which drops it by design).
  if (auto r = receive_audio(0, Millis(1000))) {
    EXPECT_EQ(r->packet.payload, mapped(channels_of({1, 2, 3, 4}, 2), 48, 3, 0b11));
  }
  stop();
}

// Datagrams that one wake-up finds on several legs are judged in the order
// they arrived: input 2's packet that came before input 1's first is
// dropped uncounted (nothing is anchored yet), in whichever leg order the
// sockets were opened.
TEST_F(RepackE2E, DatagramsOfOneWakeUpAreJudgedInTheOrderTheyArrived) {
  add_outputs(1);
  for (const bool input_one_first : {true, false}) {
    SCOPED_TRACE(input_one_first ? "input 1 first" : "input 2 first");
    start(2, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix", "l24", "48", out(0, 97), "1,2,3,4",
                                      "2:" + in(0), "2:" + in(1)};
    });
    ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
      for (const int input : input_one_first ? std::vector<int>{0, 1} : std::vector<int>{1, 0})
        send(input, rtp(96, 1, kTs0, 3 + input, pcm(input, 2, 48, 3)));
    }));
    const auto seen = read_stats([](const json& j) { return j["received"] == 2; }, Millis(5000));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)["valid_input"], input_one_first ? 2 : 1);
    EXPECT_EQ((*seen)["rejected"], 0);
    stop();
  }
}

// A leg is alive for 2 s after its last datagram arrived, however late the
// engine read it: datagrams that waited 2.5 s in their sockets while the
// engine was held stopped are taken, but leave their legs inactive, on a
// merged input and on a plain one.
TEST_F(RepackE2E, LegActivityGoesByWhenDatagramsArrived) {
  add_outputs(1);
  start(3, [&] {
    return std::vector<std::string>{"--repack-pcm-matrix", "l24", "48", out(0, 97), "1,2,3,4",
                                    "2:" + in(0) + "," + in(1), "2:" + in(2)};
  });
  ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
    send(0, rtp(96, 1, kTs0, 3, pcm(0, 2, 48, 3)));  // input 1, leg A
    send(2, rtp(96, 1, kTs0, 4, pcm(1, 2, 48, 3)));  // input 2
    std::this_thread::sleep_for(Millis(2500));
  }));
  const auto seen = read_stats([](const json& j) { return j["received"] == 2; }, Millis(5000));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["valid_input"], 2);
  const json& inputs = (*seen)["inputs"];
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0]["legs"][0],
            json::parse(R"({"received":1,"duplicates":0,"rejected":0,"active":false})"));
  EXPECT_EQ(inputs[1]["legs"][0],
            json::parse(R"({"received":1,"duplicates":0,"rejected":0,"active":false})"));
  stop();
}

// A leg with more datagrams queued than one pass takes (32) gives them all
// up over the next passes, in arrival order: a burst in timestamp order is
// taken whole (a packet is refused only when a stalled machine let its slot
// leave before it was read, which leaves that slot without its audio); the
// same burst reversed anchors on its latest packet, so every other one is
// behind the release point and refused.
TEST_F(RepackE2E, QueuedBurstIsTakenWholeInArrivalOrder) {
  add_outputs(1);
  const int count = 100;
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    start(1, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix", "l24", "12", out(0, 97), "1,2",
                                      "2:" + in(0)};
    });
    // Held stopped while the burst arrives, the engine finds it all queued.
    ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
      for (int k = 0; k < count; ++k) {
        const int n = reversed ? count - 1 - k : k;
        send(0, rtp(96, uint16_t(n), kTs0 + 12u * uint32_t(n), 1, pcm(0, 2, 12, 3)));
      }
    }));
    const auto seen =
        read_stats([&](const json& j) { return j["received"] == count; }, Millis(5000));
    ASSERT_TRUE(seen.has_value());
    const int valid = (*seen)["valid_input"].get<int>();
    const int rejected = (*seen)["rejected"].get<int>();
    EXPECT_EQ(valid + rejected, count);
    if (reversed) {
      EXPECT_EQ(valid, 1);
    } else {
      const auto audio = pcm(0, 2, 12, 3);
      int with_audio = 0;
      for (const auto& [k, p] : collect(0, 12, count)) with_audio += p.payload == audio;
      EXPECT_LE(rejected, count - with_audio);
    }
    stop();
  }
}

// After 100 ms without input the window re-anchors on the next packet with
// SSRC S - 0x61C88647 and sequence base Q - 25033.
TEST_F(RepackE2E, ReanchorsAfterIdleWithNextBases) {
  add_outputs(1);
  start(1, [&] {
    return std::vector<std::string>{"--repack-pcm-matrix", "l24", "48", out(0, 97), "1,2",
                                    "2:" + in(0)};
  });
  // Sequence base of an anchoring, from any of its packets: the slot of
  // timestamp t carries base + (t - anchor timestamp) / 48.
  auto base_of = [](const RtpPacket& p, uint32_t anchor_ts) {
    return uint16_t(p.sequence - (p.timestamp - anchor_ts) / 48);
  };
  // Each round restarts the sender after the window has gone idle, so each
  // round is one anchoring at least. A round whose slots all left late (a
  // stalled machine) yields no audio, and a sender or engine stalled 100 ms
  // within a round anchors once more; so two rounds with audio, n rounds
  // apart, are n or more anchorings apart, and their SSRCs and sequence
  // bases both tell the same number.
  struct Round {
    int index;
    uint32_t anchor_ts;
    RtpPacket packet;
  };
  std::vector<Round> heard_rounds;
  for (int round = 0; round < 5 && heard_rounds.size() < 2; ++round) {
    const uint32_t t = kTs0 + uint32_t(round) * 4'800'000;
    for (int s = 0; s < 10; ++s)
      send(0,
           rtp(96, uint16_t(700 * round + s), t + 48 * s, uint32_t(round + 1), pcm(0, 2, 48, 3)));
    auto r = receive_audio(0, Millis(1500));
    if (r) heard_rounds.push_back({round, t, r->packet});
    // Silence follows until the window goes idle; wait until it stops.
    while (outs[0]->recv(Millis(300))) {
    }
  }
  ASSERT_EQ(heard_rounds.size(), 2u);
  const Round& a = heard_rounds[0];
  const Round& b = heard_rounds[1];
  const uint32_t anchorings = anchorings_between(a.packet.ssrc, b.packet.ssrc);
  EXPECT_GE(anchorings, uint32_t(b.index - a.index));
  EXPECT_LE(anchorings, uint32_t(b.index - a.index) + 2) << "SSRC S - n x 0x61C88647";
  EXPECT_EQ(base_of(b.packet, b.anchor_ts),
            uint16_t(base_of(a.packet, a.anchor_ts) - anchorings * 25033));
  stop();
}

// Six frames per packet: slots leave one 125 us interval apart, never before
// 10 ms + k x 125 us after the first packet was sent, with sequence numbers
// that follow the timestamps.
TEST_F(RepackE2E, SixFramePacketsArePaced) {
  add_outputs(1);
  start(1, [&] {
    return std::vector<std::string>{"--repack-pcm-matrix", "l16", "6", out(0, 97), "1,2",
                                    "2:" + in(0)};
  });
  // 100 ms of packets, sent as they would be made, in 5 ms bursts of 40 (well
  // inside the 256-slot span), so a stall of the machine costs some slots,
  // not all. Output is read between bursts, as it leaves.
  const int count = 800;
  const int burst = 40;
  const auto p = pcm(0, 2, 6, 2);
  std::vector<Received> got;
  bool last_seen = false;
  auto take = [&](Millis wait) {
    while (auto r = receive(0, wait)) {
      if (std::all_of(r->packet.payload.begin(), r->packet.payload.end(),
                      [](uint8_t b) { return b == 0; }))
        continue;
      got.push_back(*r);
      if (r->packet.timestamp == kTs0 + 6u * (count - 1)) {
        last_seen = true;
        return;
      }
    }
  };
  const auto sent_at = Clock::now();
  for (int k = 0; k < count; ++k) {
    if (k % burst == 0) {
      std::this_thread::sleep_until(sent_at + std::chrono::microseconds(125 * k));
      take(Millis(0));
    }
    send(0, rtp(96, uint16_t(k), kTs0 + 6 * k, 1, p));
  }
  if (!last_seen) take(Millis(1000));
  // A release that runs a whole interval late drops its slots by design; on
  // a loaded machine 125 us is short, so only what leaves is judged.
  ASSERT_FALSE(got.empty());
  // Sequence base per anchoring (a stall of the machine of 100 ms lets the
  // window go idle and re-anchor with a new SSRC).
  std::map<uint32_t, uint16_t> base;
  for (const Received& r : got)
    base.emplace(r.packet.ssrc, uint16_t(r.packet.sequence - (r.packet.timestamp - kTs0) / 6));
  for (const Received& r : got) {
    const uint32_t k = (r.packet.timestamp - kTs0) / 6;
    SCOPED_TRACE(k);
    EXPECT_EQ((r.packet.timestamp - kTs0) % 6, 0u);
    EXPECT_EQ(r.packet.sequence, uint16_t(base[r.packet.ssrc] + k));
    EXPECT_EQ(r.packet.payload, p);
    EXPECT_GE(r.at - sent_at, std::chrono::microseconds(10'000 + 125 * k));
  }
  // Every datagram the engine read was judged (a stalled engine's socket
  // may have overflowed, so fewer than were sent can arrive).
  const json last = stop();
  EXPECT_EQ(last["valid_input"].get<int>() + last["rejected"].get<int>(),
            last["received"].get<int>());
  EXPECT_LE(last["received"].get<int>(), count);
}

// Without input the stats keep coming, once a second, with null levels and
// nothing sent; with nine inputs and two streams the lists stay empty.
TEST_F(RepackE2E, StatsLinesWithManyInputsAndNoTraffic) {
  add_outputs(2);
  start(9, [&] {
    std::vector<std::string> a = {"--repack-pcm-matrix", "l16", "48", out(0, 97) + ";" + out(1, 97),
                                  "1;2"};
    for (int i = 0; i < 9; ++i) a.push_back("1:" + in(i));
    return a;
  });
  const std::string quiet =
      R"({"event":"stats","final":false,"sent":0,"send_errors":0,"received":0,"valid_input":0,)"
      R"("missing":0,"rejected":0,"output_peak":null,"input_count":9,"output_stream_count":2,)"
      R"("inputs":[],"outputs":[]})";
  ASSERT_TRUE(read_stats([](const json&) { return true; }, Millis(5000)));
  ASSERT_TRUE(read_stats([](const json&) { return true; }, Millis(5000)));
  EXPECT_EQ(lines[0], quiet);
  EXPECT_EQ(lines[1], quiet);
  stop();
  std::string final_line = quiet;
  final_line.replace(final_line.find("false"), 5, "true");
  EXPECT_EQ(lines.back(), final_line);
  EXPECT_FALSE(outs[0]->recv(Millis(0)).has_value());
}

// Datagrams for the A and B legs of one input, each sent at its own time
// (ns after the start), in order, from one socket.
struct Timed {
  uint64_t at_ns;
  int leg;
  std::vector<uint8_t> bytes;
};

// Keeps the calling thread on the processor it runs on, until destroyed. On
// loopback a datagram is stamped and then queued on its socket through the
// sending processor's backlog, so datagrams sent from one processor are
// queued in the order they were stamped. A sender that moved between two
// sends could have the later datagram queued first while the earlier one
// waits in a busy processor's backlog: an order no receiver can see.
class PinnedToThisCpu {
 public:
  PinnedToThisCpu() {
    pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned_ = pinned_ && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToThisCpu() {
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedToThisCpu(const PinnedToThisCpu&) = delete;
  PinnedToThisCpu& operator=(const PinnedToThisCpu&) = delete;

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Sends `datagrams` on an absolute clock, from one processor: one that is
// late goes at once, so a stalled test process changes the pace but never
// the order.
void send_timed(UdpSocket& from, const std::vector<uint16_t>& ports,
                const std::vector<Timed>& datagrams) {
  const PinnedToThisCpu pinned;
  const auto start = Clock::now() + Millis(1);
  for (const Timed& d : datagrams) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(d.at_ns));
    ASSERT_TRUE(from.send_to(ports[d.leg], d.bytes));
  }
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A merged input's legs as the engine reports them, without "active".
json legs_of(const json& line) {
  json legs = line["inputs"][0]["legs"];
  for (json& l : legs) l.erase("active");
  return legs;
}

// Every pair is sent A first and B a few microseconds later, every 125 us,
// for 2 s: the A copy arrived first every time, so every duplicate is
// counted on leg B, whichever pass each copy happened to reach.
TEST_F(RepackE2E, EveryPairSentAFirstCountsItsDuplicateOnB) {
  add_outputs(1);
  start(2, [&] {
    return std::vector<std::string>{"--repack-pcm-matrix", "l24", "6", out(0, 97), "1,2",
                                    "2:" + in(0) + "," + in(1)};
  });
  const int count = 16000;
  std::vector<Timed> pairs;
  for (int k = 0; k < count; ++k) {
    const auto bytes = rtp(96, uint16_t(k), kTs0 + 6u * uint32_t(k), 7, pcm(0, 2, 6, 3)).build();
    pairs.push_back({uint64_t(k) * 125'000, 0, bytes});
    pairs.push_back({uint64_t(k) * 125'000, 1, bytes});
  }
  ASSERT_NO_FATAL_FAILURE(send_timed(sender, in_ports, pairs));
  const json last = stop();
  const json legs = legs_of(last);
  EXPECT_EQ(legs[0]["received"], count);
  EXPECT_EQ(legs[1]["received"], count);
  EXPECT_EQ(legs[0]["duplicates"], 0) << "a B copy was taken before its A copy";
  EXPECT_GT(legs[1]["duplicates"].get<int>(), count / 2);
}

// A real ST 2022-7 capture (one mono L24 input of 6 frames on A and B, with
// packets lost on both legs), replayed at its own timing ten times, each
// after the window went idle: each leg counts as duplicates exactly the
// copies the capture has it deliver second, and as rejected the one second
// copy whose bytes differ from the first.
TEST_F(RepackE2E, CapturedRedundantStreamCountsTheSecondCopiesAsDuplicates) {
  std::ifstream f(std::string(QUILLON_CAPTURES_DIR) + "/st2022-7-audio-dropped-in-both.json");
  ASSERT_TRUE(f.good());
  const json capture = json::parse(f);
  std::vector<Timed> datagrams;
  std::map<uint16_t, std::vector<uint8_t>> first_copy;  // by sequence number
  int sent[2] = {0, 0};
  int duplicates[2] = {0, 0};
  int differing[2] = {0, 0};
  for (const json& p : capture["packets"]) {
    Timed d{p[0].get<uint64_t>(), p[1].get<int>(), from_hex(p[2].get<std::string>())};
    const uint16_t seq = uint16_t(d.bytes[2] << 8 | d.bytes[3]);
    if (auto [at, first] = first_copy.emplace(seq, d.bytes); !first)
      (at->second == d.bytes ? duplicates : differing)[d.leg] += 1;
    sent[d.leg] += 1;
    datagrams.push_back(std::move(d));
  }
  ASSERT_EQ(duplicates[0], 60);
  ASSERT_EQ(duplicates[1] + differing[1], 119);

  const int replays = 10;
  json want = json::array();
  for (int leg = 0; leg < 2; ++leg)
    want.push_back({{"received", replays * sent[leg]},
                    {"duplicates", replays * duplicates[leg]},
                    {"rejected", replays * differing[leg]}});
  add_outputs(1);
  // Each replay must be one anchoring: a stall of the machine of 100 ms
  // inside a replay re-anchors the window there and its merge forgets the
  // first copies. The output's SSRC, read while each replay's output
  // flows, tells: one anchoring from one replay to the next. A run that
  // shows otherwise, or whose output this test could not read in time, is
  // repeated.
  std::string spoiled;
  for (int run = 0; run < kRuns; ++run) {
    start(2, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix", "l24", "6", out(0, 97), "1",
                                      "1:" + in(0) + "," + in(1)};
    });
    std::vector<uint32_t> ssrcs;
    for (int r = 0; r < replays; ++r) {
      ASSERT_NO_FATAL_FAILURE(send_timed(sender, in_ports, datagrams));
      // 28 ms after the anchoring the replay's output flows until the
      // window goes idle, 100 ms after its last packet; what waits in the
      // test's socket from before is stale. The next replay anchors afresh.
      const auto sent = Clock::now();
      std::this_thread::sleep_until(sent + Millis(50));
      outs[0]->drain();
      if (auto got = receive(0, Millis(40))) ssrcs.push_back(got->packet.ssrc);
      std::this_thread::sleep_until(sent + Millis(150));
    }
    spoiled = "";
    if (ssrcs.size() != size_t(replays)) spoiled = "the output of a replay was not read in time";
    for (size_t r = 1; r < ssrcs.size() && spoiled.empty(); ++r)
      if (anchorings_between(ssrcs[r - 1], ssrcs[r]) != 1)
        spoiled = "replay " + std::to_string(r) + " was not one anchoring";
    if (!spoiled.empty()) continue;
    EXPECT_EQ(legs_of(stop()), want);
    return;
  }
  GTEST_SKIP() << "no run of " << kRuns << " could be judged; the last: " << spoiled;
}

// The engine held up (stopped) while the packets of the next slots arrive,
// then let go: it drops only the slots that are a whole interval overdue,
// takes the waiting packets, and the first slot it releases afterwards
// leaves with its audio, as does every slot after it up to the last packet
// sent. Without a B leg the latency is 10 ms, with one 28 ms of a 32 ms
// span, where packets that arrived during the hold-up reach up to a
// latency beyond the slot then due. Packets for the dropped slots count as
// rejected.
struct HoldUp {
  bool with_b;
  int hold_ms;
};

class RepackHoldUp : public RepackE2E, public ::testing::WithParamInterface<HoldUp> {};

TEST_P(RepackHoldUp, FirstSlotAfterTheHoldUpKeepsItsAudio) {
  const HoldUp h = GetParam();
  const int latency_ms = h.with_b ? 28 : 10;
  add_outputs(1);
  const auto audio = pcm(0, 2, 48, 3);
  auto send_slot = [&](int k) {
    const RtpPacket p = rtp(96, uint16_t(k), kTs0 + 48u * uint32_t(k), 5, audio);
    send(0, p);
    if (h.with_b) send(1, p);
  };
  // A run is judged when the hold-up came while the first anchoring still
  // ran and the engine resumed before the newest packet's slot was due; a
  // machine that stalls this test process or the engine for tens of ms
  // spoils that, and the run is repeated.
  std::string spoiled;
  for (int run = 0; run < kRuns; ++run) {
    start(h.with_b ? 2 : 1, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix", "l24", "48", out(0, 97), "1,2",
                                      "2:" + in(0) + (h.with_b ? "," + in(1) : "")};
    });
    // Ten packets anchor the window; the engine then releases them.
    ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
      for (int k = 0; k < 10; ++k) send_slot(k);
    }));
    std::optional<Received> seen = receive_audio(0, Millis(2000));
    if (!seen) {
      spoiled = "every slot of the anchoring left late";
      continue;
    }
    // Held up: the packets of the hold-up and of a latency beyond it arrive.
    ASSERT_EQ(kill(engine->pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(engine->pid()));
    while (auto r = receive(0, Millis(0))) seen = r;
    const int newest =
        std::max(10, int((seen->packet.timestamp - kTs0) / 48) + h.hold_ms + latency_ms - 1);
    for (int k = 10; k <= newest; ++k) send_slot(k);
    std::this_thread::sleep_for(Millis(h.hold_ms));
    // A packet the engine sent just before it stopped can reach this test's
    // socket only now: it belongs before the hold-up.
    while (auto r = receive(0, Millis(0))) seen = r;
    const int last_before = int((seen->packet.timestamp - kTs0) / 48);
    ASSERT_EQ(kill(engine->pid(), SIGCONT), 0);

    std::optional<Received> first = receive(0, Millis(5000));
    ASSERT_TRUE(first.has_value());
    const int due = int((first->packet.timestamp - kTs0) / 48);
    if (first->packet.ssrc != seen->packet.ssrc) {
      spoiled = "the window went idle before the hold-up ended";
      continue;
    }
    if (due > newest) {
      spoiled = "the engine resumed after slot " + std::to_string(newest) + " was due";
      continue;
    }
    ASSERT_GT(due, last_before);
    EXPECT_EQ(first->packet.payload, audio) << "slot " << due << " left before its packet was taken";
    for (auto got = collect(0, 48, uint32_t(newest + 1)); const auto& [k, p] : got) {
      SCOPED_TRACE(k);
      // A later stall of the machine may drop a slot; none leaves silent.
      if (int(k) > due) {
        EXPECT_EQ(p.payload, audio);
      }
    }
    const json last = stop();
    const json& in0 = last["inputs"][0];
    // Only packets behind the slot that was due can be refused (their slots
    // were dropped; one whose slot was dropped only after it was taken, as
    // a loaded machine's passes went on, counts as taken): every packet
    // from the due slot on is taken.
    EXPECT_LE(in0["rejected"].get<int>(), std::max(0, due - 10));
    EXPECT_EQ(in0["accepted"].get<int>() + in0["rejected"].get<int>(), newest + 1);
    return;
  }
  GTEST_SKIP() << "no run of " << kRuns << " could be judged; the last: " << spoiled;
}

INSTANTIATE_TEST_SUITE_P(Repack, RepackHoldUp,
                         ::testing::Values(HoldUp{false, 15}, HoldUp{true, 10}, HoldUp{true, 20}),
                         [](const auto& info) {
                           return std::string(info.param.with_b ? "WithB" : "WithoutB") +
                                  std::to_string(info.param.hold_ms) + "ms";
                         });

// A stop request that finds datagrams waiting in the legs' sockets (more
// than one pass takes from a leg) still counts them all in the final line.
TEST_F(RepackE2E, StopCountsWhatArrivedBeforeIt) {
  add_outputs(1);
  start(2, [&] {
    return std::vector<std::string>{"--repack-pcm-matrix", "l24", "48", out(0, 97), "1,2,3,4",
                                    "2:" + in(0), "2:" + in(1)};
  });
  ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
    for (int k = 0; k < 50; ++k)
      for (int i = 0; i < 2; ++i)
        send(i, rtp(96, uint16_t(k), kTs0 + 48u * uint32_t(k), 3 + i, pcm(i, 2, 48, 3)));
    ASSERT_EQ(kill(engine->pid(), SIGTERM), 0);
  }));
  const auto last = read_stats([](const json& j) { return j.value("final", false); }, Millis(10000));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(engine->wait_exit(Millis(10000)), 0);
  EXPECT_EQ((*last)["received"], 100);
  EXPECT_EQ((*last)["inputs"][0]["legs"][0]["received"], 50);
}
}  // namespace
}  // namespace quillon::test
