/*
 * Builds flat channel-map plans from a config and applies them as byte copies from one interleaved
 * input payload into several caller-owned output buffers. chmap_plan_build checks the config and
 * precomputes, for each output channel, the byte offset of its source sample within an input
 * frame. chmap_plan_build_am24 reuses that build, then rewrites the stride and offsets for
 * four-byte quadlets. Both apply entry points go through apply, which checks the plan again with
 * plan_is_sound and rejects overlapping call records. It then settles a status for every target,
 * copies only the outputs still marked OK, and writes each target's status and length last.
 */
#include "chmap.h"

#include <cstring>

#include "extent.h"

namespace quillon {
namespace {

// Checks a plan that carries the expected tag for the invariants that its
// build establishes. The plan is a plain value that callers may copy and
// keep; a damaged or hand-made one must not steer reads outside the input.
bool plan_is_sound(const ChannelMapPlan& plan) {
  if (plan.output_count < 1 || plan.output_count > kChmapMaxOutputs) return false;
  if (plan.frames < 1 || plan.frames > kChmapMaxFrames) return false;
  if (plan.input_bytes != 2 && plan.input_bytes != 3) return false;
  // AM24 plans keep input_bytes at 3, but each sample sits in a four-byte quadlet, so the stride
  // limit is 4 per channel; 64 channels gives 256.
  const uint64_t max_stride = plan.tag == kChmapTagAm24 ? 4u * kChmapMaxChannels
                                                        : uint64_t{plan.input_bytes} * kChmapMaxChannels;
  if (plan.input_stride < plan.input_bytes || plan.input_stride > max_stride) return false;
  // This equality ties the packet size to the stride and frame count, the same product that apply
  // later demands of input_length.
  if (plan.input_packet_bytes != plan.input_stride * plan.frames) return false;
  for (uint32_t k = 0; k < plan.output_count; ++k) {
    const ChannelMapPlanOutput& out = plan.outputs[k];
    // Entries that were not built are skipped here; apply reports them with status 2 and copies
    // nothing for them.
    if (out.status == kChmapNotBuilt) continue;
    if (out.status != kChmapOk) return false;
    if ((out.bytes != 2 && out.bytes != 3) || out.channels < 1 || out.channels > kChmapMaxChannels)
      return false;
    for (uint32_t c = 0; c < out.channels; ++c)
      if (out.offset[c] > plan.input_stride - plan.input_bytes) return false;
  }
  return true;
}

// Copies one output: for each frame, each output channel's source sample in
// the output width. Width 2 keeps the two most significant bytes (a 24-bit
// source is truncated); width 3 appends the third byte, or zero for a
// 16-bit source.
void copy_output(const ChannelMapPlan& plan, const ChannelMapPlanOutput& out, const uint8_t* input,
                 uint32_t frames, uint8_t* dst) {
  const uint64_t stride = plan.input_stride;
  const uint32_t channels = out.channels;
  const uint64_t* offset = out.offset;
  // Width 2 copies two bytes whatever the input width, so the bytes past the first two of a 24-bit
  // sample are dropped.
  if (out.bytes == 2) {
    for (uint32_t f = 0; f < frames; ++f, input += stride) {
      for (uint32_t c = 0; c < channels; ++c, dst += 2) {
        const uint8_t* s = input + offset[c];
        dst[0] = s[0];
        dst[1] = s[1];
      }
    }
  } else if (plan.input_bytes == 3) {
    for (uint32_t f = 0; f < frames; ++f, input += stride) {
      for (uint32_t c = 0; c < channels; ++c, dst += 3) {
        const uint8_t* s = input + offset[c];
        dst[0] = s[0];
        dst[1] = s[1];
        dst[2] = s[2];
      }
    }
  } else {
    // A 16-bit source widened to three bytes gets a zero third byte.
    for (uint32_t f = 0; f < frames; ++f, input += stride) {
      for (uint32_t c = 0; c < channels; ++c, dst += 3) {
        const uint8_t* s = input + offset[c];
        dst[0] = s[0];
        dst[1] = s[1];
        dst[2] = 0;
      }
    }
  }
}

// The apply shared by both plan kinds. IMPORTANT: the check order decides
// which code a faulty call gets, and nothing the caller owns is written
// before every call-level check has passed.
int apply(uint32_t expected_tag, const ChannelMapPlan* plan, const uint8_t* input,
          uint64_t input_length, uint32_t frames, ChannelMapTarget* targets,
          uint32_t target_count) {
  if (plan == nullptr) return kChmapBadCall;
  if (frames == 0) return kChmapBadCall;
  if (plan->tag != expected_tag) return kChmapBadCall;
  if (target_count < 1 || target_count > kChmapMaxOutputs) return kChmapBadCall;
  // chmap_apply passes the plan's own frame count, so only the AM24 path can fail this check.
  if (frames > plan->frames) return kChmapBadCall;
  if (targets == nullptr) return kChmapBadCall;
  if (target_count != plan->output_count) return kChmapBadCall;
  if (!plan_is_sound(*plan)) return kChmapBadCall;

  // target_count is at most 8 here, so the product cannot overflow.
  const uint64_t array_bytes = uint64_t{target_count} * sizeof(ChannelMapTarget);
  const Extent plan_ext = extent_of(plan, sizeof(ChannelMapPlan));
  const Extent array_ext = extent_of(targets, array_bytes);
  if (plan_ext.wraps || array_ext.wraps) return kChmapOverlap;
  if (overlaps(array_ext, plan_ext)) return kChmapOverlap;

  if (input == nullptr) return kChmapBadInput;
  const Extent input_ext = extent_of(input, input_length);
  if (input_length == 0 || input_ext.wraps) return kChmapBadInput;
  // The length must match exactly. For example, stride 12 at 48 frames needs 576 bytes; an AM24
  // call with fewer frames needs proportionally less.
  if (input_length != plan->input_stride * frames) return kChmapBadInput;

  if (overlaps(input_ext, array_ext)) return kChmapOverlap;
  // A target buffer overlapping the record array would let the copies corrupt records that are
  // written later, so this is a call-level error. Null or empty buffers are skipped here and fail
  // per target below.
  for (uint32_t k = 0; k < target_count; ++k) {
    const ChannelMapTarget& t = targets[k];
    if (t.data != nullptr && t.capacity != 0 && overlaps(extent_of(t.data, t.capacity), array_ext))
      return kChmapOverlap;
  }

  // Per-target results are kept locally, so nothing in the target array changes until every status
  // is settled.
  int32_t status[kChmapMaxOutputs];
  bool usable[kChmapMaxOutputs];
  Extent buffer[kChmapMaxOutputs];
  uint64_t need[kChmapMaxOutputs];
  for (uint32_t k = 0; k < target_count; ++k) {
    const ChannelMapTarget& t = targets[k];
    const ChannelMapPlanOutput& out = plan->outputs[k];
    status[k] = static_cast<int32_t>(out.status);
    buffer[k] = extent_of(t.data, t.capacity);
    // usable is computed even for entries that are not built, so the clash check below also covers
    // their buffers.
    usable[k] = t.data != nullptr && t.capacity >= 1 && t.capacity <= kChmapMaxCapacity &&
                !buffer[k].wraps;
    // For example, 8 channels × 48 frames × 3 bytes = 1152.
    need[k] = uint64_t{out.channels} * frames * out.bytes;
    // Entries that are not built keep status 2.
    if (status[k] != kChmapOk) continue;
    if (!usable[k] || t.capacity < need[k]) {
      status[k] = kChmapBadBuffer;
    } else if (overlaps(buffer[k], input_ext) || overlaps(buffer[k], plan_ext)) {
      status[k] = kChmapOverlap;
    }
  }
  // Two outputs sharing memory would corrupt each other: neither is written.
  bool clash[kChmapMaxOutputs] = {};
  // Any pair of usable buffers is compared, whatever its status, so an OK output that overlaps the
  // buffer of a failed entry is also refused.
  for (uint32_t i = 0; i < target_count; ++i)
    for (uint32_t j = i + 1; j < target_count; ++j)
      if (usable[i] && usable[j] && overlaps(buffer[i], buffer[j])) clash[i] = clash[j] = true;
  for (uint32_t k = 0; k < target_count; ++k)
    if (clash[k] && status[k] == kChmapOk) status[k] = kChmapOverlap;

  // Copies begin only after all statuses are final.
  for (uint32_t k = 0; k < target_count; ++k)
    if (status[k] == kChmapOk) copy_output(*plan, plan->outputs[k], input, frames, targets[k].data);

  // Records are written last; length stays 0 for every status other than OK.
  for (uint32_t k = 0; k < target_count; ++k) {
    targets[k].status = status[k];
    targets[k].length = status[k] == kChmapOk ? need[k] : 0;
  }
  return kChmapOk;
}

}  // namespace

// Any refused field returns 1 before the plan is touched; the plan is assembled in a local value
// and copied out whole.
int chmap_plan_build(ChannelMapPlan* plan, const ChannelMapConfig* config) {
  if (plan == nullptr || config == nullptr) return 1;
  const ChannelMapConfig& cfg = *config;
  if (cfg.version != 1 || cfg.input_count != 1) return 1;
  if (cfg.output_count < 1 || cfg.output_count > kChmapMaxOutputs) return 1;
  if (cfg.rate != 48000) return 1;
  if (cfg.frames < 1 || cfg.frames > kChmapMaxFrames) return 1;
  if (cfg.input_channels < 1 || cfg.input_channels > kChmapMaxChannels) return 1;
  if (cfg.input_bytes != 2 && cfg.input_bytes != 3) return 1;

  // Zero-initialised, so unused output slots and offsets past an output's channel count stay zero.
  ChannelMapPlan p{};
  p.tag = kChmapTagPcm;
  p.output_count = cfg.output_count;
  p.frames = cfg.frames;
  p.input_bytes = cfg.input_bytes;
  p.input_stride = uint64_t{cfg.input_bytes} * cfg.input_channels;
  p.input_packet_bytes = p.input_stride * cfg.frames;
  for (uint32_t k = 0; k < cfg.output_count; ++k) {
    const ChannelMapOutputSpec& spec = cfg.outputs[k];
    ChannelMapPlanOutput& out = p.outputs[k];
    // A bad width or channel count leaves bytes and channels at zero and the entry not built.
    out.status = kChmapNotBuilt;
    if ((spec.bytes != 2 && spec.bytes != 3) || spec.channels < 1 ||
        spec.channels > kChmapMaxChannels)
      continue;
    out.bytes = spec.bytes;
    out.channels = spec.channels;
    out.packet_bytes = uint64_t{spec.bytes} * cfg.frames * spec.channels;
    bool all_valid = true;
    for (uint32_t c = 0; c < spec.channels; ++c) {
      const uint32_t source = spec.source[c];
      // A bad source stops the loop; offsets already written for earlier channels stay, but the
      // entry remains not built, and apply skips it.
      if (source == 0 || source > cfg.input_channels) {
        all_valid = false;
        break;
      }
      // For example, source 3 with 2-byte samples gives offset 4.
      out.offset[c] = uint64_t{source - 1} * cfg.input_bytes;
    }
    if (all_valid) out.status = kChmapOk;
  }
  std::memcpy(plan, &p, sizeof p);
  return 0;
}

int chmap_plan_build_am24(ChannelMapPlan* plan, const ChannelMapConfig* config) {
  if (plan == nullptr || config == nullptr || config->input_bytes != 3) return 1;
  ChannelMapPlan p;
  // The shared build does the config checks; on refusal the caller's plan is left untouched.
  if (chmap_plan_build(&p, config) != 0) return 1;
  p.tag = kChmapTagAm24;
  p.input_stride = uint64_t{4} * config->input_channels;
  p.input_packet_bytes = p.input_stride * p.frames;
  // A quadlet is the label byte followed by the 24-bit sample, so channel n
  // (one-based) starts at byte 4 (n - 1) + 1 of the frame.
  for (uint32_t k = 0; k < p.output_count; ++k) {
    ChannelMapPlanOutput& out = p.outputs[k];
    // For example, source 3 has PCM offset 6 and becomes 6 / 3 × 4 + 1 = 9.
    for (uint32_t c = 0; c < out.channels; ++c) out.offset[c] = (out.offset[c] / 3) * 4 + 1;
  }
  std::memcpy(plan, &p, sizeof p);
  return 0;
}

int chmap_apply(const ChannelMapPlan* plan, const uint8_t* input, uint64_t input_length,
                ChannelMapTarget* targets, uint32_t target_count) {
  // A null plan yields 0 frames, but apply refuses the null plan before it looks at frames.
  const uint32_t frames = plan != nullptr ? plan->frames : 0;
  return apply(kChmapTagPcm, plan, input, input_length, frames, targets, target_count);
}

int chmap_apply_am24(const ChannelMapPlan* plan, const uint8_t* input, uint64_t input_length,
                     uint32_t frames, ChannelMapTarget* targets, uint32_t target_count) {
  // The frame count is chosen by the caller and is checked against the plan's frames inside apply.
  return apply(kChmapTagAm24, plan, input, input_length, frames, targets, target_count);
}

}  // namespace quillon
