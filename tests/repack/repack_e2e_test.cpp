// The repack modes end to end: the real QuillonMedia on loopback, fed by
// test senders and caught by test receivers. Expected samples are built
// from each packet's own (input, channel, frame) pattern, not from the
// engine's output.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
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
// between a datagram arrives without a stamp, and the engine places it at
// the pass that reads it. Tests that judge the order of arrivals wait until
// a socket of their own gets arrival stamps while the engine runs.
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

// A duration as milliseconds for a message, to the microsecond.
std::string millis(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", double(d.count()) / 1e6);
  return text;
}
std::string millis(uint64_t ns) { return millis(std::chrono::nanoseconds(ns)); }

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

struct Received {
  RtpPacket packet;
  Clock::time_point at;
};

// The engine's scheduler times at one moment of this test's clock.
struct EngineSample {
  Clock::time_point at;
  SchedulerTimes times;
};

// What the machine did to the engine over a span of this test's clock: how
// long it waited, runnable, for a processor, and how long a processor was
// kept from the stall probes while the engine was not running itself.
// Either holds it back; the engine's own sleep is neither. The engine is
// not pinned, and between two samples it can move to another processor
// (a woken real-time thread goes where it can run at once), so every
// processor's probe counts. The probes run below the engine's priority, so
// they never hold it up, but the engine's own work keeps the probe on its
// processor from waking just as a host that takes the processor away does:
// so a stall counts only for as much of the samples' bracket as the engine
// did not run itself (the system's count of its running leaves out what
// the host of a virtual machine took). An engine that spins instead of
// sending is excused nothing.
struct Held {
  std::chrono::nanoseconds waiting{0};
  std::chrono::nanoseconds stalled{0};  // the longest stall of any probe in the span
  std::chrono::nanoseconds ran{0};      // the engine's own running in the bracket
  std::chrono::nanoseconds bracket{0};  // the samples' bracket around the span
  std::chrono::nanoseconds machine_stall() const {
    const auto idle = bracket > ran ? bracket - ran : std::chrono::nanoseconds(0);
    return std::min(stalled, idle);
  }
  std::chrono::nanoseconds most() const { return std::max(waiting, machine_stall()); }
  std::string text() const {
    return "waited " + millis(waiting) + " for a processor, a processor stalled " +
           millis(stalled) + ", and it ran " + millis(ran) + " itself in " + millis(bracket);
  }
};

// The stall probes wake every 250 us (a stall shows up to that much
// shorter than it was), below the engine's media thread.
constexpr std::chrono::nanoseconds kProbeStep = std::chrono::microseconds(250);
constexpr int kProbePriority = kMediaThreadPriority - 5;

// By the samples around [from, to] (in time order; a wider bracket only
// adds waiting and running) and the stall probes, stopped.
Held engine_held(const std::vector<EngineSample>& samples, const StallProbes& probes,
                 Clock::time_point from, Clock::time_point to) {
  Held h;
  if (samples.empty() || to <= from) return h;
  size_t before = 0, after = samples.size() - 1;
  for (size_t k = 0; k < samples.size(); ++k) {
    if (samples[k].at <= from) before = k;
    if (samples[k].at >= to) {
      after = k;
      break;
    }
  }
  h.waiting = std::chrono::nanoseconds(samples[after].times.run_queue_wait_ns -
                                       samples[before].times.run_queue_wait_ns);
  h.ran = std::chrono::nanoseconds(samples[after].times.on_cpu_ns -
                                   samples[before].times.on_cpu_ns);
  h.bracket = std::max(samples[after].at, to) - std::min(samples[before].at, from);
  h.stalled = probes.longest_stall(-1, from, to);
  return h;
}

// When a sender's datagrams left: the clock just before and just after each
// send call. On loopback the system stamps a datagram's arrival inside the
// call, so its arrival lies between the two.
struct SendLog {
  struct Sent {
    Clock::time_point before;
    Clock::time_point after;
  };
  std::vector<Sent> sent;
  std::chrono::nanoseconds largest_lateness{0};  // against the absolute schedule

  // The longest the arrivals of datagrams `from` and `to` (to after from)
  // can lie apart.
  std::chrono::nanoseconds gap(size_t from, size_t to) const {
    return sent[to].after - sent[from].before;
  }
  // The longest the arrivals of two consecutive datagrams can lie apart.
  std::chrono::nanoseconds largest_gap() const {
    std::chrono::nanoseconds most{0};
    for (size_t k = 1; k < sent.size(); ++k) most = std::max(most, gap(k - 1, k));
    return most;
  }
};

