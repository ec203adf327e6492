// Vocabulary for the bridge's end-to-end tests: one engine run on loopback
// with its receivers, test-side RTP streams in every wire format, an AM824
// writer and reader written from IEC 60958 / AES3 alone, and the status
// lines read back as ordered JSON.
//
//  BridgeUnderTest  binds its two receivers (destinations A and B) first,
//                   picks free input ports just before spawning the engine,
//                   and spawns again with fresh ports when one was taken in
//                   between. While a test paces its sends it keeps draining
//                   the receivers and the engine's standard output, with the
//                   time each datagram and line was read.
//  InputStream      the packets of one sender: format, channels, frames per
//                   packet, SSRC, first sequence number and timestamp, and a
//                   sample function of (absolute frame, channel).
//  Am824 helpers    AES3 professional channel status with its CRCC, labels
//                   with preamble code, C and even parity; the reader checks
//                   every label of an engine payload and returns its samples.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quillon::bridgetest {

using test::EngineProcess;
using test::Millis;
using test::RtpPacket;
using test::UdpSocket;
using test::free_udp_port;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr Millis kBound(10000);  // upper bound for any single wait

enum class Format { am824, l16, l24 };

const char* format_word(Format f);
// Bytes per sample on the wire: 4 (AM824 quadlet), 2, 3.
uint32_t sample_bytes(Format f);

// A sample on the 24-bit scale, -8388608..8388607. An L16 side carries only
// the top 16 bits: quantize() drops the low byte the way the wire does.
int32_t quantize(int32_t v, Format f);

// --- AES3 channel status and AM824 quadlets ---

using CsBlock = std::array<uint8_t, 24>;
// CRC-8, generator x^8 + x^4 + x^3 + x^2 + 1, preset to ones, bits taken
// least significant first (AES3 channel-status CRCC), over `length` bytes.
uint8_t aes3_crcc(const uint8_t* bytes, size_t length);
// Professional block: linear PCM, no emphasis, 48 kHz, two-channel mode,
// 24-bit words, reliability flags, CRCC in byte 23. The engine writes this
// same block, and its decoder qualifies it.
CsBlock professional_block();
inline bool cs_bit(const CsBlock& b, uint32_t i) { return ((b[i / 8] >> (i % 8)) & 1) != 0; }

// Label of one subframe: preamble code (0x30 block start, 0x10 other
// subframe 1, 0x00 subframe 2), C, and P making the 24 sample bits, C and P
// even (U and V clear).
uint8_t am824_label(uint32_t channel, uint32_t block_position, bool c, int32_t sample);

// Writes `frames` x `channels` quadlets; frame f sits at channel-status
// block position (first_position + f) mod 192.
std::vector<uint8_t> am824_payload(const std::vector<int32_t>& samples, uint32_t channels,
                                   uint32_t frames, uint64_t first_position);

// Reads an AM824 payload written for `channels` channels whose first frame is
// at block position `first_position`: every label must carry the right
// preamble code and channel-status bit of professional_block(), clear U and
// V, and even parity. Returns the samples, or nullopt with `fault` saying
// which quadlet is wrong.
std::optional<std::vector<int32_t>> read_am824(const std::vector<uint8_t>& payload,
                                               uint32_t channels, uint64_t first_position,
                                               std::string& fault);

// --- PCM payloads ---

std::vector<uint8_t> pcm_payload(const std::vector<int32_t>& samples, Format f);
std::vector<int32_t> read_pcm(const std::vector<uint8_t>& payload, Format f);

// --- one sender's packets ---

struct InputStream {
  Format format = Format::l24;
  uint32_t channels = 2;
  uint32_t frames = 48;  // per packet
  uint8_t payload_type = 96;
  uint32_t ssrc = 0x5EED0001;
  uint16_t seq0 = 1000;
  uint32_t ts0 = 48000;
  // Sample of absolute frame `frame` (0 = first frame of packet 0) and
  // channel `ch`, on the 24-bit scale; quantized to the format.
  std::function<int32_t(uint64_t frame, uint32_t ch)> sample;

  uint16_t seq(uint64_t i) const { return static_cast<uint16_t>(seq0 + i); }
  uint32_t ts(uint64_t i) const { return static_cast<uint32_t>(ts0 + i * frames); }
  // The samples of packet i (frames x channels, interleaved), quantized.
  std::vector<int32_t> samples(uint64_t i) const;
  // RTP datagram of packet i (AM824: block position follows the frame index,
  // so packet 0 starts a channel-status block).
  std::vector<uint8_t> datagram(uint64_t i) const;
};

// Deterministic, full-range, different for every frame and channel; packet 0
// begins with the extremes.
int32_t noise_sample(uint64_t frame, uint32_t ch);
// round(amplitude x 2^23 x sin(2 pi hz n / rate)), clamped.
int32_t sine_sample(double hz, double amplitude, double rate, uint64_t n);

