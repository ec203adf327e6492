/*
 * Builds the RTP inputs a bridge engine test sends and checks what comes back. Samples come from
 * noise or sine generators and are packed as AM824 quadlets or L16/L24 PCM; read_am824 and
 * read_pcm invert the packing, and read_am824 also checks every AM824 label. BridgeUnderTest
 * starts the engine as a child process with port words substituted. It then repeatedly drains two
 * destination sockets and the engine's stdout status lines into its own lists, which the wait
 * helpers poll. start must succeed before stop or finish, since both use the process it creates.
 */
#include "bridge/bridge_harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace quillon::bridgetest {

// Unknown enum values fall through the switch to "?".
const char* format_word(Format f) {
  switch (f) {
    case Format::am824: return "am824";
    case Format::l16: return "l16";
    case Format::l24: return "l24";
  }
  return "?";
}

// Wire bytes per sample: an AM824 quadlet is 4, L16 is 2 and L24 is 3; an unknown value gives 0.
uint32_t sample_bytes(Format f) {
  switch (f) {
    case Format::am824: return 4;
    case Format::l16: return 2;
    case Format::l24: return 3;
  }
  return 0;
}

// L16 keeps only the top 16 of 24 bits but stays on the 24-bit scale, e.g. 0x123456 becomes 0x1234
// * 256 = 0x123400.
int32_t quantize(int32_t v, Format f) {
  // An arithmetic shift pair keeps the sign: -1 becomes -256.
  return f == Format::l16 ? (v >> 8) * 256 : v;
}

// --- AES3 channel status and AM824 ---

uint8_t aes3_crcc(const uint8_t* bytes, size_t length) {
  // Reflected form of x^8 + x^4 + x^3 + x^2 + 1 (0x1D reversed is 0xB8),
  // because channel-status bits go out least significant first.
  uint8_t crc = 0xFF;
  // Each byte is XORed into the register and then shifted out one bit at a time, low bit first,
  // matching the transmission order.
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) != 0 ? static_cast<uint8_t>((crc >> 1) ^ 0xB8)
                                                       : static_cast<uint8_t>(crc >> 1);
  }
  return crc;
}

// Bytes 3 to 21 stay zero; the CRCC covers bytes 0 to 22.
CsBlock professional_block() {
  CsBlock b{};
  b[0] = 0xA5;  // professional, audio, no emphasis, unlocked, 48 kHz
  b[1] = 0x08;  // two-channel mode
  b[2] = 0x2C;  // 24-bit maximum and encoded word length
  b[22] = 0xE0; // bytes 6-21 unreliable
  b[23] = aes3_crcc(b.data(), 23);
  return b;
}

// Even channels carry subframe 1, coded 0x10, or 0x30 at block position 0. P is set so that the 24
// sample bits plus C plus P hold an even number of ones. Example: silence at position 0 with C = 1
// gives one 1, so P is set and the label is 0x30|0x04|0x08 = 0x3C.
uint8_t am824_label(uint32_t channel, uint32_t block_position, bool c, int32_t sample) {
  uint8_t label = 0x00;  // subframe 2
  if (channel % 2 == 0) label = block_position == 0 ? 0x30 : 0x10;
  // The mask drops the sign-extension bits above bit 23 of negative samples.
  const int ones = std::popcount(static_cast<uint32_t>(sample) & 0xFFFFFFu) + (c ? 1 : 0);
  if (c) label |= 0x04;
  if (ones % 2 != 0) label |= 0x08;
  return label;
}

// Quadlets are frame-major and interleaved by channel. first_position counts frames from the
// stream start, so frame f sits at block position (first_position + f) % 192. samples must hold
// frames * channels values.
std::vector<uint8_t> am824_payload(const std::vector<int32_t>& samples, uint32_t channels,
                                   uint32_t frames, uint64_t first_position) {
  static const CsBlock block = professional_block();
  std::vector<uint8_t> out;
  out.reserve(size_t{frames} * channels * 4);
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t pos = static_cast<uint32_t>((first_position + f) % 192);
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const int32_t s = samples[size_t{f} * channels + ch];
      out.push_back(am824_label(ch, pos, cs_bit(block, pos), s));
      // Three big-endian sample bytes follow the label; the int32's top byte is dropped.
      out.push_back(static_cast<uint8_t>(s >> 16));
      out.push_back(static_cast<uint8_t>(s >> 8));
      out.push_back(static_cast<uint8_t>(s));
    }
  }
  return out;
}

namespace {

int32_t signed24(uint32_t v) {
  return (v & 0x800000u) != 0 ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
}

}  // namespace

