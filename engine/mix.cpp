#include "mix.h"

#include <cstring>

#include "extent.h"

namespace quillon {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lead_digit(char c) { return c >= '1' && c <= '9'; }

// Reads a run of decimal digits at `p` (at least one is there). Refuses as
// soon as the value passes `limit`, so an over-long number is refused rather
// than read modulo 2^32 or 2^64; leading zeros do not count against it.
bool read_decimal(const char*& p, uint32_t limit, uint32_t& value) {
  uint32_t v = 0;
  while (is_digit(*p)) {
    v = v * 10 + static_cast<uint32_t>(*p - '0');  // v <= limit < 2^28 before this step
    if (v > limit) return false;
    ++p;
  }
  value = v;
  return true;
}

// Frames mixed per pass: bounds the stack the apply needs (64 channels x 16
// frames of decoded samples) while keeping the inner loop long enough.
constexpr uint32_t kBlockFrames = 16;

// Sign-extends a 24-bit two's complement value.
inline int32_t sign24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }

// Divides by `d` (a power of two) with halves rounded away from zero; the division
// truncates toward zero, so the half is added on the side of the sign.
inline int64_t round_shift(int64_t sum, int64_t d) {
  return sum >= 0 ? (sum + d / 2) / d : (sum - d / 2) / d;
}

// One pass of the apply over at most kBlockFrames frames. The frames go in
// blocks: each input channel's samples for the block are decoded once into a
// row of `sample`, and every tap then runs along a whole row, so the inner
// loop is a multiply-add over consecutive frames with one 64-bit sum per
// frame, which the compiler can keep in registers and vectorise.
struct MixBlock {
  const MixPlan* plan = nullptr;
  uint8_t* output = nullptr;
  uint64_t out_stride = 0;   // bytes per output frame
  uint32_t first_frame = 0;  // of this block within the packet
  int32_t sample[kMixMaxChannels][kBlockFrames];  // by global channel, then frame
};

// Rounds, clamps and writes one output channel's sums for `n` frames.
inline void store_row(const MixBlock& b, uint32_t r, const int64_t* sum, uint32_t n) {
  const uint32_t bytes = b.plan->bytes;
  const int64_t divisor = bytes == 3 ? int64_t{1} << 16 : int64_t{1} << 24;
  const int64_t lo = bytes == 3 ? -8388608 : -32768;
  const int64_t hi = bytes == 3 ? 8388607 : 32767;
  uint8_t* dst = b.output + uint64_t{b.first_frame} * b.out_stride + uint64_t{r} * bytes;
  for (uint32_t f = 0; f < n; ++f, dst += b.out_stride) {
    int64_t v = round_shift(sum[f], divisor);
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    const uint32_t u = static_cast<uint32_t>(v);
    if (bytes == 3) {
      dst[0] = static_cast<uint8_t>(u >> 16);
      dst[1] = static_cast<uint8_t>(u >> 8);
      dst[2] = static_cast<uint8_t>(u);
    } else {
      dst[0] = static_cast<uint8_t>(u >> 8);
      dst[1] = static_cast<uint8_t>(u);
    }
  }
}

template <uint32_t N>
void mix_block(const MixBlock& b) {
  const MixPlan& p = *b.plan;
  for (uint32_t r = 0; r < p.output_count; ++r) {
    int64_t sum[N] = {};
    for (uint32_t t = p.row_start[r]; t < p.row_start[r + 1]; ++t) {
      const int64_t gain = p.taps[t].gain;
      const int32_t* x = b.sample[p.tap_channel[t]];
      for (uint32_t f = 0; f < N; ++f) sum[f] += gain * x[f];
    }
    store_row(b, r, sum, N);
  }
}

void mix_block_any(const MixBlock& b, uint32_t n) {
  const MixPlan& p = *b.plan;
  for (uint32_t r = 0; r < p.output_count; ++r) {
    int64_t sum[kBlockFrames] = {};
    for (uint32_t t = p.row_start[r]; t < p.row_start[r + 1]; ++t) {
      const int64_t gain = p.taps[t].gain;
      const int32_t* x = b.sample[p.tap_channel[t]];
      for (uint32_t f = 0; f < n; ++f) sum[f] += gain * x[f];
    }
    store_row(b, r, sum, n);
  }
}

}  // namespace

