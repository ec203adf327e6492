// Matrix mix: each output channel is the sum of any input channels, each
// with its own Q16.16 gain, over the PCM payloads of up to 64 inputs.
// Here: the "--mix" ROWS text reader, the prepared "MIX1" plan and its apply.
// Not here: which inputs are present (the caller passes a zero-filled block
// for an absent one) or how the output is framed and sent.
// parse_mix_rows and mix_plan_build are setup-only; mix_apply runs on the
// media thread, allocates nothing and only reads the plan.
//
// ROWS grammar (no blanks anywhere): one row per output channel, rows joined
// by a single ";" with none after the last. A row is "-" (muted) or taps
// joined by ","; a tap is SOURCE "@" GAIN, SOURCE a one-based input channel
// counted over all inputs in order (first digit 1-9), GAIN an optional "-"
// and decimal digits, nonzero, within -262144..262144 (|gain| <= 4.0). A
// SOURCE appears at most once per row. Example: "1@65536,3@-32768;-".
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

constexpr uint32_t kMixTag = 0x4D495831u;  // "MIX1"
constexpr uint32_t kMixMaxInputs = 64;
constexpr uint32_t kMixMaxChannels = 64;   // input channels in total, and output rows
constexpr uint32_t kMixMaxFrames = 192;
constexpr uint32_t kMixMaxTaps = kMixMaxChannels * kMixMaxChannels;
constexpr int32_t kMixUnityGain = 65536;   // Q16.16 1.0
constexpr int32_t kMixMaxGain = 262144;    // Q16.16 4.0; the least gain is -kMixMaxGain

struct MixInputLayout {
  uint32_t channels = 0;  // 1..64
  uint32_t bytes = 0;     // sample width: 2 (L16) or 3 (L24)
};

// Build input (unsigned 32-bit fields unless said otherwise).
struct MixConfig {
  uint32_t input_count = 0;   // 1..64
  uint32_t output_count = 0;  // output channels (rows), 1..64
  uint32_t frames = 0;        // frames per packet, 1..192
  uint32_t bytes = 0;         // output sample width: 2 or 3
  MixInputLayout inputs[kMixMaxInputs];  // first input_count used; <= 64 channels in all
  // Q16.16 gain by output row and zero-based global input channel; 0 = no tap.
  int32_t gains[kMixMaxChannels][kMixMaxChannels] = {};
};

// One nonzero term of an output row.
struct MixTap {
  int32_t gain = 0;     // Q16.16
  uint8_t input = 0;    // input index
  uint8_t bytes = 0;    // that input's sample width: 2 or 3
  uint16_t offset = 0;  // byte offset of the sample within one input frame
};

// A prepared mix: a flat value without pointers. Row r's taps are
// taps[row_start[r] .. row_start[r + 1]), in ascending source channel order.
struct MixPlan {
  uint32_t tag = 0;           // kMixTag; 0 while nothing valid has been built
  uint32_t frames = 0;
  uint32_t input_count = 0;
  uint32_t output_count = 0;
  uint32_t bytes = 0;         // output sample width
  uint16_t input_stride[kMixMaxInputs] = {};     // bytes per input frame
  uint16_t row_start[kMixMaxChannels + 1] = {};  // index of each row's first tap
  MixTap taps[kMixMaxTaps];
  // Derived by the build for the apply, which decodes every input channel of
  // a frame once and then only indexes: the layout of each input and, per
  // tap, the zero-based global channel it reads.
  uint8_t input_channels[kMixMaxInputs] = {};
  uint8_t input_bytes[kMixMaxInputs] = {};
  uint8_t tap_channel[kMixMaxTaps] = {};
};

// One input payload of an apply, in input order.
struct MixInput {
  const uint8_t* data = nullptr;
  uint64_t length = 0;  // bytes; must be input_stride x frames
};

// --- setup ---

// Reads the ROWS text (NUL-terminated) for inputs whose channel counts are
// `input_channels[0 .. input_count)`, all of sample width `bytes`, into a
// plan for `output_count` rows of `frames` frames with output width `bytes`.
// 1 built; 0 refused. Numbers too large for their range are refused, never
// wrapped. A text refused before the build leaves `plan` untouched; a
// refusal by the build leaves its tag 0.
int parse_mix_rows(MixPlan* plan, const char* rows, const uint32_t* input_channels,
                   uint32_t input_count, uint32_t output_count, uint32_t frames, uint32_t bytes);
// Builds the plan from a config. 1 built; 0 refused, with the plan's tag 0.
int mix_plan_build(MixPlan* plan, const MixConfig* config);

// --- media thread ---

// Mixes one packet (about 5 KB of stack): for every frame and row, the sum of gain x sample over
// the row's taps (samples on the 24-bit scale, a 16-bit sample counting 256
// times its value) in a 64-bit accumulator, divided by 2^16 (L24 output) or
// 2^24 (L16 output) with halves rounded away from zero, clamped to the output
// range and written big-endian. Returns the bytes written (output_count x
// frames x bytes), or 0, writing nothing, when the plan, the inputs or the
// output are unusable or overlap.
uint64_t mix_apply(const MixPlan* plan, const MixInput* inputs, uint32_t input_count,
                   uint8_t* output, uint64_t capacity);

}  // namespace quillon
