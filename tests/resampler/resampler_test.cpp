// Resampler stage and block resampler engine.
// Resampled samples differ slightly between machines and library builds, so
// output is judged by the frequency and level of a sine, never sample by
// sample; counts, indices and error codes are exact. The engine's own rules
// are checked exactly with a stand-in backend that copies frames.
#include "resampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace quillon {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint64_t kMs = 1'000'000;

// Frequency (from upward zero crossings) and peak level (from the RMS over
// the same whole periods) of one channel of an interleaved signal.
struct Tone {
  double frequency = 0;
  double amplitude = 0;
};

Tone measure_tone(const std::vector<float>& data, uint32_t channels, uint32_t channel,
                  double rate, size_t skip_frames) {
  const size_t frames = data.size() / channels;
  std::vector<double> crossings;  // fractional frame positions
  for (size_t i = skip_frames + 1; i < frames; ++i) {
    const double a = data[(i - 1) * channels + channel];
    const double b = data[i * channels + channel];
    if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
  }
  Tone tone;
  if (crossings.size() < 3) return tone;
  const double span = crossings.back() - crossings.front();
  tone.frequency = static_cast<double>(crossings.size() - 1) * rate / span;
  double sum = 0;
  size_t count = 0;
  for (size_t i = static_cast<size_t>(std::ceil(crossings.front()));
       i <= static_cast<size_t>(crossings.back()); ++i) {
    const double v = data[i * channels + channel];
    sum += v * v;
    ++count;
  }
  tone.amplitude = std::sqrt(sum / static_cast<double>(count)) * std::sqrt(2.0);
  return tone;
}

// Channel c carries a sine of (c + 1) kHz at half scale.
constexpr double kToneAmplitude = 0.5;
double tone_frequency(uint32_t channel) { return 1000.0 * (channel + 1); }

class StageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stage_ != nullptr) {
      EXPECT_EQ(resampler_destroy(stage_), 0);
    }
  }

  void make(uint32_t channels, uint32_t in_rate, uint32_t out_rate) {
    channels_ = channels;
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    ASSERT_EQ(resampler_create(&stage_, channels, in_rate, out_rate, out_rate / 1000), 0);
  }

  uint32_t in_frames() const { return in_rate_ / 1000; }

  // The next input packet of the test tones.
  const std::vector<float>& next_packet() {
    packet_.assign(static_cast<size_t>(in_frames()) * channels_, 0.0f);
    for (uint32_t i = 0; i < in_frames(); ++i, ++phase_frames_) {
      for (uint32_t c = 0; c < channels_; ++c) {
        packet_[i * channels_ + c] = static_cast<float>(
            kToneAmplitude *
            std::sin(2 * kPi * tone_frequency(c) * static_cast<double>(phase_frames_) / in_rate_));
      }
    }
    return packet_;
  }

  int push_packet(uint64_t now) { return resampler_push(stage_, next_packet().data(), in_frames(), now); }

  // Pulls every whole packet waiting; checks that indices run on without gaps.
  int pull_all() {
    const uint32_t frames = stage_->frames;
    std::vector<float> buf(static_cast<size_t>(frames) * channels_);
    for (;;) {
      uint64_t index = 0;
      const int rc = resampler_pull(stage_, buf.data(), frames, &index);
      if (rc != 0) return rc;
      EXPECT_EQ(index, next_index_);
      next_index_ = index + frames;
      output_.insert(output_.end(), buf.begin(), buf.end());
    }
  }

  // Checks every channel's tone, leaving out the filter's start-up (and,
  // after a drain, its fade into the zeros after the end).
  void expect_tones(size_t skip_frames, size_t drop_end_frames = 0) {
    std::vector<float> kept(output_.begin(),
                            output_.end() - static_cast<std::ptrdiff_t>(drop_end_frames * channels_));
    for (uint32_t c = 0; c < channels_; ++c) {
      SCOPED_TRACE(::testing::Message() << "channel " << c);
      const Tone t = measure_tone(kept, channels_, c, out_rate_, skip_frames);
      EXPECT_NEAR(t.frequency, tone_frequency(c), tone_frequency(c) * 1e-3);
      EXPECT_NEAR(t.amplitude, kToneAmplitude, kToneAmplitude * 0.01);
    }
  }

  ResamplerStage* stage_ = nullptr;
  uint32_t channels_ = 0;
  uint32_t in_rate_ = 0;
  uint32_t out_rate_ = 0;
  uint64_t phase_frames_ = 0;
  uint64_t next_index_ = 0;
  std::vector<float> packet_;
  std::vector<float> output_;
};