// A pause of the input this long re-anchors the window.
constexpr auto kIdle = std::chrono::milliseconds(100);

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
    const auto before = Clock::now();
    ASSERT_TRUE(sender.send_to(in_ports[input], p.build()));
    if (recording_sends_) held_sends.sent.push_back({before, Clock::now()});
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

  // The engine's scheduler times now (zeros where the system does not say).
  EngineSample engine_sample() const {
    return {Clock::now(), scheduler_times(engine->pid()).value_or(SchedulerTimes{})};
  }

  // The next datagram on `output`, dated by its receive stamp (on loopback,
  // the engine's send) rather than by when this test got round to it. The
  // socket must have asked for stamps (enable_receive_stamps). With
  // `samples`, it waits in steps of a fraction of a packet interval and
  // samples the engine's scheduler times at each, so every release of the
  // engine has samples close on both sides.
  std::optional<Received> receive_stamped(int output, Millis timeout,
                                          std::vector<EngineSample>* samples = nullptr) {
    const auto until = Clock::now() + timeout;
    const timespec step =
        samples != nullptr ? timespec{0, 200'000}
                           : timespec{time_t(timeout.count() / 1000),
                                      long(timeout.count() % 1000) * 1'000'000};
    pollfd ready{outs[output]->fd(), POLLIN, 0};
    for (;;) {
      const int rc = ppoll(&ready, 1, &step, nullptr);
      if (samples != nullptr) samples->push_back(engine_sample());
      if (rc == 1) break;
      if ((rc < 0 && errno != EINTR) || Clock::now() >= until) return std::nullopt;
    }
    std::array<uint8_t, kRxBufferBytes> buffer{};
    RxDatagram d{buffer.data(), 0, 1, 0};
    if (receive_datagrams(outs[output]->fd(), NetEndpoint{}, &d, 1) != 1) return std::nullopt;
    const ReceiveClock clock = read_receive_clock();
    auto p = RtpPacket::parse(std::vector<uint8_t>(buffer.begin(), buffer.begin() + d.length));
    EXPECT_TRUE(p.has_value());
    if (!p) return std::nullopt;
    EXPECT_NE(d.stamp_ns, 0u) << "a datagram without its receive stamp";
    return Received{*p, Clock::time_point(std::chrono::nanoseconds(
                            stamp_to_monotonic(clock, d.stamp_ns)))};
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
    ASSERT_TRUE(wait_process_stopped(engine->pid()));
    held_sends = SendLog{};
    {
      const PinnedToThisCpu pinned;  // queued in the order they are sent
      recording_sends_ = true;
      sends();
      recording_sends_ = false;
      until_delivered();
    }
    ASSERT_EQ(kill(engine->pid(), SIGCONT), 0);
  }

  // When each send of the last send_while_stopped left. A test process held
  // between two of them for the window's idle time makes a pause of the
  // input, over which the engine rightly re-anchors: a test that counts on
  // one anchoring checks this first and names it when it repeats or skips.
  SendLog held_sends;
  bool recording_sends_ = false;
  bool sender_may_have_paused() const { return held_sends.largest_gap() >= kIdle; }
  std::string sender_pause() const {
    return "the test was held between two of its sends, which left up to " +
           millis(held_sends.largest_gap()) + " apart";
  }

  // Returns once every datagram this thread sent from the processor it is
  // pinned to has reached its socket. Loopback hands a datagram to its
  // socket through the sending processor's backlog, in order, after
  // stamping it, and a busy machine can leave that backlog unworked for
  // milliseconds, longer than the engine's queue margin: a datagram of the
  // test's own, sent last, comes out of it last.
  void until_delivered() {
    ASSERT_TRUE(sender.send_to(delivered.port(), std::vector<uint8_t>(12, 0)));
    ASSERT_TRUE(delivered.recv(Millis(5000)).has_value())
        << "the test's own datagram never came through loopback";
  }
  UdpSocket delivered;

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
  std::string spoiled;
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
    spoiled.clear();
    if (sender_may_have_paused()) {
      spoiled = sender_pause();
      continue;
    }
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
  if (complete == 0 && !spoiled.empty())
    GTEST_SKIP() << "in the last of " << kRuns << " runs " << spoiled;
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
  std::string spoiled;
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
    spoiled.clear();
    if (sender_may_have_paused()) {
      spoiled = sender_pause();
      continue;
    }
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
  if (complete == 0 && !spoiled.empty())
    GTEST_SKIP() << "in the last of " << kRuns << " runs " << spoiled;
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
  std::string spoiled;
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
    spoiled.clear();
    if (sender_may_have_paused()) {
      spoiled = sender_pause();
      continue;
    }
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
  if (!(saw_passthrough && saw_gap) && !spoiled.empty())
    GTEST_SKIP() << "in the last of " << kRuns << " runs " << spoiled;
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
  if (sender_may_have_paused()) GTEST_SKIP() << sender_pause();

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
  if (sender_may_have_paused()) GTEST_SKIP() << sender_pause();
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
    if (sender_may_have_paused()) GTEST_SKIP() << sender_pause();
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
  if (sender_may_have_paused()) GTEST_SKIP() << sender_pause();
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
// behind the release point and refused (a sender held 100 ms inside it
// makes a pause, after which the window anchors once more).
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
    // A sender held 100 ms between two sends is a pause of the input, after
    // which the window anchors again.
    ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
      for (int k = 0; k < count; ++k) {
        const int n = reversed ? count - 1 - k : k;
        send(0, rtp(96, uint16_t(n), kTs0 + 12u * uint32_t(n), 1, pcm(0, 2, 12, 3)));
      }
    }));
    const auto& left = held_sends.sent;
    int surely_paused = 0, maybe_paused = 0;
    for (size_t k = 1; k < left.size(); ++k) {
      surely_paused += left[k].before - left[k - 1].after >= kIdle;
      maybe_paused += held_sends.gap(k - 1, k) >= kIdle;
    }
    const auto seen =
        read_stats([&](const json& j) { return j["received"] == count; }, Millis(5000));
    ASSERT_TRUE(seen.has_value());
    const int valid = (*seen)["valid_input"].get<int>();
    const int rejected = (*seen)["rejected"].get<int>();
    EXPECT_EQ(valid + rejected, count);
    if (reversed) {
      EXPECT_GE(valid, 1 + surely_paused);
      EXPECT_LE(valid, 1 + maybe_paused) << "the sender paused 100 ms " << maybe_paused
                                         << " times at most";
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

// Sends `datagrams` on an absolute clock, from one processor: one that is
// late goes at once, so a stalled test process changes the pace but never
// the order. `log`, when given, gets when each left.
void send_timed(UdpSocket& from, const std::vector<uint16_t>& ports,
                const std::vector<Timed>& datagrams, SendLog* log = nullptr) {
  const PinnedToThisCpu pinned;
  const auto start = Clock::now() + Millis(1);
  SendLog local;
  SendLog& l = log != nullptr ? *log : local;
  l = SendLog{};
  l.sent.reserve(datagrams.size());
  for (const Timed& d : datagrams) {
    const auto at = start + std::chrono::nanoseconds(d.at_ns);
    std::this_thread::sleep_until(at);
    const auto before = Clock::now();
    ASSERT_TRUE(from.send_to(ports[d.leg], d.bytes));
    l.sent.push_back({before, Clock::now()});
    l.largest_lateness = std::max(l.largest_lateness, std::chrono::nanoseconds(before - at));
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
  std::map<uint16_t, size_t> first_at;                  // ... and its place in the capture
  std::vector<std::pair<size_t, size_t>> pairs;         // (first copy, second copy)
  int sent[2] = {0, 0};
  int duplicates[2] = {0, 0};
  int differing[2] = {0, 0};
  for (const json& p : capture["packets"]) {
    Timed d{p[0].get<uint64_t>(), p[1].get<int>(), from_hex(p[2].get<std::string>())};
    const uint16_t seq = uint16_t(d.bytes[2] << 8 | d.bytes[3]);
    if (auto [at, first] = first_copy.emplace(seq, d.bytes); !first) {
      (at->second == d.bytes ? duplicates : differing)[d.leg] += 1;
      pairs.push_back({first_at[seq], datagrams.size()});
    } else {
      first_at[seq] = datagrams.size();
    }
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
  // 28 ms after a replay's anchoring its output flows, a slot every 125 us,
  // until the window goes idle 100 ms after the last packet placed, the
  // capture's last datagram; the next replay starts 150 ms after this one.
  // The test empties its socket before each replay, while no output flows
  // (a reader slower than the stream could chase it to its end), and takes
  // the first packet stamped after the replay began, up to 90 ms after it.
  constexpr auto kMergeWait = Millis(20);  // a second copy later than this is not a duplicate
  constexpr auto kFlowing = Millis(30);    // after a replay began, its output flows
  constexpr auto kReadUntil = Millis(90);  // after the replay's last send
  constexpr auto kPeriod = Millis(150);
  ASSERT_EQ(enable_receive_stamps(outs[0]->fd()), 0);
  // Each replay must be one anchoring, which the output's SSRC tells: one
  // anchoring from one replay to the next. Replays lie 150 ms apart, so each
  // anchors at least once; only a pause of 100 ms inside a replay, which
  // this test measures in its own sends, anchors it twice and makes its
  // merge forget the first copies. A run is repeated only when the test
  // measured that the machine spoiled it: the sender split a replay at the
  // idle or put a second copy 20 ms after its first (the merge then counts
  // it as late), or something other than the engine itself kept it from a
  // processor through all the time its output should have flowed before the
  // read ended. Anything else is the engine's.
  std::string spoiled;
  for (int run = 0; run < kRuns; ++run) {
    start(2, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix", "l24", "6", out(0, 97), "1",
                                      "1:" + in(0) + "," + in(1)};
    });
    std::vector<std::optional<uint32_t>> ssrcs(replays);
    std::vector<std::chrono::nanoseconds> largest_gap(replays);
    std::vector<std::pair<Clock::time_point, Clock::time_point>> span(replays);
    std::string machine, engine_fault;
    struct Unread {
      int replay;
      Clock::time_point began, sent_at, gave_up;
    };
    std::vector<Unread> unread;
    std::vector<EngineSample> samples;
    StallProbes probes(kProbeStep, kProbePriority);
    for (int r = 0; r < replays; ++r) {
      outs[0]->drain();
      samples.push_back(engine_sample());
      const auto began = Clock::now();
      SendLog log;
      ASSERT_NO_FATAL_FAILURE(send_timed(sender, in_ports, datagrams, &log));
      const auto sent_at = Clock::now();
      while (!ssrcs[r] && Clock::now() < sent_at + kReadUntil) {
        const auto left =
            std::chrono::ceil<Millis>(sent_at + kReadUntil - Clock::now());
        if (auto got = receive_stamped(0, left); got && got->at >= began)
          ssrcs[r] = got->packet.ssrc;
      }
      samples.push_back(engine_sample());
      span[r] = {began, Clock::now()};
      if (!ssrcs[r]) unread.push_back({r, began, sent_at, Clock::now()});
      std::this_thread::sleep_until(sent_at + kPeriod);

      const std::string replay = "replay " + std::to_string(r) + ": ";
      largest_gap[r] = log.largest_gap();
      std::chrono::nanoseconds pair_gap{0};
      for (auto [first, second] : pairs) pair_gap = std::max(pair_gap, log.gap(first, second));
      if (largest_gap[r] >= kIdle) {
        machine = replay + "the sender ran up to " + millis(log.largest_lateness) +
                  " late and left " + millis(largest_gap[r]) + " between two datagrams";
      } else if (pair_gap >= kMergeWait) {
        machine = replay + "the sender ran up to " + millis(log.largest_lateness) +
                  " late and sent a second copy " + millis(pair_gap) + " after its first";
      }
    }
    probes.stop();
    for (const Unread& u : unread) {
      // Through this whole time a running engine sends a slot every 125 us.
      const auto flowing = u.began + kFlowing;
      const Held held = engine_held(samples, probes, flowing, u.gave_up);
      const std::string replay = "replay " + std::to_string(u.replay) + ": ";
      if (held.most() >= u.gave_up - flowing - Millis(1)) {
        machine = replay + "while its output was due, the engine " + held.text();
      } else {
        engine_fault += replay + "no output from its start to " + millis(u.gave_up - u.sent_at) +
                        " after its last send, while the engine " + held.text() + "; ";
      }
    }
    for (int r = 1; r < replays; ++r) {
      if (!ssrcs[r - 1] || !ssrcs[r]) continue;
      const uint32_t n = anchorings_between(*ssrcs[r - 1], *ssrcs[r]);
      // A replay split by the sender's own stall anchors twice: a split of
      // replay r - 1 lies between the two outputs read, and so may one of
      // replay r before its first output. A hold-up of the engine splits
      // none: a replay's 25 ms of datagrams all arrive within a hold-up of
      // 100 ms, for slots that the catch-up drops, so none is placed after it.
      const uint32_t splits =
          (largest_gap[r - 1] >= kIdle ? 1 : 0) + (largest_gap[r] >= kIdle ? 1 : 0);
      if (n >= 1 && n <= 1 + splits) continue;
      const Held held = engine_held(samples, probes, span[r - 1].first, span[r].second);
      engine_fault += "replay " + std::to_string(r) + " came " + std::to_string(n) +
                      " anchorings after the one before it, with the datagrams of the two at "
                      "most " + millis(largest_gap[r - 1]) + " and " + millis(largest_gap[r]) +
                      " apart, while the engine " + held.text() + "; ";
    }
    ASSERT_TRUE(engine_fault.empty()) << engine_fault;
    if (!machine.empty()) {
      spoiled = machine;
      continue;
    }
    EXPECT_EQ(legs_of(stop()), want);
    return;
  }
  GTEST_SKIP() << "the machine spoiled all " << kRuns << " runs; the last: " << spoiled;
}

// The engine held up (stopped) while the packets of the next slots arrive,
// then let go: it drops only the slots that are a whole interval overdue,
// takes the waiting packets, and releases first the slot that was due when
// it resumed, with its audio, then every slot after it up to the last
// packet sent, each with its audio. Without a B leg the latency is 10 ms,
// with one 28 ms of a 32 ms span, where packets that arrived during the
// hold-up reach up to a latency beyond the slot then due. Packets for the
// dropped slots count as rejected.
struct HoldUp {
  bool with_b;
  int hold_ms;
};

class RepackHoldUp : public RepackE2E, public ::testing::WithParamInterface<HoldUp> {};

TEST_P(RepackHoldUp, DueSlotAndEveryLaterOneKeepTheirAudio) {
  using std::chrono::nanoseconds;
  const HoldUp h = GetParam();
  const nanoseconds latency = Millis(h.with_b ? 28 : 10);
  constexpr nanoseconds kInterval = Millis(1);  // 48 frames
  constexpr int kAnchoring = 10;                // packets sent before the hold-up
  constexpr int kGridSlots = 8;                 // releases read for the grid
  add_outputs(1);
  ASSERT_EQ(enable_receive_stamps(outs[0]->fd()), 0);
  const auto audio = pcm(0, 2, 48, 3);
  auto send_slot = [&](int k) {
    const RtpPacket p = rtp(96, uint16_t(k), kTs0 + 48u * uint32_t(k), 5, audio);
    send(0, p);
    if (h.with_b) send(1, p);
  };
  auto slot_of = [](const Received& r) { return int(int32_t(r.packet.timestamp - kTs0) / 48); };
  auto has_audio = [](const Received& r) {
    return std::any_of(r.packet.payload.begin(), r.packet.payload.end(),
                       [](uint8_t b) { return b != 0; });
  };
  // A run is repeated only when the test measured that the machine spoiled
  // it: the engine was held off a processor long enough to lose what is
  // judged, or this test let 100 ms pass before the hold-up (the window
  // then goes idle by design) or held the engine past the newest packet's
  // slot. Everything else the engine does wrong fails.
  std::string spoiled;
  for (int run = 0; run < kRuns; ++run) {
    start(h.with_b ? 2 : 1, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix", "l24", "48", out(0, 97), "1,2",
                                      "2:" + in(0) + (h.with_b ? "," + in(1) : "")};
    });
    std::vector<EngineSample> samples;  // the engine's times, in time order
    StallProbes probes(kProbeStep, kProbePriority);
    // Ten packets anchor the window; the engine then releases them.
    Clock::time_point last_anchoring_sent;
    ASSERT_NO_FATAL_FAILURE(send_while_stopped([&] {
      for (int k = 0; k < kAnchoring; ++k) {
        last_anchoring_sent = Clock::now();
        send_slot(k);
      }
      samples.push_back(engine_sample());
    }));
    if (sender_may_have_paused()) {
      spoiled = "in the anchoring " + sender_pause();
      continue;
    }
    const auto anchoring_resumed = Clock::now();
    // Slot k leaves when a pass wakes a packet interval after its deadline,
    // later by whatever held the engine: by their receive stamps (the
    // engine's sends), the earliest-looking of the first releases give the
    // grid, release_at(k), that the resume is judged on.
    std::vector<Received> grid;
    std::optional<Received> first_release;
    const auto give_up = Clock::now() + Millis(2000);
    while (grid.empty() && Clock::now() < give_up) {
      auto r = receive_stamped(0, Millis(100), &samples);
      if (r && !first_release) first_release = r;
      if (r && has_audio(*r)) grid.push_back(*r);
    }
    if (grid.empty()) {
      ASSERT_TRUE(first_release.has_value()) << "nothing left the engine within 2 s";
      // Losing all ten takes the engine held nine intervals or more while
      // they were due.
      samples.push_back(engine_sample());
      probes.stop();
      const Held held = engine_held(samples, probes, anchoring_resumed, first_release->at);
      ASSERT_TRUE(held.most() >= (kAnchoring - 1) * kInterval)
          << "no slot of the anchoring left with its audio; the first release was slot "
          << slot_of(*first_release) << ", and " << held.text();
      spoiled = "while the anchoring's slots were due, the engine " + held.text();
      continue;
    }
    while (grid.size() < size_t(kGridSlots)) {
      auto r = receive_stamped(0, Millis(5));
      if (!r) break;
      grid.push_back(*r);
    }
    samples.push_back(engine_sample());
    const uint64_t grid_wait =
        samples.back().times.run_queue_wait_ns - samples.front().times.run_queue_wait_ns;
    Clock::time_point release_0 = Clock::time_point::max();
    for (const Received& r : grid) release_0 = std::min(release_0, r.at - slot_of(r) * kInterval);
    // The grid is late by the least lateness of its samples, which is at
    // most their mean: a wake-up's own slack, or the engine's run-queue wait
    // spread over them. The resume is judged with that much slack.
    const nanoseconds slack =
        std::chrono::microseconds(300) + nanoseconds(grid_wait / grid.size());
    if (slack >= kInterval) {
      spoiled = "the engine waited " + millis(grid_wait) + " for a processor over the " +
                std::to_string(grid.size()) + " releases read for the grid";
      continue;
    }
    auto release_at = [&](int k) { return release_0 + k * kInterval; };
    auto slot_at = [&](Clock::time_point t) {
      return int(std::floor(double((t - release_0).count()) / double(kInterval.count())));
    };

    // Held up: the packets of the hold-up and of a latency beyond it arrive.
    const auto stop_sent = Clock::now();
    ASSERT_EQ(kill(engine->pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_process_stopped(engine->pid()));
    const auto stopped_at = Clock::now();
    // A pass that read its clock before the stop releases at most this
    // slot, whenever its packet leaves (one for the grid's own error).
    const int stop_slot = slot_at(stopped_at) + 1;
    int last_before = stop_slot;
    for (const Received& r : grid) last_before = std::max(last_before, slot_of(r));
    while (auto r = receive_stamped(0, Millis(0))) last_before = std::max(last_before, slot_of(*r));
    const int newest =
        std::max(kAnchoring, last_before + h.hold_ms + int(latency / kInterval) - 1);
    Clock::time_point held_first_sent;
    {
      // From one processor, so they are queued in the order they were
      // stamped: the merge takes a packet whose predecessor is missing once
      // it has waited 20 ms, which every packet of the hold-up has.
      const PinnedToThisCpu pinned;
      send_slot(kAnchoring);
      held_first_sent = Clock::now();
      for (int k = kAnchoring + 1; k <= newest; ++k) send_slot(k);
      until_delivered();
    }
    std::this_thread::sleep_for(Millis(h.hold_ms));
    // What left after the resume, by slot. A packet stamped before the
    // resume, or of a slot no later than a pass before the stop could
    // release, left before the hold-up. The engine is sampled every 200 us
    // meanwhile, by a thread that gets a processor on time where it may.
    std::map<int, Received> after;
    // The first packet of another anchoring: its slots are numbered from
    // the packet that anchored it, so the stop's slot says nothing of them.
    std::optional<Received> reanchored;
    Clock::time_point resume_lo, resume_hi;
    {
      const RealtimeScope realtime;
      samples.push_back(engine_sample());
      resume_lo = Clock::now();
      ASSERT_EQ(kill(engine->pid(), SIGCONT), 0);
      resume_hi = Clock::now();
      const auto until = Clock::now() + Millis(5000);
      while (Clock::now() < until) {
        auto r = receive_stamped(
            0, std::chrono::duration_cast<Millis>(until - Clock::now()) + Millis(1), &samples);
        if (!r) break;
        const int k = slot_of(*r);
        if (r->at < resume_lo) continue;
        if (r->packet.ssrc != grid.front().packet.ssrc) {
          reanchored = r;
          break;
        }
        if (k <= stop_slot) continue;
        after.emplace(k, *r);
        if (k >= newest) break;
      }
    }
    samples.push_back(engine_sample());
    probes.stop();
    const int due = slot_at(resume_lo);
    // Checked first: a resume past the newest packet's slot leaves the
    // engine nothing it may place, and 100 ms after the anchoring's packets
    // the window goes idle, so nothing more leaves.
    if (due > newest) {
      spoiled = "the test held the engine " + millis(resume_lo - stop_sent) + " for a " +
                std::to_string(h.hold_ms) + " ms hold-up, past the newest packet's slot";
      continue;
    }
    // So does an engine kept off a processor after the resume until the
    // newest packet's slot had left.
    const nanoseconds to_newest = std::max(nanoseconds(0), release_at(newest) - resume_hi);
    const Held held_after = engine_held(samples, probes, resume_hi, resume_hi + to_newest);
    const bool held_past_newest = held_after.most() + slack >= to_newest;
    if (reanchored || after.empty()) {
      // Idle goes by the arrivals: 100 ms from the last anchoring packet to
      // the first of the hold-up (this is the longest they can lie apart).
      const auto pause = held_first_sent - last_anchoring_sent;
      if (pause >= Millis(100)) {
        spoiled = "the test took " + millis(pause) + " from the anchoring to the hold-up";
        continue;
      }
      ASSERT_TRUE(held_past_newest)
          << (reanchored ? "the window re-anchored" : "nothing left the engine within 5 s")
          << " after the resume, with the hold-up's packets at most " << millis(pause)
          << " after the anchoring's; slot " << due << " was due at the resume and slot "
          << newest << " " << millis(to_newest) << " later, while the engine "
          << held_after.text();
      spoiled = "after the resume the engine " + held_after.text() + ", past the newest slot";
      continue;
    }
    const auto& [first, first_packet] = *after.begin();
    SCOPED_TRACE("due at the resume: slot " + std::to_string(due) + ", " +
                 millis(resume_lo - release_at(due)) + " into its interval; newest " +
                 std::to_string(newest));
    // The engine's pass after the resume reads its clock no earlier than
    // resume_hi: the slot after the due one is its first only when the
    // resume came within the slack of the boundary, or the engine was kept
    // off a processor until that slot was due.
    ASSERT_GE(first, due) << "slot " << first << " left after the hold-up though it was overdue";
    const auto late_by = release_at(first) - slack - resume_hi;
    if (late_by > Clock::duration::zero()) {
      const Held held = engine_held(samples, probes, resume_hi, first_packet.at);
      ASSERT_TRUE(held.most() >= late_by)
          << "slot " << due << " was due at the resume, but the first slot released after the "
          << "hold-up was " << first << ", due " << millis(late_by) << " after it; before that "
          << "release the engine " << held.text();
      spoiled = "after the resume the engine " + held.text();
      continue;
    }
    EXPECT_EQ(first_packet.packet.payload, audio)
        << "slot " << first << " left before its packet was taken";
    // Every later slot up to the newest packet leaves with its audio; one
    // is dropped only when a pass comes a whole interval late, which takes
    // the engine held that long (its processor's stall shows up to a probe
    // step shorter). Such a drop is the machine's; it changes neither the
    // due slot nor the counters, which are still judged.
    std::string lost;
    std::optional<Held> held;  // the most the machine did around a lost slot
    for (int k = first + 1; k <= newest; ++k) {
      SCOPED_TRACE(k);
      const auto at = after.find(k);
      if (at != after.end()) {
        EXPECT_EQ(at->second.packet.payload, audio) << "slot " << k << " left without its packet";
        continue;
      }
      lost += " " + std::to_string(k);
      const auto next = after.upper_bound(k);
      const Held around = engine_held(samples, probes, std::prev(next)->second.at,
                                      next == after.end() ? samples.back().at : next->second.at);
      if (!held || around.most() > held->most()) held = around;
    }
    EXPECT_TRUE(!held || held->most() >= kInterval - kProbeStep)
        << "slots" << lost << " never left after the hold-up, while the engine had at most "
        << "this between the releases around them: " << held->text();
    const json last = stop();
    const json& in0 = last["inputs"][0];
    // Only packets behind the slot that was due can be refused (their slots
    // were dropped; one whose slot was dropped only after it was taken, as
    // a loaded machine's passes went on, counts as taken): every packet
    // from the due slot on is taken.
    EXPECT_LE(in0["rejected"].get<int>(), std::max(0, first - kAnchoring));
    EXPECT_EQ(in0["accepted"].get<int>() + in0["rejected"].get<int>(), newest + 1);
    return;
  }
  GTEST_SKIP() << "the machine spoiled all " << kRuns << " runs; the last: " << spoiled;
}

