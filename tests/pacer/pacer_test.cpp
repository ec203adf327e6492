// Resampled output pacing, driven with an injected clock: a simulated media
// loop feeds 1 ms input blocks and runs the send step on a 0.25 ms pass grid;
// packets go to a loopback socket and are checked there. Resampled sample
// values are never compared exactly; counts, sequence numbers, timestamps,
// SSRCs and send times are.
#include "pacer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "support/test_support.h"

namespace quillon {
namespace {

using test::Millis;
using test::RtpPacket;
using test::UdpSocket;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kPass = 250'000;  // simulated loop pass
constexpr double kPi = 3.14159265358979323846;

uint64_t read_clock(void* user) { return *static_cast<uint64_t*>(user); }

// Bytes per sample of each output format (AM824: one quadlet).
size_t sample_bytes(WireFormat f) { return f == WireFormat::am824 ? 4 : f == WireFormat::l16 ? 2 : 3; }

class PacerTest : public ::testing::Test {
 public:
  void TearDown() override {
    if (stage_ != nullptr) {
      EXPECT_EQ(resampler_destroy(stage_), 0);
    }
  }

  void setup(uint32_t in_rate, uint32_t out_rate, WireFormat format, uint32_t channels = 2) {
    ASSERT_TRUE(rx_.ok());
    ASSERT_TRUE(tx_.ok());
    in_rate_ = in_rate;
    ASSERT_EQ(resampler_create(&stage_, channels, in_rate, out_rate, out_rate / 1000), 0);
    if (format == WireFormat::am824) {
      ASSERT_EQ(am824_encoder_init(&encoder_, channels), 0);
    }
    out_.targets.fds[0] = tx_.fd();
    out_.targets.addresses[0].sin_family = AF_INET;
    out_.targets.addresses[0].sin_port = htons(rx_.port());
    out_.targets.addresses[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out_.targets.count = 1;
    ctx_.resampler = stage_;
    ctx_.encoder = &encoder_;
    ctx_.tx_format = format;
    ctx_.tx_pt = 97;
    ctx_.channels = channels;
    ctx_.input_frames = in_rate / 1000;
    ctx_.output_frames = out_rate / 1000;
    ctx_.output = &out_;
    ctx_.clock = read_clock;
    ctx_.clock_user = &clock_;
  }

  // Feeds the next input block: a 1 kHz half-scale sine on every channel,
  // as mapped 24-bit big-endian samples.
  int feed(uint16_t sequence, uint32_t timestamp, uint64_t now) {
    const uint32_t frames = ctx_.input_frames;
    std::vector<uint8_t> block(static_cast<size_t>(frames) * ctx_.channels * 3);
    for (uint32_t i = 0; i < frames; ++i, ++phase_) {
      const double v = 0.5 * std::sin(2 * kPi * 1000.0 * static_cast<double>(phase_) / in_rate_);
      const int32_t s = static_cast<int32_t>(std::lrint(v * 8388608.0));
      for (uint32_t c = 0; c < ctx_.channels; ++c) {
        uint8_t* p = &block[(static_cast<size_t>(i) * ctx_.channels + c) * 3];
        p[0] = static_cast<uint8_t>(s >> 16);
        p[1] = static_cast<uint8_t>(s >> 8);
        p[2] = static_cast<uint8_t>(s);
      }
    }
    return pacer_feed(pacer_, ctx_, block.data(), timestamp, sequence, now);
  }

  // One loop pass at `now`: the send step, then (the clock having moved
  // `send_cost` during the send) records whether a packet left.
  int pass(uint64_t now, uint64_t send_cost = 0) {
    clock_ = now + send_cost;
    const uint16_t before = pacer_.sequence;
    const bool was_pending = pacer_.pending;
    const int rc = pacer_send(pacer_, ctx_, now);
    if (was_pending && pacer_.sequence != before) send_times_.push_back(now);
    return rc;
  }

  // Simulates the loop from `from` for `count` input blocks at 1 ms
  // spacing, each followed by passes every 0.25 ms until the next. Input sequence numbers and
  // timestamps continue from `next_seq_` and `next_ts_`.
  void run_input(uint64_t from, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
      const uint64_t t = from + k * kMs;
      ASSERT_EQ(feed(next_seq_, next_ts_, t), kPacerOk);
      if (first_ready_ == 0 && pacer_.pending) first_ready_ = t;
      next_seq_ = static_cast<uint16_t>(next_seq_ + 1);
      next_ts_ += ctx_.input_frames;
      for (uint64_t p = 0; p < kMs; p += kPass) ASSERT_EQ(pass(t + p), kPacerOk);
    }
    end_ = from + count * kMs;
  }