// Creation accepts exactly the four rate profiles, the five channel counts
// and 1..192 frames per packet.
TEST(ResamplerCreate, ProfileTable) {
  struct Row {
    uint32_t channels, in_rate, out_rate, frames;
    int expected;
  };
  const Row rows[] = {
      {8, 48000, 96000, 96, 0},  {2, 96000, 48000, 48, 0},  {1, 44100, 48000, 48, 0},
      {6, 48000, 44100, 44, 0},  {4, 48000, 96000, 1, 0},   {2, 48000, 96000, 192, 0},
      {2, 44100, 96000, 96, -1}, {2, 48000, 48000, 48, -1}, {2, 96000, 44100, 44, -1},
      {3, 48000, 96000, 96, -1}, {0, 48000, 96000, 96, -1}, {16, 48000, 96000, 96, -1},
      {2, 48000, 96000, 193, -1}, {2, 48000, 96000, 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.channels << " ch " << r.in_rate << "->" << r.out_rate
                                      << " frames " << r.frames);
    ResamplerStage* stage = nullptr;
    EXPECT_EQ(resampler_create(&stage, r.channels, r.in_rate, r.out_rate, r.frames), r.expected);
    if (r.expected == 0) {
      ASSERT_NE(stage, nullptr);
      EXPECT_EQ(stage->stream_id, 1u);
      EXPECT_EQ(stage->channels, r.channels);
      EXPECT_EQ(stage->frames, r.frames);
      EXPECT_EQ(stage->fill, 0u);
      EXPECT_EQ(stage->engine, resampler_backend_engine(stage->backend));
      EXPECT_EQ(resampler_destroy(stage), 0);
    } else {
      EXPECT_EQ(stage, nullptr);
    }
  }
  EXPECT_EQ(resampler_create(nullptr, 2, 48000, 96000, 96), -1);
  EXPECT_EQ(resampler_destroy(nullptr), -1);
}

// Only a library whose version text contains "0.2.2" is accepted.
TEST(ResamplerCreate, LibraryVersionText) {
  struct Row {
    const char* text;
    bool expected;
  };
  const Row rows[] = {
      {"libsamplerate-0.2.2 (c) 2002-2008 Erik de Castro Lopo", true},
      {"0.2.2", true},
      {"libsamplerate-0.2.1 (c) 2002-2008 Erik de Castro Lopo", false},
      {"libsamplerate-0.1.9", false},
      {"", false},
      {nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text == nullptr ? "(null)" : r.text);
    EXPECT_EQ(resampler_library_supported(r.text), r.expected);
  }
}