// Checks each quadlet against the position-derived preamble and C bit, zero U and V, and even
// parity. On the first bad quadlet it returns nullopt and writes which check failed into fault.
// Otherwise it returns the sign-extended samples.
std::optional<std::vector<int32_t>> read_am824(const std::vector<uint8_t>& payload,
                                               uint32_t channels, uint64_t first_position,
                                               std::string& fault) {
  static const CsBlock block = professional_block();
  // The channels == 0 test also keeps the modulo from dividing by zero.
  if (channels == 0 || payload.size() % (size_t{channels} * 4) != 0) {
    fault = "payload of " + std::to_string(payload.size()) + " bytes is not whole frames";
    return std::nullopt;
  }
  const size_t frames = payload.size() / (size_t{channels} * 4);
  std::vector<int32_t> samples;
  samples.reserve(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    const uint32_t pos = static_cast<uint32_t>((first_position + f) % 192);
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const uint8_t* q = payload.data() + (f * channels + ch) * 4;
      const uint32_t raw = uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
      const uint8_t label = q[0];
      const uint8_t preamble = ch % 2 == 0 ? (pos == 0 ? 0x30 : 0x10) : 0x00;
      const bool c = cs_bit(block, pos);
      // The parity count takes the label's low nibble (P, C, U, V) with the 24 sample bits, the
      // same total am824_label makes even.
      const int ones = std::popcount(raw) + std::popcount(static_cast<unsigned>(label & 0x0F));
      const char* wrong = nullptr;
      // The checks run in this order, so only the first failing rule is reported.
      if ((label & 0xC0) != 0) wrong = "label outside IEC 60958 data";
      else if ((label & 0x30) != preamble) wrong = "preamble code";
      else if (((label & 0x04) != 0) != c) wrong = "channel-status bit";
      else if ((label & 0x03) != 0) wrong = "U or V set";
      else if (ones % 2 != 0) wrong = "odd parity";
      if (wrong != nullptr) {
        char text[160];
        std::snprintf(text, sizeof text, "frame %zu (block position %u) channel %u label 0x%02X: %s",
                      f, pos, ch, label, wrong);
        fault = text;
        return std::nullopt;
      }
      samples.push_back(signed24(raw));
    }
  }
  return samples;
}

// --- PCM ---

std::vector<uint8_t> pcm_payload(const std::vector<int32_t>& samples, Format f) {
  // L16 sends bits 23..8 big-endian; L24 sends all 24 bits. For example 0x123456 goes out as 0x12
  // 0x34 or as 0x12 0x34 0x56.
  std::vector<uint8_t> out;
  for (int32_t s : samples) {
    if (f == Format::l16) {
      const int32_t v = s >> 8;
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    } else {
      out.push_back(static_cast<uint8_t>(s >> 16));
      out.push_back(static_cast<uint8_t>(s >> 8));
      out.push_back(static_cast<uint8_t>(s));
    }
  }
  return out;
}

// The inverse of pcm_payload; a trailing partial sample is ignored. Re-scaling L16 by 256 makes
// read_pcm(pcm_payload(s)) equal quantize(s).
std::vector<int32_t> read_pcm(const std::vector<uint8_t>& payload, Format f) {
  std::vector<int32_t> out;
  if (f == Format::l16) {
    for (size_t i = 0; i + 1 < payload.size(); i += 2) {
      out.push_back(int32_t{static_cast<int16_t>(payload[i] << 8 | payload[i + 1])} * 256);
    }
  } else {
    for (size_t i = 0; i + 2 < payload.size(); i += 3) {
      out.push_back(signed24(uint32_t{payload[i]} << 16 | uint32_t{payload[i + 1]} << 8 |
                             payload[i + 2]));
    }
  }
  return out;
}

// --- streams ---

std::vector<int32_t> InputStream::samples(uint64_t i) const {
  // Packet i covers absolute frames i*frames onward. Values are quantized, so they equal what the
  // format can carry back.
  std::vector<int32_t> out;
  out.reserve(size_t{frames} * channels);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
      out.push_back(quantize(sample(i * frames + f, ch), format));
    }
  }
  return out;
}

std::vector<uint8_t> InputStream::datagram(uint64_t i) const {
  RtpPacket p;
  p.payload_type = payload_type;
  p.sequence = seq(i);
  p.timestamp = ts(i);
  p.ssrc = ssrc;
  // For AM824, first_position is i*frames, so packet 0's first frame is a block start and later
  // packets continue the count.
  p.payload = format == Format::am824 ? am824_payload(samples(i), channels, frames, i * frames)
                                      : pcm_payload(samples(i), format);
  return p.build();
}

