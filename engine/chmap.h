// Channel-map plans: select and reorder the channels of one received PCM (or
// AM824) payload and write them, as L16 or L24, into up to eight output
// payloads. All validation happens once when the plan is built; applying it
// is a plain byte copy over precomputed offsets.
// Not here: decoding AM824 to floats, resampling, or any network framing.
// Build is setup-only; apply runs on the media thread, allocates nothing and
// only reads the plan, so one plan may serve concurrent applies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

// Tags in a plan's first word ("PCM1", "AM24" in ASCII, big-endian reading).
constexpr uint32_t kChmapTagPcm = 0x50434D31u;
constexpr uint32_t kChmapTagAm24 = 0x414D3234u;

constexpr uint32_t kChmapMaxOutputs = 8;
constexpr uint32_t kChmapMaxChannels = 64;
constexpr uint32_t kChmapMaxFrames = 192;
// Largest payload a plan can produce: 64 channels x 192 frames x 3 bytes.
// A target declaring more capacity than this is treated as unusable rather
// than clipped, so a garbage capacity never passes as "large enough".
constexpr uint64_t kChmapMaxCapacity = 36864;

// Results of the apply calls and per-target statuses.
constexpr int kChmapOk = 0;          // processed / target written
constexpr int kChmapBadCall = 1;     // call: plan, frame count or target array unusable
constexpr int kChmapNotBuilt = 2;    // target: the plan's entry for it was not built
constexpr int kChmapBadInput = 3;    // call: input missing or of the wrong length
constexpr int kChmapBadBuffer = 4;   // target: buffer unusable or too small
constexpr int kChmapOverlap = 5;     // call or target: memory regions overlap

// One output of the build input.
struct ChannelMapOutputSpec {
  uint32_t bytes = 0;     // output sample width: 2 (L16) or 3 (L24)
  uint32_t channels = 0;  // output channels, 1..64
  uint32_t source[kChmapMaxChannels] = {};  // per output channel: one-based input channel
};

// Build input. All fields unsigned 32-bit, in this order.
struct ChannelMapConfig {
  uint32_t version = 0;         // must be 1
  uint32_t input_count = 0;     // must be 1: one input payload per apply
  uint32_t output_count = 0;    // output specs in use, 1..8
  uint32_t rate = 0;            // must be 48000 (packet size travels in `frames`)
  uint32_t frames = 0;          // frames per packet, 1..192
  uint32_t input_channels = 0;  // channels per input frame, 1..64
  uint32_t input_bytes = 0;     // input sample width: 2 (L16) or 3 (L24)
  ChannelMapOutputSpec outputs[kChmapMaxOutputs];
};

// One prepared output of a plan.
struct ChannelMapPlanOutput {
  uint32_t status = 0;        // 0 built; 2 not built (bad width, count or source)
  uint32_t bytes = 0;         // output sample width: 2 or 3
  uint32_t channels = 0;      // output channels
  uint64_t packet_bytes = 0;  // bytes x frames x channels
  uint64_t offset[kChmapMaxChannels] = {};  // per output channel: byte offset of its
                                            // source sample within one input frame
};

// A prepared plan: a flat value without pointers, so it may be copied, kept
// inline or shared freely.
struct ChannelMapPlan {
  uint32_t tag = 0;                  // kChmapTagPcm or kChmapTagAm24
  uint32_t output_count = 0;
  uint32_t frames = 0;               // largest frame count the plan may be applied to
  uint32_t input_bytes = 0;          // bytes taken per input sample (3 for "AM24")
  uint64_t input_stride = 0;         // bytes per input frame
  uint64_t input_packet_bytes = 0;   // input_stride x frames
  ChannelMapPlanOutput outputs[kChmapMaxOutputs];
};

// One output buffer of an apply call; the caller passes one per plan output,
// in plan order.
struct ChannelMapTarget {
  uint8_t* data = nullptr;  // where the output payload goes
  uint64_t capacity = 0;    // bytes available at `data`; 1..36864 to be usable
  int32_t status = 0;       // written by apply: 0, 2, 4 or 5 (see above)
  uint64_t length = 0;      // written by apply: payload bytes; 0 unless status is 0
};

// --- setup ---

// Builds a "PCM1" plan for interleaved big-endian L16/L24 input. 0 built (an
// output with a bad width, channel count or source channel is kept with
// status 2 and fails per packet); 1 refused, `plan` untouched.
int chmap_plan_build(ChannelMapPlan* plan, const ChannelMapConfig* config);
// Builds an "AM24" plan over AM824 quadlets (label byte, then the 24-bit
// sample); `input_bytes` must be 3. Results as chmap_plan_build. Nothing in
// the product builds one: the bridge decodes AM824 first and maps PCM.
int chmap_plan_build_am24(ChannelMapPlan* plan, const ChannelMapConfig* config);

// --- media thread ---

// Applies a "PCM1" plan over its full `frames` to one input payload of
// exactly input_stride x frames bytes. `target_count` must equal the plan's
// output_count. Returns 0 when processed (each target then carries its own
// status and length), 1 bad call, 3 bad input, 5 overlap among the call's
// own records; on 1, 3 or 5 no target record or buffer is touched.
int chmap_apply(const ChannelMapPlan* plan, const uint8_t* input, uint64_t input_length,
                ChannelMapTarget* targets, uint32_t target_count);
// As chmap_apply for an "AM24" plan, over `frames` frames (1..plan frames).
// Nothing in the product calls it (see chmap_plan_build_am24).
int chmap_apply_am24(const ChannelMapPlan* plan, const uint8_t* input, uint64_t input_length,
                     uint32_t frames, ChannelMapTarget* targets, uint32_t target_count);

}  // namespace quillon