// --- what the engine sent ---

struct Received {
  std::vector<uint8_t> bytes;
  RtpPacket rtp;
  Clock::time_point at;
};

struct StatusLine {
  std::string text;
  Json json;
  Clock::time_point at;
};

// Parsed "sent=%llu rejected=%llu send_errors=%llu" line.
struct CounterLine {
  unsigned long long sent = 0, rejected = 0, send_errors = 0;
};


class BridgeUnderTest {
 public:
  BridgeUnderTest();

  // Starts the engine with `words`, where $RX, $RXB, $TX and $TXB become the
  // input ports and this object's receiver ports. Waits for "ready" on
  // stderr and, with "--json-status", reads the ready line. False (with a
  // test failure) when the engine does not come up.
  bool start(const std::string& words);

  uint16_t rx_port() const { return rx_; }
  uint16_t rxb_port() const { return rxb_; }
  uint16_t tx_port() const { return dest_a_.port(); }
  uint16_t txb_port() const { return dest_b_.port(); }
  EngineProcess& process() { return *proc_; }
  // Whether the engine's main thread, the one that runs its loop, runs
  // under SCHED_FIFO (it asks once the loop starts; the system may refuse).
  bool engine_realtime() const;
  // Taken just before the engine that came up was spawned: its loop, and so
  // the clock of its stats lines, started later.
  Clock::time_point started_at() const { return started_at_; }
  const Json& ready() const { return ready_; }
  const std::string& ready_text() const { return ready_text_; }

  bool send_a(const std::vector<uint8_t>& datagram) { return peer_a_.send_to(rx_, datagram); }
  bool send_b(const std::vector<uint8_t>& datagram) { return peer_b_.send_to(rxb_, datagram); }

  // Drains both receivers and standard output until `t`.
  void wait_until(Clock::time_point t);
  // Drains until destination A has at least `count` datagrams (or `bound`).
  bool wait_for_outputs(size_t count, Millis bound = kBound);
  // Keeps draining for `quiet` after the last datagram arrived.
  void settle(Millis quiet);
  // Drains until a stats line reports at least `count` datagrams received
  // (or `bound`): by then the engine has handled every one of them, however
  // far a busy machine let it fall behind the sender. Needs "--json-status";
  // waits up to a second for the next line.
  bool wait_for_received(uint64_t count, Millis bound = kBound);

  const std::vector<Received>& out_a() const { return out_a_; }
  const std::vector<Received>& out_b() const { return out_b_; }
  const std::vector<StatusLine>& lines() const { return lines_; }

  // Closes standard input, waits for the exit, reads what is left. Returns
  // the exit status.
  int stop();
  // Waits for an exit already requested some other way.
  int finish();

  // The final stats line (checked to be the last line and marked final).
  std::optional<Json> final_stats() const;
  // The counter line: the last line of standard error.
  std::optional<CounterLine> counter_line();

 private:
  void drain(std::chrono::nanoseconds wait);

  std::unique_ptr<EngineProcess> proc_;
  Clock::time_point started_at_{};
  UdpSocket dest_a_, dest_b_, peer_a_, peer_b_;
  uint16_t rx_ = 0, rxb_ = 0;
  Json ready_;
  std::string ready_text_;
  std::vector<Received> out_a_, out_b_;
  std::vector<StatusLine> lines_;
};

// Sends packet i of the plan at start + i x `spacing`, draining meanwhile.
// Slots are absolute: a late slot is followed by the ones already due at
// once, so the sender keeps its rate, and how late the worst slot came is
// kept: on a busy machine the test's own sending is late too, and what the
// engine then does is an answer to that input, not to the plan.
class Pacer {
 public:
  explicit Pacer(BridgeUnderTest& b, std::chrono::microseconds spacing = Millis(1))
      : bridge_(b), spacing_(spacing), start_(Clock::now()) {}
  // Waits until slot i's time.
  void slot(uint64_t i) {
    const Clock::time_point due = start_ + spacing_ * static_cast<int64_t>(i);
    bridge_.wait_until(due);
    worst_late_ = std::max(worst_late_, Clock::now() - due);
  }
  // The latest that any slot so far was reached.
  std::chrono::nanoseconds worst_late() const { return worst_late_; }

 private:
  BridgeUnderTest& bridge_;
  std::chrono::microseconds spacing_;
  Clock::time_point start_;
  std::chrono::nanoseconds worst_late_{0};
};

// Keys of a bridge stats line, in the order the line must carry them.
extern const std::vector<std::string> kStatsKeys;
std::vector<std::string> keys_of(const Json& object);

}  // namespace quillon::bridgetest