// Frame 0 gives the two full-scale extremes, alternating by channel. Other frames take the low 24
// bits of a splitmix64 mix of frame*64 + ch as a signed sample.
int32_t noise_sample(uint64_t frame, uint32_t ch) {
  if (frame == 0) return ch % 2 == 0 ? -8388608 : 8388607;
  uint64_t z = frame * 64 + ch + 0x9E3779B97F4A7C15ull;  // splitmix64
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return signed24(static_cast<uint32_t>(z & 0xFFFFFF));
}

// Amplitude 1.0 can round to +8388608, which the clamp turns into 8388607.
int32_t sine_sample(double hz, double amplitude, double rate, uint64_t n) {
  const double v = std::round(amplitude * 8388608.0 *
                              std::sin(2.0 * M_PI * hz * static_cast<double>(n) / rate));
  if (v > 8388607.0) return 8388607;
  if (v < -8388608.0) return -8388608;
  return static_cast<int32_t>(v);
}

// --- the engine run ---

BridgeUnderTest::BridgeUnderTest() {
  // All four test sockets must have opened for any run to mean anything.
  EXPECT_TRUE(dest_a_.ok() && dest_b_.ok() && peer_a_.ok() && peer_b_.ok());
}

// $RX and $RXB become two distinct freshly picked ports, and $TX and $TXB become the destination
// socket ports. A bind clash retries with new ports, up to 8 times. Readiness is "ready\n" on
// stderr within kBound. With --json-status, the next stdout line must also parse as JSON and is
// kept.
bool BridgeUnderTest::start(const std::string& words) {
  const bool json = words.find("--json-status") != std::string::npos;
  for (int attempt = 0; attempt < 8; ++attempt) {
    rx_ = free_udp_port();
    // Repeats the pick until the second input port differs from the first.
    do rxb_ = free_udp_port();
    while (rxb_ == rx_);
    std::vector<std::string> args;
    std::istringstream in(words);
    for (std::string w; in >> w;) {
      if (w == "$RX") w = std::to_string(rx_);
      else if (w == "$RXB") w = std::to_string(rxb_);
      else if (w == "$TX") w = std::to_string(dest_a_.port());
      else if (w == "$TXB") w = std::to_string(dest_b_.port());
      args.push_back(w);
    }
    proc_ = std::make_unique<EngineProcess>();
    started_at_ = Clock::now();
    if (!proc_->start(args)) return false;
    if (proc_->wait_stderr_contains("ready\n", kBound)) {
      if (json) {
        const auto line = proc_->read_stdout_line(kBound);
        if (!line) {
          ADD_FAILURE() << "no ready line on stdout";
          return false;
        }
        ready_text_ = *line;
        // The non-throwing parse marks bad text as discarded instead of raising.
        ready_ = Json::parse(*line, nullptr, false);
        if (ready_.is_discarded()) {
          ADD_FAILURE() << "ready line is not JSON: " << *line;
          return false;
        }
      }
      return true;
    }
    const int status = proc_->wait_exit(kBound);
    // Another test took an input port between our pick and the engine's bind.
    if (status == 1 && proc_->stderr_text().find("Address already in use") != std::string::npos) {
      continue;
    }
    ADD_FAILURE() << "engine not ready (exit " << status << "): " << proc_->stderr_text();
    return false;
  }
  ADD_FAILURE() << "no free input port after 8 attempts";
  return false;
}

// An optional ppoll waits up to `wait` for either socket. Every queued datagram on both is then
// read without blocking, timestamped and parsed as RTP. Any complete stdout lines are then
// recorded as status lines.
void BridgeUnderTest::drain(std::chrono::nanoseconds wait) {
  pollfd fds[2] = {{dest_a_.fd(), POLLIN, 0}, {dest_b_.fd(), POLLIN, 0}};
  if (wait.count() > 0) {
    const timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                      static_cast<long>(wait.count() % 1'000'000'000)};
    ::ppoll(fds, 2, &ts, nullptr);
  }
  // 65536 bytes holds any UDP datagram.
  static thread_local std::vector<uint8_t> buf(65536);
  std::vector<Received>* outs[2] = {&out_a_, &out_b_};
  const int sockets[2] = {dest_a_.fd(), dest_b_.fd()};
  for (int i = 0; i < 2; ++i) {
    for (;;) {
      const ssize_t n = ::recv(sockets[i], buf.data(), buf.size(), MSG_DONTWAIT);
      // An empty queue makes the non-blocking recv return -1, ending the loop.
      if (n < 0) break;
      Received r;
      r.bytes.assign(buf.begin(), buf.begin() + n);
      r.at = Clock::now();
      const auto parsed = RtpPacket::parse(r.bytes);
      if (!parsed) {
        ADD_FAILURE() << "engine sent a datagram that is not RTP (" << n << " bytes)";
        // A non-RTP datagram fails the test and is not stored.
        continue;
      }
      r.rtp = *parsed;
      outs[i]->push_back(std::move(r));
    }
  }
  if (proc_) {
    proc_->stdout_text();  // pumps the pipe; read_stdout_line(0) alone does not
    while (auto line = proc_->read_stdout_line(Millis(0))) {
      StatusLine s{*line, Json::parse(*line, nullptr, false), Clock::now()};
      if (s.json.is_discarded()) ADD_FAILURE() << "status line is not JSON: " << *line;
      lines_.push_back(std::move(s));
    }
  }
}

void BridgeUnderTest::wait_until(Clock::time_point t) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= t) break;
    // Sleep to the slot with sub-millisecond precision: spinning here would
    // take a core from the engine when tests run in parallel.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now);
    drain(std::min<std::chrono::nanoseconds>(left, Millis(2)));
  }
  // A final zero-wait drain picks up what arrived right at t.
  drain(Millis(0));
}