// The backend refuses geometries and ratios the stage never uses, and checks
// the memory budget (signed) before it allocates.
TEST(ResamplerBackendCreate, RefusalsAndBudget) {
  BlockResamplerConfig base;
  base.channels = 2;
  base.in_block = 48;
  base.out_block = 127;
  base.capacity = 192;
  base.max_calls = 16;
  base.max_drain = 32;
  base.input_stream = base.output_stream = base.input_epoch = base.output_epoch = 1;
  base.stale_ns = 500 * kMs;
  base.ratio = base.ratio_min = base.ratio_max = 2.0;

  constexpr int64_t kBudget = 4'194'304;
  constexpr int64_t kUsed = 70'000;
  struct Row {
    const char* name;
    void (*change)(BlockResamplerConfig&);
    uint32_t quality;
    int64_t used;
    int expected;
  };
  const Row rows[] = {
      {"stage profile", [](BlockResamplerConfig&) {}, 1, kUsed, 0},
      {"near-1 variable ratio",
       [](BlockResamplerConfig& c) { c.ratio = 1.0, c.ratio_min = 0.9995, c.ratio_max = 1.0005; }, 1,
       kUsed, 0},
      {"44.1 to 48",
       [](BlockResamplerConfig& c) { c.ratio = c.ratio_min = c.ratio_max = 48000.0 / 44100.0; }, 1,
       kUsed, 0},
      {"best quality, 8 channels", [](BlockResamplerConfig& c) { c.channels = 8; }, 0, kUsed, 0},
      {"quality 3", [](BlockResamplerConfig&) {}, 3, kUsed, -1},
      {"3 channels", [](BlockResamplerConfig& c) { c.channels = 3; }, 1, kUsed, -1},
      {"in_block 96", [](BlockResamplerConfig& c) { c.in_block = 96; }, 1, kUsed, -1},
      {"out_block 128", [](BlockResamplerConfig& c) { c.out_block = 128; }, 1, kUsed, -1},
      {"capacity 384", [](BlockResamplerConfig& c) { c.capacity = 384; }, 1, kUsed, -1},
      {"ratio 1.5", [](BlockResamplerConfig& c) { c.ratio = c.ratio_min = c.ratio_max = 1.5; }, 1,
       kUsed, -1},
      {"variable ratio away from 1",
       [](BlockResamplerConfig& c) { c.ratio_min = 1.9, c.ratio_max = 2.0; }, 1, kUsed, -1},
      {"64 channels exceed the budget", [](BlockResamplerConfig& c) { c.channels = 64; }, 1, kUsed,
       -2},
      {"caller already over budget", [](BlockResamplerConfig&) {}, 1, kBudget + 1, -2},
      {"no room for the library", [](BlockResamplerConfig&) {}, 1, kBudget - 200'000, -2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BlockResamplerConfig config = base;
    r.change(config);
    ResamplerBackend* backend = nullptr;
    ResamplerBudgetReport report;
    EXPECT_EQ(resampler_backend_create(&backend, &config, r.quality, kBudget, r.used, &report),
              r.expected);
    if (r.expected == 0) {
      ASSERT_NE(backend, nullptr);
      EXPECT_NE(resampler_backend_engine(backend), nullptr);
      EXPECT_EQ(resampler_backend_destroy(backend), 0);
    } else {
      EXPECT_EQ(backend, nullptr);
    }
  }

  // The report for the stage's profile: medium quality costs 140404 bytes a
  // channel plus 2228; what remains after the backend record is the engine's.
  ResamplerBackend* backend = nullptr;
  ResamplerBudgetReport report;
  ASSERT_EQ(resampler_backend_create(&backend, &base, 1, kBudget, kUsed, &report), 0);
  const int64_t backend_bytes = static_cast<int64_t>(sizeof(ResamplerBackend));
  EXPECT_EQ(report.reserve, 140404 * 2 + 2228);
  EXPECT_EQ(report.backend_bytes, backend_bytes);
  EXPECT_EQ(report.used_before, kUsed);
  EXPECT_EQ(report.engine_budget, kBudget - kUsed - backend_bytes - (140404 * 2 + 2228));
  EXPECT_EQ(resampler_backend_destroy(backend), 0);

  ResamplerBudgetReport unused;
  EXPECT_EQ(resampler_backend_create(nullptr, &base, 1, kBudget, kUsed, &unused), -1);
  EXPECT_EQ(resampler_backend_create(&backend, nullptr, 1, kBudget, kUsed, &unused), -1);
  EXPECT_EQ(resampler_backend_create(&backend, &base, 1, kBudget, kUsed, nullptr), -1);
}

// The first 48-frame push is held back whole; the second releases the first
// block to the library and output appears.
TEST_F(StageTest, FirstBlockIsHeldBack) {
  make(2, 48000, 96000);
  ASSERT_EQ(push_packet(0), 0);
  EXPECT_EQ(stage_->frames_pushed, 48u);
  EXPECT_EQ(stage_->engine->consumed, 0u);
  EXPECT_EQ(stage_->engine->fill, 48u);
  EXPECT_EQ(stage_->frames_received, 0u);
  EXPECT_EQ(stage_->fill, 0u);

  ASSERT_EQ(push_packet(1 * kMs), 0);
  EXPECT_EQ(stage_->frames_pushed, 96u);
  EXPECT_EQ(stage_->engine->consumed, 48u);
  EXPECT_EQ(stage_->engine->fill, 48u);
  EXPECT_GT(stage_->frames_received, 0u);
  EXPECT_LE(stage_->frames_received, 96u);
  EXPECT_EQ(stage_->fill, stage_->frames_received);
}

// 2000 packets at 1 ms spacing, pulled as they come: never stale, the
// output numbering runs on without gaps, and every channel keeps its tone's
// frequency and level.
class SteadyRun : public StageTest,
                  public ::testing::WithParamInterface<std::tuple<uint32_t, uint32_t, uint32_t>> {};

TEST_P(SteadyRun, TwoThousandPacketsKeepTheirTones) {
  const auto [channels, in_rate, out_rate] = GetParam();
  make(channels, in_rate, out_rate);
  for (uint64_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(push_packet(1'000'000'000 + i * kMs), 0) << "packet " << i;
    ASSERT_EQ(pull_all(), 1);
  }
  EXPECT_EQ(stage_->frames_pushed, 2000u * in_frames());
  // All but the held-back block and the library's latency came out.
  const double ratio = static_cast<double>(out_rate) / in_rate;
  const double expected = ratio * static_cast<double>(stage_->frames_pushed - 48);
  EXPECT_LE(static_cast<double>(stage_->frames_received), expected + 1);
  EXPECT_GE(static_cast<double>(stage_->frames_received), expected - 200);
  EXPECT_EQ(stage_->output_index, output_.size() / channels);
  EXPECT_EQ(stage_->output_index + stage_->fill, stage_->frames_received);
  expect_tones(out_rate / 100);  // skip the first 10 ms (filter start-up)
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SteadyRun,
    ::testing::Values(std::make_tuple(2u, 48000u, 96000u), std::make_tuple(8u, 48000u, 96000u),
                      std::make_tuple(2u, 96000u, 48000u), std::make_tuple(8u, 96000u, 48000u)),
    [](const auto& info) {
      return std::to_string(std::get<0>(info.param)) + "ch_" +
             std::to_string(std::get<1>(info.param) / 1000) + "_to_" +
             std::to_string(std::get<2>(info.param) / 1000);
    });

// A push stamped earlier than the previous one is refused with -3 and
// leaves nothing behind; the stream goes on.
TEST_F(StageTest, LatePushIsRefusedButNotSticky) {
  make(2, 48000, 96000);
  ASSERT_EQ(push_packet(10 * kMs), 0);
  const std::vector<float> late = next_packet();
  EXPECT_EQ(resampler_push(stage_, late.data(), 48, 9 * kMs), -3);
  EXPECT_EQ(stage_->frames_pushed, 48u);
  EXPECT_EQ(stage_->error, 0);
  EXPECT_EQ(resampler_push(stage_, late.data(), 48, 10 * kMs), 0);
  EXPECT_EQ(stage_->frames_pushed, 96u);
}

// A real pause of 0.6 s between pushes makes the next push stale (-5); the
// error sticks to pushes and pulls until a reset starts a new stream.
TEST_F(StageTest, PauseOverHalfASecondIsStaleUntilReset) {
  auto now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  make(2, 48000, 96000);
  ASSERT_EQ(push_packet(now()), 0);
  ASSERT_EQ(push_packet(now()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(push_packet(now()), -5);
  EXPECT_EQ(push_packet(now()), -5);
  std::vector<float> buf(96 * 2);
  uint64_t index = 0;
  EXPECT_EQ(resampler_pull(stage_, buf.data(), 96, &index), -5);
  EXPECT_EQ(resampler_flush(stage_, now()), -5);

  ASSERT_EQ(resampler_reset(stage_), 0);
  EXPECT_EQ(stage_->error, 0);
  EXPECT_EQ(push_packet(now()), 0);
}

// Reset starts a new stream: stream id + 1, empty ring, numbering from 0.
TEST_F(StageTest, ResetRenumbersOutput) {
  make(2, 48000, 96000);
  for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(push_packet(i * kMs), 0);
  ASSERT_EQ(pull_all(), 1);
  ASSERT_GT(stage_->output_index, 0u);

  ASSERT_EQ(resampler_reset(stage_), 0);
  EXPECT_EQ(stage_->stream_id, 2u);
  EXPECT_EQ(stage_->fill, 0u);
  EXPECT_EQ(stage_->read_index, 0u);
  EXPECT_EQ(stage_->frames_pushed, 0u);
  EXPECT_EQ(stage_->frames_received, 0u);
  EXPECT_EQ(stage_->output_index, 0u);

  next_index_ = 0;
  // Time may start over too: the new stream has seen no time yet.
  for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(push_packet(i * kMs), 0);
  std::vector<float> buf(96 * 2);
  uint64_t index = 99;
  ASSERT_EQ(resampler_pull(stage_, buf.data(), 96, &index), 0);
  EXPECT_EQ(index, 0u);

  stage_->stream_id = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(resampler_reset(stage_), -8);
}

// At 1537 waiting frames the stage is overloaded and refuses a push with -2
// without storing it; at 1536 it is not. Fed without pulls, the ring stops
// at the mark and never overflows.
TEST_F(StageTest, PressureMark) {
  make(2, 48000, 96000);
  uint64_t i = 0;
  for (; i < 100 && !resampler_overloaded(stage_); ++i) ASSERT_EQ(push_packet(i * kMs), 0) << i;
  ASSERT_TRUE(resampler_overloaded(stage_));
  EXPECT_GE(stage_->fill, 1537u);
  EXPECT_LE(stage_->fill, 2048u);
  const uint64_t accepted = stage_->frames_pushed;
  EXPECT_EQ(accepted, i * 48);
  EXPECT_EQ(push_packet(i * kMs), -2);
  EXPECT_EQ(stage_->frames_pushed, accepted);
  EXPECT_EQ(stage_->error, 0);

  const std::vector<float> packet = next_packet();
  stage_->fill = 1536;
  EXPECT_FALSE(resampler_overloaded(stage_));
  stage_->fill = 1537;
  EXPECT_TRUE(resampler_overloaded(stage_));
  const uint64_t pushed = stage_->frames_pushed;
  EXPECT_EQ(resampler_push(stage_, packet.data(), 48, i * kMs), -2);
  EXPECT_EQ(stage_->frames_pushed, pushed);
  EXPECT_FALSE(resampler_overloaded(nullptr));
}

// Bad arguments are refused with -1 before anything is stored.
TEST_F(StageTest, BadArgumentsStoreNothing) {
  make(2, 48000, 96000);
  std::vector<float> packet = next_packet();
  packet[37] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(resampler_push(stage_, packet.data(), 48, 0), -1);
  packet[37] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(resampler_push(stage_, packet.data(), 48, 0), -1);
  EXPECT_EQ(resampler_push(stage_, nullptr, 48, 0), -1);
  EXPECT_EQ(resampler_push(stage_, packet.data(), 0, 0), -1);
  EXPECT_EQ(resampler_push(stage_, packet.data(), 193, 0), -1);
  EXPECT_EQ(resampler_push(nullptr, packet.data(), 48, 0), -1);
  EXPECT_EQ(stage_->frames_pushed, 0u);
  EXPECT_EQ(stage_->engine->pushed, 0u);
  EXPECT_EQ(stage_->error, 0);

  std::vector<float> buf(96 * 2);
  uint64_t index = 0;
  EXPECT_EQ(resampler_pull(stage_, buf.data(), 95, &index), -1);  // below one packet
  EXPECT_EQ(resampler_pull(stage_, nullptr, 96, &index), -1);
  EXPECT_EQ(resampler_pull(stage_, buf.data(), 96, nullptr), -1);
  EXPECT_EQ(resampler_pull(stage_, buf.data(), 96, &index), 1);
}

// Flush drains the held-back block and the library's tail: it answers 1
// while output is still to come and 0 once drained, after which the whole
// input has come out at the new rate; pushes then answer -4.
TEST_F(StageTest, FlushDrainsEverything) {
  make(2, 96000, 48000);
  for (uint64_t i = 0; i < 50; ++i) {
    ASSERT_EQ(push_packet(i * kMs), 0);
    ASSERT_EQ(pull_all(), 1);
  }
  int rc = 1;
  int calls = 0;
  while (rc == 1 && calls < 100) {
    rc = resampler_flush(stage_, 50 * kMs);
    ++calls;
    EXPECT_EQ(pull_all(), 1);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(stage_->flushed);
  // 4800 input frames at half the rate: 2400 output frames, give or take the
  // library's rounding at the ends.
  EXPECT_NEAR(static_cast<double>(stage_->frames_received), 2400.0, 2.0);
  EXPECT_EQ(push_packet(51 * kMs), -4);
  EXPECT_EQ(resampler_flush(stage_, 51 * kMs), 0);  // stays drained
  expect_tones(480, 100);
}

// ---------------------------------------------------------------------------
// Engine rules with a stand-in library: it copies frames one for one and,
// after the end, emits `tail` extra frames.

struct CopyBackend {
  uint32_t channels = 1;
  uint32_t tail = 0;          // frames emitted after the end
  int fail_code = 0;          // process answers this when not 0
  bool stall = false;         // consume and produce nothing
  bool emit_nan = false;
  uint32_t calls = 0;
  uint32_t resets = 0;
  std::vector<double> ratios;  // ratio of every call with input
  std::vector<bool> last_flags;
};

int copy_process(void* user, const float* in, uint32_t in_frames, float* out,
                 uint32_t out_capacity, double ratio, bool last_block, uint32_t* used,
                 uint32_t* generated) {
  auto* b = static_cast<CopyBackend*>(user);
  b->calls += 1;
  if (b->fail_code != 0) return b->fail_code;
  *used = 0;
  *generated = 0;
  if (b->stall) return 0;
  if (in_frames > 0) {
    b->ratios.push_back(ratio);
    b->last_flags.push_back(last_block);
    const uint32_t n = in_frames < out_capacity ? in_frames : out_capacity;
    std::memcpy(out, in, sizeof(float) * n * b->channels);
    *used = n;
    *generated = n;
  } else if (last_block) {
    const uint32_t n = b->tail < out_capacity ? b->tail : out_capacity;
    for (uint32_t i = 0; i < n * b->channels; ++i) out[i] = 0.25f;
    b->tail -= n;
    *generated = n;
  }
  if (b->emit_nan && *generated > 0) out[0] = std::numeric_limits<float>::quiet_NaN();
  return 0;
}

int copy_reset(void* user) {
  static_cast<CopyBackend*>(user)->resets += 1;
  return 0;
}

class EngineTest : public ::testing::Test {
 public:
  EngineTest() {
    config_.channels = 1;
    config_.in_block = 4;
    config_.out_block = 8;
    config_.capacity = 16;
    config_.max_calls = 16;
    config_.max_drain = 4;
    config_.input_stream = config_.output_stream = config_.input_epoch = config_.output_epoch = 1;
    config_.stale_ns = 1000;
    config_.ratio = 1.0;
    config_.ratio_min = 0.5;
    config_.ratio_max = 2.0;
    config_.ratio_step = 0.5;
    config_.budget = 1 << 20;
    config_.reserve = 0;
  }
  void TearDown() override {
    if (engine_ != nullptr) {
      EXPECT_EQ(block_resampler_destroy(engine_), 0);
    }
  }
  int create() {
    const BlockResamplerOps ops{copy_process, copy_reset};
    return block_resampler_create(&engine_, &config_, &ops, &backend_);
  }
  // Pushes `frames` frames valued by their stream position.
  int push(uint32_t frames, uint64_t now) {
    std::vector<float> data(frames);
    for (uint32_t i = 0; i < frames; ++i) data[i] = static_cast<float>(engine_->pushed + i);
    return block_resampler_push(engine_, engine_->config.input_stream,
                                engine_->config.input_epoch, engine_->pushed, now, data.data(),
                                frames, 0);
  }
  int run(uint64_t now) { return block_resampler_run(engine_, now, sink, this, &stats_); }
  static void sink(void* user, const OutputBlock& block) {
    auto* t = static_cast<EngineTest*>(user);
    EXPECT_EQ(block.position, t->received_.size());
    t->received_.insert(t->received_.end(), block.data, block.data + block.frames);
    if (t->on_sink) t->on_sink(t);
  }

  BlockResamplerConfig config_;
  CopyBackend backend_;
  BlockResampler* engine_ = nullptr;
  RunStats stats_;
  std::vector<float> received_;
  void (*on_sink)(EngineTest*) = nullptr;
};

// Creation checks every field and the budget before allocating.
TEST_F(EngineTest, CreateRefusals) {
  struct Row {
    const char* name;
    void (*change)(BlockResamplerConfig&);
    int expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  static double s_nan;
  s_nan = nan;
  const Row rows[] = {
      {"valid", [](BlockResamplerConfig&) {}, 0},
      {"0 channels", [](BlockResamplerConfig& c) { c.channels = 0; }, -1},
      {"65 channels", [](BlockResamplerConfig& c) { c.channels = 65; }, -1},
      {"capacity below two blocks", [](BlockResamplerConfig& c) { c.capacity = 7; }, -1},
      {"out_block 1025", [](BlockResamplerConfig& c) { c.out_block = 1025; }, -1},
      {"max_calls 65", [](BlockResamplerConfig& c) { c.max_calls = 65; }, -1},
      {"max_drain 0", [](BlockResamplerConfig& c) { c.max_drain = 0; }, -1},
      {"epoch key 0", [](BlockResamplerConfig& c) { c.output_epoch = 0; }, -1},
      {"stale 0", [](BlockResamplerConfig& c) { c.stale_ns = 0; }, -1},
      {"NaN ratio", [](BlockResamplerConfig& c) { c.ratio = s_nan; }, -1},
      {"ratio above max", [](BlockResamplerConfig& c) { c.ratio = 2.5; }, -1},
      {"ratio_min below 0.25", [](BlockResamplerConfig& c) { c.ratio_min = 0.2; }, -1},
      {"min above max", [](BlockResamplerConfig& c) { c.ratio_min = 1.5, c.ratio_max = 1.2; }, -1},
      {"negative step", [](BlockResamplerConfig& c) { c.ratio_step = -0.1; }, -1},
      {"budget below size", [](BlockResamplerConfig& c) { c.budget = 100; }, -2},
      {"reserve does not fit",
       [](BlockResamplerConfig& c) {
         c.budget = static_cast<int64_t>(block_resampler_size(c)) + 10;
         c.reserve = 11;
       },
       -2},
      {"reserve just fits",
       [](BlockResamplerConfig& c) {
         c.budget = static_cast<int64_t>(block_resampler_size(c)) + 10;
         c.reserve = 10;
       },
       0},
  };
  const BlockResamplerOps ops{copy_process, copy_reset};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BlockResamplerConfig c = config_;
    r.change(c);
    BlockResampler* e = nullptr;
    EXPECT_EQ(block_resampler_create(&e, &c, &ops, &backend_), r.expected);
    if (e != nullptr) {
      EXPECT_EQ(block_resampler_destroy(e), 0);
    }
  }
  const BlockResamplerOps no_reset{copy_process, nullptr};
  BlockResampler* e = nullptr;
  EXPECT_EQ(block_resampler_create(&e, &config_, &no_reset, &backend_), -1);
  EXPECT_EQ(block_resampler_create(&e, nullptr, &ops, &backend_), -1);
}

// One block is held back until more input or the end; after the end the
// last block goes out with the end flag and the drain emits the tail.
TEST_F(EngineTest, HoldBackThenDrain) {
  backend_.tail = 3;
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(push(4, 1), 0);
  ASSERT_EQ(run(1), 0);
  EXPECT_EQ(stats_.calls, 0u);
  EXPECT_TRUE(stats_.starved);

  ASSERT_EQ(push(4, 2), 0);
  ASSERT_EQ(run(2), 0);
  EXPECT_EQ(stats_.calls, 1u);
  EXPECT_EQ(stats_.produced, 4u);

  ASSERT_EQ(push(2, 3), 0);  // 10 pushed: block 4..7 may go, 8..9 wait
  ASSERT_EQ(run(3), 0);
  EXPECT_EQ(stats_.produced, 4u);
  EXPECT_EQ(engine_->consumed, 8u);
  EXPECT_EQ(engine_->fill, 2u);

  ASSERT_EQ(block_resampler_finish(engine_, 1, 10), 0);
  ASSERT_EQ(run(4), 0);
  EXPECT_TRUE(stats_.finished);
  EXPECT_EQ(stats_.produced, 2u + 3u);
  EXPECT_EQ(stats_.calls, 3u);  // last block, tail, empty drain call
  ASSERT_EQ(received_.size(), 13u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(received_[i], static_cast<float>(i));
  EXPECT_EQ(backend_.last_flags, (std::vector<bool>{false, false, true}));

  EXPECT_EQ(push(1, 5), -4);  // finished
  ASSERT_EQ(run(5), 0);
  EXPECT_TRUE(stats_.finished);
}

// Finish accepts only an end whose last block has not been consumed.
TEST_F(EngineTest, FinishRules) {
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(push(4, 1), 0);
  ASSERT_EQ(push(4, 1), 0);
  ASSERT_EQ(run(1), 0);  // consumed 4
  EXPECT_EQ(block_resampler_finish(engine_, 2, 8), -3);
  EXPECT_EQ(block_resampler_finish(engine_, 1, 7), -4);  // below pushed
  EXPECT_EQ(block_resampler_finish(engine_, 1, 0), -4);  // something consumed
  ASSERT_EQ(block_resampler_finish(engine_, 1, 12), 0);  // four more frames to come
  EXPECT_EQ(block_resampler_finish(engine_, 1, 12), 0);
  EXPECT_EQ(block_resampler_finish(engine_, 1, 13), -4);
  EXPECT_EQ(push(5, 2), -4);  // past the end
  EXPECT_EQ(push(4, 2), 0);
  EXPECT_EQ(block_resampler_finish(nullptr, 1, 12), -1);

  // An empty stream ends at once.
  ASSERT_EQ(block_resampler_reset(engine_, 2, 2, 1, 1), 0);
  ASSERT_EQ(block_resampler_finish(engine_, 2, 0), 0);
  ASSERT_EQ(run(3), 0);
  EXPECT_TRUE(stats_.finished);
  EXPECT_EQ(stats_.calls, 0u);
}

// Steady input never goes stale: each loaded block ends the starvation seen
// between pushes. A starvation or waiting input older than stale_ns does.
TEST_F(EngineTest, StalenessFollowsTheOldestWork) {
  ASSERT_EQ(create(), 0);
  for (uint64_t t = 0; t < 100; ++t) {  // 4 frames every 400 ns, stale after 1000 ns
    ASSERT_EQ(push(4, t * 400), 0) << t;
    ASSERT_EQ(run(t * 400), 0) << t;
  }
  EXPECT_EQ(received_.size(), 99u * 4);

  ASSERT_EQ(push(4, 99 * 400 + 1001), 0);
  EXPECT_EQ(run(99 * 400 + 1001), -5);  // the waiting block's frames are too old
  EXPECT_EQ(engine_->error, -5);
  EXPECT_EQ(push(4, 99 * 400 + 1002), -5);  // sticky
  ASSERT_EQ(block_resampler_reset(engine_, 2, 2, 1, 1), 0);
  EXPECT_EQ(engine_->error, 0);
  EXPECT_EQ(backend_.resets, 1u);
  received_.clear();

  // A held-back block and its starvation grow old without further input.
  ASSERT_EQ(push(4, 0), 0);
  ASSERT_EQ(push(4, 0), 0);
  ASSERT_EQ(run(0), 0);
  ASSERT_EQ(run(1000), 0);
  EXPECT_EQ(run(1001), -5);
}

// Time never goes back: a push or run earlier than the last time seen is -3
// and not sticky.
TEST_F(EngineTest, TimeGoingBackIsOutOfOrder) {
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(push(4, 100), 0);
  EXPECT_EQ(push(4, 99), -3);
  EXPECT_EQ(run(99), -3);
  EXPECT_EQ(engine_->error, 0);
  EXPECT_EQ(push(4, 100), 0);
  EXPECT_EQ(run(100), 0);
  // Wrong keys or position.
  const float frame[4] = {};
  EXPECT_EQ(block_resampler_push(engine_, 2, 1, 8, 100, frame, 4, 0), -3);
  EXPECT_EQ(block_resampler_push(engine_, 1, 2, 8, 100, frame, 4, 0), -3);
  EXPECT_EQ(block_resampler_push(engine_, 1, 1, 7, 100, frame, 4, 0), -3);
  EXPECT_EQ(block_resampler_push(engine_, 1, 1, 8, 100, frame, 4, 3), -1);
  EXPECT_EQ(block_resampler_push(engine_, 1, 1, 8, 100, frame, 17, 0), -1);
  // Reset needs strictly newer streams and epochs that do not go back.
  EXPECT_EQ(block_resampler_reset(engine_, 1, 2, 1, 1), -3);
  EXPECT_EQ(block_resampler_reset(engine_, 2, 1, 1, 1), -3);
  EXPECT_EQ(block_resampler_reset(engine_, 2, 2, 0, 1), -3);
  EXPECT_EQ(block_resampler_reset(engine_, 2, 2, 1, 1), 0);
}

// The input ring refuses what it cannot hold.
TEST_F(EngineTest, FullInputRing) {
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(push(16, 0), 0);
  EXPECT_EQ(push(1, 0), -2);
  EXPECT_EQ(engine_->pushed, 16u);
  EXPECT_EQ(engine_->error, 0);
}

// Calls from inside the sink find the engine busy and change nothing.
TEST_F(EngineTest, ReentryFromTheSinkIsRefused) {
  ASSERT_EQ(create(), 0);
  static std::vector<int> answers;
  answers.clear();
  on_sink = [](EngineTest* t) {
    RunStats s;
    const float frame[1] = {};
    answers.push_back(block_resampler_run(t->engine_, 10, sink, t, &s));
    answers.push_back(block_resampler_push(t->engine_, 1, 1, t->engine_->pushed, 10, frame, 1, 0));
    answers.push_back(block_resampler_finish(t->engine_, 1, t->engine_->pushed));
    answers.push_back(block_resampler_schedule_ratio(t->engine_, 1, 100, 1.0));
    answers.push_back(block_resampler_reset(t->engine_, 9, 9, 9, 9));
    answers.push_back(block_resampler_destroy(t->engine_));
  };
  ASSERT_EQ(push(8, 0), 0);
  ASSERT_EQ(run(0), 0);
  EXPECT_EQ(answers, (std::vector<int>{-4, -4, -4, -4, -4, -4}));
  EXPECT_EQ(engine_->config.input_stream, 1u);
  EXPECT_EQ(engine_->pushed, 8u);
}

// Library failures are sticky -6 (refusal, no progress, non-finite output);
// a drain that never ends is -7.
TEST_F(EngineTest, LibraryFailuresAreSticky) {
  struct Row {
    const char* name;
    void (*setup)(CopyBackend&);
    int expected;
  };
  const Row rows[] = {
      {"refused", [](CopyBackend& b) { b.fail_code = 5; }, -6},
      {"no progress", [](CopyBackend& b) { b.stall = true; }, -6},
      {"NaN output", [](CopyBackend& b) { b.emit_nan = true; }, -6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    backend_ = CopyBackend{};
    ASSERT_EQ(create(), 0);
    r.setup(backend_);
    ASSERT_EQ(push(8, 0), 0);
    EXPECT_EQ(run(0), r.expected);
    EXPECT_EQ(push(4, 0), r.expected);
    EXPECT_EQ(run(0), r.expected);
    EXPECT_TRUE(received_.empty());
    ASSERT_EQ(block_resampler_destroy(engine_), 0);
    engine_ = nullptr;
  }

  backend_ = CopyBackend{};
  backend_.tail = 1000;
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(push(4, 0), 0);
  ASSERT_EQ(block_resampler_finish(engine_, 1, 4), 0);
  EXPECT_EQ(run(0), -7);  // max_drain 4 calls, each with 8 tail frames
  EXPECT_EQ(received_.size(), 4u + 4 * 8);
}

// Scheduled ratios apply from their block on; the schedule keeps order,
// bounds and step.
TEST_F(EngineTest, RatioSchedule) {
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 1, 1, 1.5), 0);
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 1, 1, 1.5), -3);   // not after the last
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 1, 2, 2.5), -1);   // above ratio_max
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 1, 2, 0.9), -1);   // step 0.6 > 0.5
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 2, 2, 1.5), -3);   // wrong stream
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 1, 3, 2.0), 0);
  for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(push(1, 0), 0);
  ASSERT_EQ(run(0), 0);
  EXPECT_EQ(backend_.ratios, (std::vector<double>{1.0, 1.5}));  // block 2 held back
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 1, 1, 1.5), -3);   // block 1 already taken
  for (uint32_t i = 4; i < 64 + 3; ++i) {
    ASSERT_EQ(block_resampler_schedule_ratio(engine_, 1, i, 2.0), 0) << i;
  }
  EXPECT_EQ(block_resampler_schedule_ratio(engine_, 1, 100, 2.0), -2);  // 64 waiting
}

}  // namespace
}  // namespace quillon