int parse_mix_rows(MixPlan* plan, const char* rows, const uint32_t* input_channels,
                   uint32_t input_count, uint32_t output_count, uint32_t frames, uint32_t bytes) {
  if (plan == nullptr || rows == nullptr || input_channels == nullptr) return 0;
  // The config's tables hold 64 inputs and 64 rows; anything more is refused
  // before it could index past them (the build would refuse it too).
  if (input_count < 1 || input_count > kMixMaxInputs) return 0;
  if (output_count < 1 || output_count > kMixMaxChannels) return 0;

  MixConfig cfg{};
  cfg.input_count = input_count;
  cfg.output_count = output_count;
  cfg.frames = frames;
  cfg.bytes = bytes;
  uint32_t total = 0;
  for (uint32_t i = 0; i < input_count; ++i) {
    if (input_channels[i] > kMixMaxChannels - total) return 0;
    total += input_channels[i];
    cfg.inputs[i] = MixInputLayout{input_channels[i], bytes};
  }

  const char* p = rows;
  for (uint32_t r = 0; r < output_count; ++r) {
    if (*p == '-') {
      ++p;
      if (*p != ';' && *p != '\0') return 0;
    } else {
      if (!is_lead_digit(*p)) return 0;
      for (;;) {
        uint32_t source = 0;
        if (!read_decimal(p, total, source) || source < 1) return 0;
        if (*p != '@') return 0;
        ++p;
        if (cfg.gains[r][source - 1] != 0) return 0;  // a source at most once per row
        const bool negative = *p == '-';
        if (negative) ++p;
        if (!is_digit(*p)) return 0;
        uint32_t magnitude = 0;
        if (!read_decimal(p, static_cast<uint32_t>(kMixMaxGain), magnitude) || magnitude == 0)
          return 0;
        const int32_t gain = static_cast<int32_t>(magnitude);
        cfg.gains[r][source - 1] = negative ? -gain : gain;
        if (*p != ',') break;
        ++p;
        if (!is_lead_digit(*p)) return 0;
      }
    }
    if (r + 1 < output_count) {
      if (*p != ';') return 0;
      ++p;
    } else if (*p != '\0') {
      return 0;
    }
  }
  return mix_plan_build(plan, &cfg);
}

int mix_plan_build(MixPlan* plan, const MixConfig* config) {
  if (plan == nullptr) return 0;
  plan->tag = 0;
  if (config == nullptr) return 0;
  const MixConfig& cfg = *config;
  if (cfg.input_count < 1 || cfg.input_count > kMixMaxInputs) return 0;
  if (cfg.output_count < 1 || cfg.output_count > kMixMaxChannels) return 0;
  if (cfg.frames < 1 || cfg.frames > kMixMaxFrames) return 0;
  if (cfg.bytes != 2 && cfg.bytes != 3) return 0;

  uint32_t total = 0;
  for (uint32_t i = 0; i < cfg.input_count; ++i) {
    const MixInputLayout& in = cfg.inputs[i];
    if (in.channels == 0 || in.channels > kMixMaxChannels - total) return 0;
    if (in.bytes != 2 && in.bytes != 3) return 0;
    total += in.channels;
  }
  if (cfg.output_count > total) return 0;

  // The tag stays 0 until the end, so a refusal half way leaves no usable plan.
  uint32_t n = 0;
  for (uint32_t r = 0; r < cfg.output_count; ++r) {
    plan->row_start[r] = static_cast<uint16_t>(n);
    uint32_t g = 0;
    for (uint32_t i = 0; i < cfg.input_count; ++i) {
      const MixInputLayout& in = cfg.inputs[i];
      for (uint32_t c = 0; c < in.channels; ++c, ++g) {
        const int32_t gain = cfg.gains[r][g];
        if (gain == 0) continue;
        if (gain < -kMixMaxGain || gain > kMixMaxGain) return 0;
        plan->tap_channel[n] = static_cast<uint8_t>(g);
        MixTap& tap = plan->taps[n++];
        tap.gain = gain;
        tap.input = static_cast<uint8_t>(i);
        tap.bytes = static_cast<uint8_t>(in.bytes);
        tap.offset = static_cast<uint16_t>(c * in.bytes);
      }
    }
    for (; g < kMixMaxChannels; ++g)
      if (cfg.gains[r][g] != 0) return 0;  // a tap on a channel no input has
  }
  for (uint32_t r = cfg.output_count; r <= kMixMaxChannels; ++r)
    plan->row_start[r] = static_cast<uint16_t>(n);
  std::memset(static_cast<void*>(plan->taps + n), 0, sizeof(MixTap) * (kMixMaxTaps - n));
  std::memset(plan->tap_channel + n, 0, kMixMaxTaps - n);
  for (uint32_t i = 0; i < kMixMaxInputs; ++i) {
    const bool used = i < cfg.input_count;
    const MixInputLayout in = used ? cfg.inputs[i] : MixInputLayout{};
    plan->input_stride[i] = static_cast<uint16_t>(in.channels * in.bytes);
    plan->input_channels[i] = static_cast<uint8_t>(in.channels);
    plan->input_bytes[i] = static_cast<uint8_t>(in.bytes);
  }
  plan->frames = cfg.frames;
  plan->input_count = cfg.input_count;
  plan->output_count = cfg.output_count;
  plan->bytes = cfg.bytes;
  plan->tag = kMixTag;
  return 1;
}