bool BridgeUnderTest::wait_for_outputs(size_t count, Millis bound) {
  const auto deadline = Clock::now() + bound;
  while (out_a_.size() < count && Clock::now() < deadline) drain(Millis(5));
  return out_a_.size() >= count;
}

// Returns after `quiet` passes with no new datagram on either output, or after kBound in total.
void BridgeUnderTest::settle(Millis quiet) {
  size_t seen = out_a_.size() + out_b_.size();
  auto last = Clock::now();
  const auto deadline = last + kBound;
  while (Clock::now() - last < quiet && Clock::now() < deadline) {
    drain(Millis(5));
    if (out_a_.size() + out_b_.size() != seen) {
      seen = out_a_.size() + out_b_.size();
      last = Clock::now();
    }
  }
}

bool BridgeUnderTest::engine_realtime() const {
  if (!proc_ || !proc_->running()) return false;
  const int policy = sched_getscheduler(proc_->pid());
  // The policy may carry the reset-on-fork flag, so it is masked off before comparing; only
  // SCHED_FIFO counts.
  return policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
}

bool BridgeUnderTest::wait_for_received(uint64_t count, Millis bound) {
  const auto deadline = Clock::now() + bound;
  const auto reached = [&] {
    // Only the latest status line is consulted, and it must carry "received".
    return !lines_.empty() && lines_.back().json.contains("received") &&
           lines_.back().json["received"].get<uint64_t>() >= count;
  };
  while (!reached() && Clock::now() < deadline) drain(Millis(5));
  return reached();
}

int BridgeUnderTest::stop() {
  // Needs a started process; proc_ is used unchecked.
  proc_->close_stdin();
  return finish();
}

int BridgeUnderTest::finish() {
  const int status = proc_->wait_exit(kBound);
  // Draining after the exit collects the last datagrams and status lines.
  drain(Millis(0));
  return status;
}

std::optional<Json> BridgeUnderTest::final_stats() const {
  if (lines_.empty()) return std::nullopt;
  const Json& last = lines_.back().json;
  // Only a last line that is an object with "final" equal to true counts as final stats.
  if (!last.is_object() || !last.contains("final") || last["final"] != true) return std::nullopt;
  return last;
}

std::optional<CounterLine> BridgeUnderTest::counter_line() {
  std::string text = proc_->stderr_text();
  // Without a trailing newline the last line may be incomplete, so nothing is parsed.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.pop_back();
  const size_t nl = text.rfind('\n');
  const std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  CounterLine c;
  if (std::sscanf(line.c_str(), "sent=%llu rejected=%llu send_errors=%llu", &c.sent, &c.rejected,
                  &c.send_errors) != 3) {
    return std::nullopt;
  }
  char again[128];
  std::snprintf(again, sizeof again, "sent=%llu rejected=%llu send_errors=%llu", c.sent,
                c.rejected, c.send_errors);
  // Reprinting and comparing rejects lines that sscanf accepts but that differ from the exact
  // form, such as trailing text or leading zeros; "sent=5 rejected=0 send_errors=0" passes.
  if (line != again) return std::nullopt;
  return c;
}

const std::vector<std::string> kStatsKeys = {
    "event",         "received",           "sent",
    "rejected",      "send_errors",        "unqualified",
    "missing",       "source_resets",      "src_underruns",
    "src_faults",    "src_pressure_events", "src_pressure_dropped",
    "valid_input",   "input_peak",         "output_peak",
    "ptp_egress",    "ptp_observer",       "rx_a",
    "rx_b",          "merge_mismatches",   "merge_sequence_rejects",
    "both_inputs_down", "tx_a",            "tx_b",
    "final"};

// Keys come in the object's own iteration order; a non-object gives an empty list.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace quillon::bridgetest
