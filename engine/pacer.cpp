// Resampled output pacing: feed, send and recovery steps, stream restart and
// payload encoding.
#include "pacer.h"

#include <cstring>

#include "pcm.h"
#include "seqmath.h"

namespace quillon {

namespace {

uint64_t clock_now(const PacerContext& ctx) {
  return ctx.clock != nullptr ? ctx.clock(ctx.clock_user) : monotonic_ns();
}

bool context_usable(const PacerContext& ctx) {
  return ctx.resampler != nullptr && ctx.output != nullptr && ctx.channels >= 1 &&
         ctx.channels <= kPacerMaxChannels && ctx.input_frames >= 1 &&
         ctx.input_frames <= kPacerBlockFrames;
}

int restart(OutputPacer& pacer, PacerContext& ctx) {
  return resampler_restart(ctx.resampler, pacer, ctx.encoder, ctx.tx_format, ctx.channels,
                           *ctx.output);
}

}  // namespace

int resampler_pull_packet(ResamplerStage* resampler, OutputPacer& pacer, uint64_t now) {
  if (pacer.pending) return 0;
  const int rc = resampler_pull(resampler, pacer.block, kPacerBlockFrames, &pacer.frame_index);
  if (rc != 0) return rc;
  pacer.pending = true;
  if (pacer.deadline_ns == 0) {
    pacer.deadline_ns = now + kPacerFirstSendDelayNs;
    pacer.grid_ns = pacer.deadline_ns;
  }
  return 0;
}

int resampler_restart(ResamplerStage* resampler, OutputPacer& pacer, Am824Encoder* encoder,
                      WireFormat format, uint32_t channels, OutputStream& output) {
  if (resampler_reset(resampler) != 0) return 0;
  output_new_stream(output);
  pacer = OutputPacer{};
  if (format == WireFormat::am824) return am824_encoder_init(encoder, channels) == 0 ? 1 : 0;
  return 1;
}

size_t encode_output_block(const OutputPacer& pacer, Am824Encoder* encoder, WireFormat format,
                           uint32_t frames, uint32_t channels, uint32_t timestamp,
                           uint8_t* payload) {
  if (payload == nullptr || frames < 1 || frames > kPacerBlockFrames || channels < 1 ||
      channels > kPacerMaxChannels) {
    return 0;
  }
  if (format == WireFormat::am824) {
    size_t length = 0;
    const int rc = am824_encode_block(encoder, pacer.block, frames, timestamp, payload,
                                      kMaxPayloadBytes, &length);
    return rc == 0 ? length : 0;
  }
  const size_t values = static_cast<size_t>(frames) * channels;
  const size_t bytes = format == WireFormat::l16 ? 2 : 3;
  if (values * bytes > kMaxPayloadBytes) return 0;
  return pcm_from_floats(pacer.block, values, format, payload);
}

int pacer_feed(OutputPacer& pacer, PacerContext& ctx, const uint8_t* samples, uint32_t timestamp,
               uint16_t sequence, uint64_t now) {
  if (!context_usable(ctx) || samples == nullptr) {
    if (ctx.output != nullptr) ctx.output->stats.src_faults += 1;
    return kPacerFatal;
  }
  BridgeStats& stats = ctx.output->stats;

  // A timestamp step other than one packet means input was lost or the
  // sender jumped: the output timeline no longer matches, start over.
  if (pacer.started && ts_forward(pacer.last_input_ts, timestamp) != ctx.input_frames) {
    if (restart(pacer, ctx) == 0) {
      stats.src_faults += 1;
      return kPacerFatal;
    }
    stats.source_resets += 1;
  }

  if (resampler_overloaded(ctx.resampler)) {
    stats.src_pressure_events += 1;
    stats.src_pressure_dropped += 1;
    ctx.output->pressure = true;
    return kPacerOk;
  }

  if (!pacer.started) {
    pacer.ts_base = timestamp;
    pacer.sequence = sequence;
  }

  floats_from_s24(samples, static_cast<size_t>(ctx.channels) * ctx.input_frames, ctx.input);

  const int pushed = resampler_push(ctx.resampler, ctx.input, ctx.input_frames, now);
  const int pulled = pushed == 0 ? resampler_pull_packet(ctx.resampler, pacer, now) : 0;
  if (pushed != 0 || pulled < 0) {
    stats.src_faults += 1;
    const int ok = restart(pacer, ctx);
    ctx.output->pressure = false;
    return ok != 0 ? kPacerOk : kPacerFatal;
  }

  pacer.last_input_ts = timestamp;
  pacer.started = true;
  return kPacerOk;
}

int pacer_send(OutputPacer& pacer, PacerContext& ctx, uint64_t now) {
  if (ctx.resampler == nullptr || !pacer.pending || now < pacer.deadline_ns) return kPacerOk;
  if (!context_usable(ctx)) {
    if (ctx.output != nullptr) ctx.output->stats.src_faults += 1;
    return kPacerFatal;
  }
  OutputStream& out = *ctx.output;
  BridgeStats& stats = out.stats;

  // ts_base is in input timestamp units while frame_index counts output
  // frames: the output stream starts at the first input timestamp and then
  // advances by its own frames per packet.
  const uint32_t timestamp = ts_advance(pacer.ts_base, static_cast<uint32_t>(pacer.frame_index));
  const size_t length = encode_output_block(pacer, ctx.encoder, ctx.tx_format, ctx.output_frames,
                                            ctx.channels, timestamp, ctx.packet + kRtpHeaderBytes);
  if (length == 0) {
    stats.src_faults += 1;
    return kPacerFatal;
  }
  output_write_header(out, ctx.packet, ctx.tx_pt, pacer.sequence, timestamp);
  // Advanced whether or not a destination takes the packet: a receiver must
  // see the loss as a gap, not as a stream that stood still.
  pacer.sequence = seq_advance(pacer.sequence);
  (void)output_send(out, ctx.packet, kRtpHeaderBytes + length);
  pacer.pending = false;

  // The grid starts at the first deadline and moves exactly 1 ms per send,
  // whenever the send actually happened: a late pass (a busy machine, a
  // stall) is won back at the 0.75 ms minimum gap instead of shifting every
  // later packet, so the output keeps the input's rate and the resampler's
  // ring does not slowly fill up.
  const uint64_t after = clock_now(ctx);
  pacer.grid_ns += kPacerSpacingNs;
  const uint64_t earliest = after + kPacerMinGapNs;
  pacer.deadline_ns = pacer.grid_ns > earliest ? pacer.grid_ns : earliest;

  const int pulled = resampler_pull_packet(ctx.resampler, pacer, after);
  if (pulled < 0) {
    stats.src_faults += 1;
    return kPacerFatal;
  }
  if (pulled == 1) {
    // Ran dry: the next block waits the full first-send delay again. While
    // draining for pressure an empty ring is the goal, not an underrun.
    if (!out.pressure) stats.src_underruns += 1;
    pacer.deadline_ns = 0;
  }
  return kPacerOk;
}

int pacer_recover(OutputPacer& pacer, PacerContext& ctx) {
  if (ctx.output == nullptr || !ctx.output->pressure || pacer.pending) return kPacerOk;
  if (!context_usable(ctx) || restart(pacer, ctx) == 0) {
    ctx.output->stats.src_faults += 1;
    return kPacerFatal;
  }
  ctx.output->pressure = false;
  ctx.output->stats.source_resets += 1;
  return kPacerRestarted;
}

uint64_t pacer_due_in_ns(const OutputPacer& pacer, uint64_t now) {
  if (!pacer.pending) return UINT64_MAX;
  return pacer.deadline_ns > now ? pacer.deadline_ns - now : 0;
}

}  // namespace quillon