uint64_t mix_apply(const MixPlan* plan, const MixInput* inputs, uint32_t input_count,
                   uint8_t* output, uint64_t capacity) {
  if (plan == nullptr || plan->tag != kMixTag) return 0;
  if (output == nullptr || inputs == nullptr || input_count != plan->input_count) return 0;
  // The plan is a plain value a caller may keep or copy; one its build could
  // not have produced must not steer reads outside the inputs.
  if (plan->input_count < 1 || plan->input_count > kMixMaxInputs) return 0;
  if (plan->output_count < 1 || plan->output_count > kMixMaxChannels) return 0;
  if (plan->frames < 1 || plan->frames > kMixMaxFrames) return 0;
  if (plan->bytes != 2 && plan->bytes != 3) return 0;
  if (plan->row_start[0] != 0) return 0;
  for (uint32_t r = 0; r < plan->output_count; ++r)
    if (plan->row_start[r + 1] < plan->row_start[r]) return 0;
  const uint32_t tap_count = plan->row_start[plan->output_count];
  if (tap_count > kMixMaxTaps) return 0;

  const uint32_t frames = plan->frames;
  const uint64_t need = uint64_t{plan->output_count} * frames * plan->bytes;
  const Extent out_ext = extent_of(output, need);
  if (out_ext.wraps || need > capacity) return 0;
  if (overlaps(out_ext, extent_of(plan, sizeof(MixPlan)))) return 0;
  const Extent array_ext = extent_of(inputs, uint64_t{input_count} * sizeof(MixInput));
  if (array_ext.wraps || overlaps(out_ext, array_ext)) return 0;
  for (uint32_t i = 0; i < input_count; ++i) {
    const MixInput& in = inputs[i];
    if (in.data == nullptr) return 0;
    if (in.length != uint64_t{plan->input_stride[i]} * frames) return 0;
    const Extent in_ext = extent_of(in.data, in.length);
    if (in_ext.wraps || overlaps(in_ext, out_ext)) return 0;
  }

  // The layout fields bound every read: each input's channels x width must
  // be its stride (whose length was checked above) and all channels must fit
  // the 64 decoded rows; taps may only name decoded channels.
  uint32_t total = 0;
  for (uint32_t i = 0; i < input_count; ++i) {
    const uint32_t width = plan->input_bytes[i];
    if (width != 2 && width != 3) return 0;
    if (plan->input_channels[i] * width != plan->input_stride[i]) return 0;
    total += plan->input_channels[i];
  }
  if (total > kMixMaxChannels) return 0;
  bool taps_sound = true;
  for (uint32_t t = 0; t < tap_count; ++t) {
    const int32_t gain = plan->taps[t].gain;  // bounded, so 64 taps cannot overflow the sum
    taps_sound &= plan->tap_channel[t] < total && gain >= -kMixMaxGain && gain <= kMixMaxGain;
  }
  if (!taps_sound) return 0;

  MixBlock block;
  block.plan = plan;
  block.output = output;
  block.out_stride = uint64_t{plan->output_count} * plan->bytes;
  for (uint32_t f0 = 0; f0 < frames; f0 += kBlockFrames) {
    const uint32_t n = frames - f0 < kBlockFrames ? frames - f0 : kBlockFrames;
    // Decode every input channel of these frames once, onto the 24-bit scale.
    uint32_t g = 0;
    for (uint32_t i = 0; i < input_count; ++i) {
      const uint32_t stride = plan->input_stride[i];
      const uint32_t width = plan->input_bytes[i];
      const uint8_t* frame = inputs[i].data + uint64_t{f0} * stride;
      for (uint32_t c = 0; c < plan->input_channels[i]; ++c, ++g) {
        for (uint32_t f = 0; f < n; ++f) {
          const uint8_t* s = frame + f * stride + c * width;
          // A 16-bit sample takes the upper two bytes of the 24-bit scale.
          const uint32_t raw =
              (uint32_t{s[0]} << 16) | (uint32_t{s[1]} << 8) | (width == 3 ? uint32_t{s[2]} : 0u);
          block.sample[g][f] = sign24(raw);
        }
      }
    }
    block.first_frame = f0;
    switch (n) {  // fixed block lengths keep the per-frame sums in registers
      case 16: mix_block<16>(block); break;
      case 12: mix_block<12>(block); break;
      case 6: mix_block<6>(block); break;
      default: mix_block_any(block, n); break;
    }
  }
  return need;
}

}  // namespace quillon