  // Passes without input until `until`.
  void run_idle(uint64_t until) {
    for (uint64_t t = end_; t < until; t += kPass) ASSERT_EQ(pass(t), kPacerOk);
    end_ = until;
  }

  std::vector<RtpPacket> received() {
    std::vector<RtpPacket> out;
    while (auto d = rx_.recv(Millis(50))) {
      auto p = RtpPacket::parse(*d);
      EXPECT_TRUE(p.has_value());
      if (p) out.push_back(*p);
    }
    return out;
  }

  UdpSocket rx_;
  UdpSocket tx_;
  ResamplerStage* stage_ = nullptr;
  Am824Encoder encoder_;
  OutputStream out_ = [] {
    OutputStream o;
    o.ssrc = 0x11223344;
    return o;
  }();
  OutputPacer pacer_{};
  PacerContext ctx_;
  uint64_t clock_ = 0;
  uint32_t in_rate_ = 0;
  uint64_t phase_ = 0;
  uint16_t next_seq_ = 65530;      // wraps during the run
  uint32_t next_ts_ = 4294967000u; // wraps during the run
  uint64_t first_ready_ = 0;
  uint64_t end_ = 0;
  std::vector<uint64_t> send_times_;
};

// The first packet leaves 8 ms after the first output block was ready, the
// next ones on a 1 ms grid; nothing leaves before its deadline.
TEST_F(PacerTest, FirstSendDelayThenOneMillisecondGrid) {
  setup(48000, 96000, WireFormat::l24);
  run_input(1'000 * kMs, 40);
  ASSERT_NE(first_ready_, 0u);
  ASSERT_GE(send_times_.size(), 20u);
  EXPECT_EQ(send_times_[0], first_ready_ + 8 * kMs);
  for (size_t i = 1; i < send_times_.size(); ++i) {
    EXPECT_EQ(send_times_[i] - send_times_[i - 1], kMs) << "packet " << i;
  }
  EXPECT_EQ(received().size(), send_times_.size());
  EXPECT_EQ(out_.stats.src_underruns, 0u);
  EXPECT_EQ(out_.stats.src_faults, 0u);
  EXPECT_EQ(out_.stats.sent, send_times_.size());
}

// A late pass sends at once and the next deadline keeps the 0.75 ms minimum
// gap; the passes after it win the lost time back at that spacing until the
// 1 ms grid that started at the first deadline is reached again.
TEST_F(PacerTest, LatePassIsWonBackOnTheGrid) {
  setup(48000, 96000, WireFormat::l24);
  run_input(1'000 * kMs, 30);
  ASSERT_TRUE(pacer_.pending);
  const uint64_t due = pacer_.deadline_ns;
  ASSERT_EQ(pass(due - 1), kPacerOk);  // not yet
  EXPECT_EQ(pacer_.deadline_ns, due);
  EXPECT_TRUE(pacer_.pending);

  struct Step {
    uint64_t late;       // after the deadline
    uint64_t send_cost;  // clock reading after the send minus the pass time
    uint64_t next;       // expected next deadline, relative to `due`
  };
  const Step steps[] = {
      {900'000, 0, 1'650'000},       // 0.9 ms late: the minimum gap, not the grid (1 ms)
      {0, 100'000, 2'500'000},       // on time, the send took 0.1 ms: gap again (grid 2 ms)
      {0, 0, 3'250'000},             // still behind the grid (3 ms)
      {0, 0, 4'000'000},             // caught up: on the grid
      {0, 0, 5'000'000},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.next);
    ASSERT_TRUE(pacer_.pending);
    ASSERT_EQ(pass(pacer_.deadline_ns + st.late, st.send_cost), kPacerOk);
    EXPECT_EQ(pacer_.deadline_ns, due + st.next);
  }
  EXPECT_EQ(pacer_due_in_ns(pacer_, due + 4'600'000), 400'000u);
  EXPECT_EQ(pacer_due_in_ns(pacer_, due + 7 * kMs), 0u);
}

// A loop under load, 96 kHz in and 48 kHz out (the resampler's ring then
// holds 32 ms before its pressure mark): input blocks arrive every 1 ms from
// a clock-exact sender while the loop runs in 50 us steps, except while `stalled` says it
// does not run at all; a pending packet is only sent once `may_send(index of
// the send, deadline, grid point)` allows it (a pass that comes late). Runs
// until `count` input blocks have been fed.
class LoadedLoop : public PacerTest {
 protected:
  static constexpr uint64_t kStep = 50'000;

  void run_loaded(uint64_t from, uint32_t count,
                  const std::function<bool(size_t, uint64_t, uint64_t, uint64_t)>& may_send,
                  const std::function<bool(uint64_t)>& stalled) {
    uint32_t fed = 0;
    for (uint64_t t = from; fed < count; t += kStep) {
      if (stalled(t)) continue;
      while (fed < count && from + fed * kMs <= t) {
        ASSERT_EQ(feed(next_seq_, next_ts_, t), kPacerOk);
        next_seq_ = static_cast<uint16_t>(next_seq_ + 1);
        next_ts_ += ctx_.input_frames;
        ++fed;
      }
      if (pacer_.pending &&
          may_send(send_times_.size(), t, pacer_.deadline_ns, pacer_.grid_ns)) {
        ASSERT_EQ(pass(t), kPacerOk);
      }
    }
  }

  // Every gap between two sends is at least the 0.75 ms minimum.
  void expect_minimum_gaps() const {
    for (size_t i = 1; i < send_times_.size(); ++i) {
      EXPECT_GE(send_times_[i] - send_times_[i - 1], kPacerMinGapNs) << "packet " << i;
    }
  }
};

// Passes that each come 0.4 ms late keep the output at one packet per
// millisecond on average, whether the lateness is counted from the grid
// point (every pass) or from the deadline (every other pass: a deadline that
// moved on from the late send would lose 0.15 ms a packet, the whole
// lateness past the minimum gap).
TEST_F(LoadedLoop, PassesEachLateKeepTheAverageSpacing) {
  struct Case {
    const char* name;
    std::function<bool(size_t, uint64_t, uint64_t, uint64_t)> may_send;
  };
  const Case cases[] = {
      {"0.4 ms after each grid point",
       [](size_t, uint64_t t, uint64_t, uint64_t grid) { return t >= grid + 400'000; }},
      {"0.4 ms after every other deadline",
       [](size_t k, uint64_t t, uint64_t deadline, uint64_t) {
         return t >= deadline + (k % 2 == 1 ? 400'000 : 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    stage_ = nullptr;
    pacer_ = OutputPacer{};
    out_.stats = BridgeStats{};
    send_times_.clear();
    setup(96000, 48000, WireFormat::l24);
    constexpr uint32_t kBlocks = 1000;
    run_loaded(1'000 * kMs, kBlocks, c.may_send, [](uint64_t) { return false; });
    ASSERT_GE(send_times_.size(), kBlocks - 20u);
    const size_t n = send_times_.size();
    // The last send stays within one lateness of the first send plus n - 1 ms:
    // the average spacing is 1 ms, nothing accumulates.
    const uint64_t span = send_times_.back() - send_times_.front();
    EXPECT_GE(span, (n - 1) * kMs);
    EXPECT_LE(span, (n - 1) * kMs + 400'000);
    expect_minimum_gaps();
    EXPECT_EQ(out_.stats.src_underruns, 0u);
    EXPECT_EQ(out_.stats.src_pressure_events, 0u);
    EXPECT_EQ(received().size(), n);
  }
}

// A 10 ms stall of the whole loop is won back: the packets after it leave
// 0.75 ms apart until the output is on its grid again, and from then on
// each leaves exactly on its grid point, as if the stall had not happened.
TEST_F(LoadedLoop, TenMillisecondStallIsWonBack) {
  setup(96000, 48000, WireFormat::l24);
  const uint64_t from = 1'000 * kMs;
  const uint64_t stall = from + 100 * kMs;
  run_loaded(
      from, 300, [](size_t, uint64_t, uint64_t, uint64_t) { return true; },
      [stall](uint64_t t) { return t >= stall && t < stall + 10 * kMs; });
  ASSERT_GE(send_times_.size(), 250u);
  const uint64_t first = send_times_.front();
  size_t after_stall = 0;
  while (send_times_[after_stall] < stall) ++after_stall;
  EXPECT_EQ(send_times_[after_stall], stall + 10 * kMs) << "sent at once when the loop runs again";
  // 10 ms behind, 0.25 ms won back per packet: 40 packets at the minimum gap.
  for (size_t k = after_stall + 1; k <= after_stall + 40; ++k) {
    EXPECT_EQ(send_times_[k] - send_times_[k - 1], kPacerMinGapNs) << "packet " << k;
  }
  for (size_t k = after_stall + 41; k < send_times_.size(); ++k) {
    EXPECT_EQ(send_times_[k], first + k * kMs) << "packet " << k;
  }
  expect_minimum_gaps();
  EXPECT_EQ(out_.stats.src_underruns, 0u);
  EXPECT_EQ(out_.stats.src_pressure_events, 0u);
  EXPECT_EQ(out_.stats.source_resets, 0u);
}

// Output stream rules for every output format, from 96 kHz input to 48 kHz
// output: the first packet carries the first input block's sequence number
// and timestamp and the marker; each next one +1 and +48 (wrapping), without
// the marker, all with the run's SSRC and payload type.
class StreamRules : public PacerTest, public ::testing::WithParamInterface<WireFormat> {};

TEST_P(StreamRules, SequenceTimestampMarkerAndSsrc) {
  const WireFormat format = GetParam();
  setup(96000, 48000, format);
  const uint16_t first_seq = next_seq_;
  const uint32_t first_ts = next_ts_;
  run_input(1'000 * kMs, 40);
  const std::vector<RtpPacket> packets = received();
  ASSERT_GE(packets.size(), 20u);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "packet " << i);
    const RtpPacket& p = packets[i];
    EXPECT_EQ(p.marker, i == 0);
    EXPECT_EQ(p.payload_type, 97);
    EXPECT_EQ(p.sequence, static_cast<uint16_t>(first_seq + i));
    EXPECT_EQ(p.timestamp, static_cast<uint32_t>(first_ts + 48 * i));
    EXPECT_EQ(p.ssrc, 0x11223344u);
    EXPECT_EQ(p.payload.size(), 2 * 48 * sample_bytes(format));
  }
  EXPECT_TRUE(out_.sent_since_restart);
  EXPECT_EQ(out_.stats.src_faults, 0u);

  // The L16 payload carries the input's 1 kHz tone at its level (by the
  // count of sign changes and the peak, past the filter's start-up).
  if (format == WireFormat::l16) {
    std::vector<double> left;
    for (size_t i = 10; i < packets.size(); ++i) {
      const auto& pl = packets[i].payload;
      for (size_t f = 0; f < 48; ++f) {
        left.push_back(static_cast<int16_t>((pl[f * 4] << 8) | pl[f * 4 + 1]) / 32768.0);
      }
    }
    double peak = 0;
    size_t ups = 0;
    for (size_t i = 1; i < left.size(); ++i) {
      peak = std::max(peak, std::fabs(left[i]));
      if (left[i - 1] < 0 && left[i] >= 0) ++ups;
    }
    const double ms = static_cast<double>(left.size()) / 48.0;
    EXPECT_NEAR(static_cast<double>(ups), ms, 1.0);  // one cycle a millisecond
    EXPECT_NEAR(peak, 0.5, 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamRules,
                         ::testing::Values(WireFormat::l16, WireFormat::l24, WireFormat::am824),
                         [](const auto& info) {
                           return info.param == WireFormat::l16   ? std::string("l16")
                                  : info.param == WireFormat::l24 ? std::string("l24")
                                                                  : std::string("am824");
                         });

// An input timestamp step other than one packet restarts the stream: new
// SSRC, marker again, numbering from the block after the step.
TEST_F(PacerTest, TimestampStepRestartsTheStream) {
  setup(48000, 96000, WireFormat::l24);
  run_input(1'000 * kMs, 30);
  const size_t before = received().size();
  ASSERT_GT(before, 0u);
  EXPECT_EQ(out_.stats.source_resets, 0u);

  next_ts_ += 1;  // one frame off
  const uint16_t restart_seq = next_seq_;
  const uint32_t restart_ts = next_ts_;
  run_input(end_, 30);
  EXPECT_EQ(out_.stats.source_resets, 1u);
  EXPECT_EQ(out_.stats.src_faults, 0u);
  EXPECT_NE(out_.ssrc, 0x11223344u);
  EXPECT_NE(out_.ssrc, 0u);
  const std::vector<RtpPacket> after = received();
  ASSERT_GE(after.size(), 2u);
  EXPECT_TRUE(after[0].marker);
  EXPECT_EQ(after[0].ssrc, out_.ssrc);
  EXPECT_EQ(after[0].sequence, restart_seq);
  EXPECT_EQ(after[0].timestamp, restart_ts);
  EXPECT_FALSE(after[1].marker);
  EXPECT_EQ(after[1].timestamp, restart_ts + 96);
}

// When input pauses the output drains; the first pull that finds too little
// counts one underrun and clears the deadline, so after new input the next
// packet waits the full 8 ms again.
TEST_F(PacerTest, UnderrunWaitsTheFirstSendDelayAgain) {
  setup(48000, 96000, WireFormat::l24);
  run_input(1'000 * kMs, 30);
  run_idle(end_ + 40 * kMs);
  EXPECT_EQ(out_.stats.src_underruns, 1u);
  EXPECT_FALSE(pacer_.pending);
  EXPECT_EQ(pacer_.deadline_ns, 0u);
  EXPECT_EQ(pacer_due_in_ns(pacer_, end_), UINT64_MAX);

  const size_t sent = send_times_.size();
  first_ready_ = 0;
  run_input(end_, 20);
  ASSERT_NE(first_ready_, 0u);
  ASSERT_GT(send_times_.size(), sent);
  EXPECT_EQ(send_times_[sent], first_ready_ + 8 * kMs);
  EXPECT_EQ(out_.stats.src_underruns, 1u);
  EXPECT_EQ(out_.stats.source_resets, 0u);  // the stream itself went on
}

// An overload drops the triggering block and sets pressure; the send step
// drains the ring without counting underruns; then recovery restarts the
// stream once.
TEST_F(PacerTest, PressureDrainsThenRestartsOnce) {
  setup(48000, 96000, WireFormat::l24);
  uint64_t t = 1'000 * kMs;
  for (int k = 0; k < 100 && !out_.pressure; ++k, t += kMs) {  // no send passes: the ring fills
    ASSERT_EQ(feed(next_seq_++, next_ts_, t), kPacerOk);
    next_ts_ += 48;
  }
  ASSERT_TRUE(out_.pressure);
  EXPECT_EQ(out_.stats.src_pressure_events, 1u);
  EXPECT_EQ(out_.stats.src_pressure_dropped, 1u);
  EXPECT_EQ(pacer_recover(pacer_, ctx_), kPacerOk);  // a block is still pending

  const uint32_t old_ssrc = out_.ssrc;
  end_ = t;
  int recovered = kPacerOk;
  for (int i = 0; i < 200 && recovered == kPacerOk; ++i, t += kPass) {
    ASSERT_EQ(pass(t), kPacerOk);
    recovered = pacer_recover(pacer_, ctx_);
  }
  EXPECT_EQ(recovered, kPacerRestarted);
  EXPECT_FALSE(out_.pressure);
  EXPECT_EQ(out_.stats.src_underruns, 0u);
  EXPECT_EQ(out_.stats.source_resets, 1u);
  EXPECT_NE(out_.ssrc, old_ssrc);
  EXPECT_FALSE(pacer_.started);
  EXPECT_EQ(stage_->fill, 0u);
  // Roughly the ring's 1537+ frames went out as 96-frame packets.
  EXPECT_GE(send_times_.size(), 1537u / 96);
  EXPECT_EQ(pacer_recover(pacer_, ctx_), kPacerOk);  // nothing more to do
}

// A destination that refuses every packet does not stop the sequence
// numbers; the marker stays set until a packet gets through.
TEST_F(PacerTest, FailingDestinationStillAdvancesSequence) {
  setup(48000, 96000, WireFormat::l24);
  out_.targets.fds[0] = -1;
  const uint16_t first_seq = next_seq_;
  run_input(1'000 * kMs, 20);
  const size_t failed = send_times_.size();
  ASSERT_GT(failed, 0u);
  EXPECT_EQ(out_.stats.send_errors, failed);
  EXPECT_EQ(out_.stats.sent, 0u);
  EXPECT_FALSE(out_.sent_since_restart);
  EXPECT_EQ(pacer_.sequence, static_cast<uint16_t>(first_seq + failed));

  out_.targets.fds[0] = tx_.fd();
  run_input(end_, 5);
  const std::vector<RtpPacket> packets = received();
  ASSERT_GE(packets.size(), 2u);
  EXPECT_TRUE(packets[0].marker);
  EXPECT_EQ(packets[0].sequence, static_cast<uint16_t>(first_seq + failed));
  EXPECT_FALSE(packets[1].marker);
}

// Restart resets the resampler, picks a new SSRC that is never 0 or the old
// one, zeroes the pacer, re-arms the marker and re-initialises the encoder.
TEST_F(PacerTest, RestartStartsANewStream) {
  setup(96000, 48000, WireFormat::am824);
  run_input(1'000 * kMs, 30);
  ASSERT_TRUE(encoder_.started);
  const uint64_t stream = stage_->stream_id;
  for (uint32_t old : {0x11223344u, 1u, 2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(old);
    out_.ssrc = old;
    out_.sent_since_restart = true;
    ASSERT_EQ(resampler_restart(stage_, pacer_, &encoder_, WireFormat::am824, 2, out_),
              1);
    EXPECT_NE(out_.ssrc, old);
    EXPECT_NE(out_.ssrc, 0u);
    EXPECT_FALSE(out_.sent_since_restart);
    EXPECT_FALSE(pacer_.started);
    EXPECT_FALSE(pacer_.pending);
    EXPECT_EQ(pacer_.deadline_ns, 0u);
    EXPECT_FALSE(encoder_.started);
    EXPECT_EQ(encoder_.profile, 1u);
  }
  EXPECT_EQ(stage_->stream_id, stream + 4);
  EXPECT_EQ(resampler_restart(nullptr, pacer_, &encoder_, WireFormat::l24, 2, out_),
            0);
  // AM824 output with a channel count the encoder refuses.
  EXPECT_EQ(resampler_restart(stage_, pacer_, &encoder_, WireFormat::am824, 8, out_),
            0);
}

// L24 and L16 encoding: clamp to the format's range, scale, round to
// nearest with ties to even, big-endian.
TEST(EncodeOutputBlock, PcmValueTable) {
  struct Row {
    float value;
    int32_t l24;
    int32_t l16;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {0.0f, 0, 0},
      {1.0f, 8388607, 32767},
      {-1.0f, -8388608, -32768},
      {2.0f, 8388607, 32767},
      {-3.0f, -8388608, -32768},
      {inf, 8388607, 32767},
      {-inf, -8388608, -32768},
      {0.5f, 4194304, 16384},
      {-0.25f, -2097152, -8192},
      {2.5f / 8388608, 2, 0},
      {3.5f / 8388608, 4, 0},
      {-2.5f / 8388608, -2, 0},
      {2.5f / 32768, 640, 2},
      {3.5f / 32768, 896, 4},
      {-1.5f / 32768, -384, -2},
      {0.7f / 32768, 179, 1},  // 0.7 x 256 = 179.2
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "value " << r.value);
    OutputPacer pacer{};
    pacer.block[0] = r.value;
    uint8_t out[kMaxPayloadBytes] = {};
    ASSERT_EQ(encode_output_block(pacer, nullptr, WireFormat::l24, 1, 1, 0, out), 3u);
    const auto s24 = [&](size_t at) {
      int32_t v = (out[at] << 16) | (out[at + 1] << 8) | out[at + 2];
      return v & 0x800000 ? v - 0x1000000 : v;
    };
    EXPECT_EQ(s24(0), r.l24);
    ASSERT_EQ(encode_output_block(pacer, nullptr, WireFormat::l16, 1, 1, 0, out), 2u);
    EXPECT_EQ(static_cast<int16_t>((out[0] << 8) | out[1]), r.l16);
  }
}

// Payload sizes, refusals and the AM824 path.
TEST(EncodeOutputBlock, LengthsAndRefusals) {
  OutputPacer pacer{};
  uint8_t out[kMaxPayloadBytes] = {};
  EXPECT_EQ(encode_output_block(pacer, nullptr, WireFormat::l24, 96, 2, 0, out), 576u);
  EXPECT_EQ(encode_output_block(pacer, nullptr, WireFormat::l16, 48, 8, 0, out), 768u);
  EXPECT_EQ(encode_output_block(pacer, nullptr, WireFormat::l24, 96, 8, 0, out), 0u);  // 2304 > 1460
  EXPECT_EQ(encode_output_block(pacer, nullptr, WireFormat::l24, 97, 1, 0, out), 0u);
  EXPECT_EQ(encode_output_block(pacer, nullptr, WireFormat::l24, 48, 0, 0, out), 0u);
  EXPECT_EQ(encode_output_block(pacer, nullptr, WireFormat::l24, 48, 2, 0, nullptr), 0u);
  pacer.block[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(encode_output_block(pacer, nullptr, WireFormat::l24, 48, 2, 0, out), 0u);
  pacer.block[5] = 0;

  Am824Encoder encoder;
  EXPECT_EQ(encode_output_block(pacer, &encoder, WireFormat::am824, 48, 2, 0, out), 0u);  // no init
  ASSERT_EQ(am824_encoder_init(&encoder, 2), 0);
  EXPECT_EQ(encode_output_block(pacer, &encoder, WireFormat::am824, 48, 2, 1000, out), 384u);
  EXPECT_EQ(encode_output_block(pacer, &encoder, WireFormat::am824, 48, 2, 1000, out), 0u);  // same ts
  EXPECT_EQ(encode_output_block(pacer, &encoder, WireFormat::am824, 48, 2, 1048, out), 384u);
}

}  // namespace
}  // namespace quillon