INSTANTIATE_TEST_SUITE_P(Repack, RepackHoldUp,
                         ::testing::Values(HoldUp{false, 15}, HoldUp{true, 10}, HoldUp{true, 20}),
                         [](const auto& info) {
                           return std::string(info.param.with_b ? "WithB" : "WithoutB") +
                                  std::to_string(info.param.hold_ms) + "ms";
                         });

// Reads one output on a thread of its own while the engine sends, so a
// test whose sender must keep time need not stop to read: every packet, the
// engine's scheduler times as each came, and how many datagrams the socket
// dropped for want of room. The reader runs below the engine's priority
// where the system allows it, so it keeps up on a busy machine without
// holding the engine up.
class OutputTap {
 public:
  OutputTap(int fd, pid_t engine) : fd_(fd), engine_(engine) {
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    (void)set_receive_buffer(fd, 4 << 20);
    samples_.push_back(sample());
    thread_ = std::thread([this] { run(); });
  }
  ~OutputTap() { stop(); }
  OutputTap(const OutputTap&) = delete;
  OutputTap& operator=(const OutputTap&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
      samples_.push_back(sample());
    }
  }
  // After stop():
  const std::vector<RtpPacket>& heard() const { return heard_; }
  const std::vector<EngineSample>& samples() const { return samples_; }
  uint32_t dropped() const { return dropped_last_ - dropped_first_; }
  int malformed() const { return malformed_; }

 private:
  EngineSample sample() const {
    return {Clock::now(), scheduler_times(engine_).value_or(SchedulerTimes{})};
  }

  // Reads until stopped, then what is still queued: everything sent before
  // stop() is heard however far behind a loaded machine left the reader.
  void run() {
    const RealtimeScope realtime(kProbePriority);
    std::array<uint8_t, 2048> buffer{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t))];
    bool first = true;
    for (;;) {
      const bool stopping = done_;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, stopping ? 0 : 20) != 1) {
        if (stopping) break;
        continue;
      }
      iovec part{buffer.data(), buffer.size()};
      msghdr m{};
      m.msg_iov = &part;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
      if (n < 0) continue;
      // The socket's count of datagrams it had to drop so far.
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        std::memcpy(&dropped_last_, CMSG_DATA(c), sizeof dropped_last_);
        if (first) dropped_first_ = dropped_last_;
        first = false;
      }
      samples_.push_back(sample());
      auto p = RtpPacket::parse(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
      if (!p) {
        ++malformed_;
        continue;
      }
      heard_.push_back(std::move(*p));
    }
  }

  int fd_;
  pid_t engine_;
  std::atomic<bool> done_{false};
  std::vector<RtpPacket> heard_;
  std::vector<EngineSample> samples_;
  uint32_t dropped_first_ = 0;
  uint32_t dropped_last_ = 0;
  int malformed_ = 0;
  std::thread thread_;
};

// One mono L16 input of 1 ms packets in bursts of 50, with pauses that
// alternate just short of the 100 ms idle and just beyond it: the window
// re-anchors (its SSRC moves on by one anchoring) over exactly the pauses
// whose two packets arrived 100 ms or more apart, wherever the engine's
// passes fell around them. Each pause is measured in the sender's own
// record of when the packets left.
TEST_F(RepackE2E, PauseReanchorsExactlyWhenItsPacketsArrived100MsApart) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  constexpr nanoseconds kIdle = Millis(100);
  constexpr nanoseconds kUnsure = microseconds(200);  // pauses this near 100 ms are not judged
  constexpr nanoseconds kPause[2] = {microseconds(99'500), microseconds(100'500)};
  constexpr nanoseconds kPacket = Millis(1);
  constexpr nanoseconds kLatency = Millis(10);
  constexpr nanoseconds kReleased = Millis(30);  // a packet's slot has left by then
  constexpr int kBurst = 50;
  // A burst ends with this many packets sent back to back, in consecutive
  // slots: the last one placed before the pause, which starts the idle,
  // then lies within microseconds of the last one sent as long as any of
  // them leaves with its audio.
  constexpr int kTail = 4;
  constexpr int kWant = 6;        // judged pauses of each kind
  constexpr int kMaxPauses = 24;  // in one run
  add_outputs(1);
  const auto audio = pcm(0, 1, 48, 2);
  const char* const kind[2] = {"short", "long"};
  int judged[2] = {0, 0};
  std::string set_aside;  // what kept pauses from being judged, as measured
  for (int run = 0; run < kRuns && (judged[0] < kWant || judged[1] < kWant); ++run) {
    start(1, [&] {
      return std::vector<std::string>{"--repack-pcm-matrix", "l16", "48", out(0, 97), "1",
                                      "1:" + in(0)};
    });
    struct Sent {
      Clock::time_point planned, before, after;
      uint32_t slot;  // timestamp = kTs0 + 48 x slot
    };
    std::vector<Sent> sends;
    std::vector<size_t> bursts;  // index of each burst's first packet
    StallProbes probes(kProbeStep, kProbePriority);
    OutputTap tap(outs[0]->fd(), engine->pid());
    {
      const RealtimeScope realtime;
      const PinnedToThisCpu pinned;
      auto datagram = rtp(96, 0, kTs0, 0x51, audio).build();
      const auto origin = Clock::now() + Millis(1);
      auto next = origin;
      // A send after a long sleep leaves a little late; the next pause is
      // shortened by what the last one overran, so both kinds stay clear
      // of 100 ms.
      nanoseconds wake_late = microseconds(150);
      int clear[2] = {0, 0};
      for (int burst = 0;; ++burst) {
        bursts.push_back(sends.size());
        for (int m = 0; m < kBurst; ++m) {
          std::this_thread::sleep_until(next);
          const auto before = Clock::now();
          // 48 frames for every millisecond since the start, so a packet
          // after a pause the window outlasted still falls inside its span.
          const auto elapsed = uint32_t(std::llround(double((before - origin).count()) / 1e6));
          const uint32_t slot = sends.empty() ? elapsed : std::max(sends.back().slot + 1, elapsed);
          const uint32_t ts = kTs0 + 48u * slot;
          const uint16_t seq = uint16_t(sends.size());
          datagram[2] = uint8_t(seq >> 8), datagram[3] = uint8_t(seq);
          for (int b = 0; b < 4; ++b) datagram[4 + b] = uint8_t(ts >> (24 - 8 * b));
          ASSERT_TRUE(sender.send_to(in_ports[0], datagram));
          sends.push_back({next, before, Clock::now(), slot});
          if (m == 0 && burst > 0) {
            const Sent& l = sends[sends.size() - 2];
            const Sent& n = sends.back();
            wake_late = std::clamp(nanoseconds(n.before - n.planned), nanoseconds(0),
                                   nanoseconds(microseconds(400)));
            clear[0] += n.after - l.before < kIdle - kUnsure;
            clear[1] += n.before - l.after >= kIdle + kUnsure;
          }
          if (m < kBurst - kTail) next += kPacket;
          // A stalled sender picks up from now rather than rushing.
          if (Clock::now() > next + kPacket / 2) next = Clock::now();
        }
        if ((clear[0] > kWant && clear[1] > kWant) || burst == kMaxPauses) break;
        next = sends.back().before + kPause[burst % 2] - wake_late;
      }
    }
    std::this_thread::sleep_for(kReleased);
    tap.stop();
    probes.stop();
    bursts.push_back(sends.size());

    // What the output says each packet became: the SSRC of its slot's audio.
    std::map<uint32_t, size_t> sent_as;  // slot -> index into sends
    for (size_t k = 0; k < sends.size(); ++k) sent_as[sends[k].slot] = k;
    std::map<size_t, uint32_t> ssrc_of;
    for (const RtpPacket& p : tap.heard()) {
      const uint32_t offset = p.timestamp - kTs0;
      EXPECT_EQ(offset % 48, 0u);
      if (std::all_of(p.payload.begin(), p.payload.end(), [](uint8_t b) { return b == 0; }))
        continue;
      const auto at = sent_as.find(offset / 48);
      if (at == sent_as.end()) {
        ADD_FAILURE() << "audio in slot " << offset / 48 << ", for which nothing was sent";
        continue;
      }
      EXPECT_EQ(p.payload, audio) << "slot " << offset / 48;
      ssrc_of[at->second] = p.ssrc;
    }
    EXPECT_EQ(tap.malformed(), 0);
    const std::string dropped =
        tap.dropped() > 0 ? ", this test's socket dropped " + std::to_string(tap.dropped()) : "";
    nanoseconds sender_late{0};
    for (const Sent& x : sends)
      sender_late = std::max(sender_late, nanoseconds(x.before - x.planned));

    // A burst none of whose audio left: losing 50 packets takes the engine
    // held back for most of the burst.
    std::vector<bool> heard_burst(bursts.size() - 1);
    for (size_t b = 0; b + 1 < bursts.size(); ++b) {
      heard_burst[b] = ssrc_of.lower_bound(bursts[b]) != ssrc_of.lower_bound(bursts[b + 1]);
      if (heard_burst[b]) continue;
      const Held held = engine_held(tap.samples(), probes, sends[bursts[b]].before,
                                    sends[bursts[b + 1] - 1].after + kReleased);
      if (held.most() >= (kBurst - kTail) * kPacket - kLatency || tap.dropped() > 0) {
        set_aside += "burst " + std::to_string(b) + " unheard (the engine " + held.text() +
                     dropped + "); ";
      } else {
        ADD_FAILURE() << "burst " << b << ": none of its packets left with audio, while the "
                      << "sender ran at most " << millis(sender_late) << " late and the engine "
                      << held.text();
      }
    }
    for (size_t b = 0; b + 2 < bursts.size(); ++b) {
      if (!heard_burst[b] || !heard_burst[b + 1]) continue;
      const size_t last = bursts[b + 1] - 1, next = bursts[b + 1];
      const size_t i = std::prev(ssrc_of.lower_bound(next))->first;  // last heard before the pause
      const size_t j = ssrc_of.lower_bound(next)->first;             // first heard after it
      const std::string pause = "pause after burst " + std::to_string(b);
      // Another stall of 100 ms between the two heard packets would anchor
      // on its own.
      nanoseconds stall{0};
      for (size_t k = i + 1; k <= j; ++k)
        if (k != next) stall = std::max(stall, nanoseconds(sends[k].after - sends[k - 1].before));
      if (stall >= kIdle - kUnsure) {
        set_aside += pause + ": the sender stalled " + millis(stall) + " inside a burst; ";
        continue;
      }
      // Idle runs from the arrival of the last packet placed, somewhere
      // from packet i to the burst's last, to that of the first packet
      // after the pause (judged whether placed or not).
      const nanoseconds shortest = sends[next].before - sends[last].after;
      const nanoseconds longest = sends[next].after - sends[i].before;
      int expected;
      if (shortest >= kIdle + kUnsure) {
        expected = 1;
      } else if (longest < kIdle - kUnsure) {
        expected = 0;
      } else if (i + kTail > last) {
        set_aside += pause + " measured " + millis(shortest) + " to " + millis(longest) + "; ";
        continue;
      } else {
        // Not one of the burst's last packets left with its audio: a pass
        // an interval late drops a slot, a hold-up of a latency refuses a
        // packet, and which was placed last is unknown.
        const Held held = engine_held(tap.samples(), probes, sends[i].before,
                                      sends[last].after + kReleased);
        if (held.most() >= kPacket - kProbeStep || tap.dropped() > 0) {
          set_aside += pause + ": its last packets left no audio (the engine " + held.text() +
                       dropped + "); ";
        } else {
          ADD_FAILURE() << pause << ": packets " << i + 1 << " to " << last
                        << " left no audio, while the engine " << held.text();
        }
        continue;
      }
      ++judged[expected];
      EXPECT_EQ(anchorings_between(ssrc_of[i], ssrc_of[j]), uint32_t(expected))
          << pause << " (" << kind[expected] << "): packets " << last << " and " << next
          << " arrived " << millis(shortest) << " to "
          << millis(sends[next].after - sends[last].before) << " apart (from heard packet " << i
          << ", at most " << millis(longest) << "); output SSRC " << ssrc_of[i] << " then "
          << ssrc_of[j];
    }
    const json last = stop();
    EXPECT_EQ(last["received"].get<size_t>(), sends.size());
    EXPECT_EQ(last["valid_input"].get<size_t>() + last["rejected"].get<size_t>(), sends.size());
    if (HasFailure()) return;
  }
  if (judged[0] < kWant || judged[1] < kWant)
    GTEST_SKIP() << "in " << kRuns << " runs only " << judged[0] << " short and " << judged[1]
                 << " long pauses could be judged; set aside: " << set_aside;
}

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
