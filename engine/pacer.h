// Resampled output pacing: when the bridge's input and output rates differ,
// output packets no longer follow input packets one for one. The feed step
// pushes each mapped input block into the resampler stage; the send step
// emits one pulled packet per millisecond on the pacer's own clock (the first
// 8 ms after output became available, never closer than 0.75 ms; time lost
// to a late pass is won back at that closer spacing), with the
// output stream's own sequence numbers, timestamps and SSRC; the recovery
// step restarts the stream once an overfull resampler has drained.
// Not here: receiving, continuity checks, the resampling itself.
// Media thread only; nothing here allocates. Time is passed in (`now`,
// monotonic ns); the one reading after a send comes from the context's clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "am824_encoder.h"
#include "bridge_output.h"
#include "net.h"
#include "resampler.h"

namespace quillon {

constexpr uint64_t kPacerFirstSendDelayNs = 8'000'000;
constexpr uint64_t kPacerSpacingNs = 1'000'000;
constexpr uint64_t kPacerMinGapNs = 750'000;
constexpr uint32_t kPacerBlockFrames = 96;
constexpr uint32_t kPacerMaxChannels = 8;

// One per bridge run; all zero at setup and after every restart.
struct OutputPacer {
  uint64_t deadline_ns = 0;     // monotonic ns the pending block is due; 0 = none yet
  uint64_t grid_ns = 0;         // the 1 ms grid point of the pending block
  uint64_t frame_index = 0;     // resampler output index of the pending block's first frame
  uint32_t ts_base = 0;         // RTP timestamp of the first input block since the restart
  uint32_t last_input_ts = 0;   // RTP timestamp of the last input block fed
  uint16_t sequence = 0;        // sequence number of the next output packet
  bool started = false;         // an input block has been fed since the restart
  bool pending = false;         // `block` holds one unsent output packet
  // frames x channels floats, interleaved frame by frame.
  float block[kPacerBlockFrames * kPacerMaxChannels];
};

// The bridge run's parts the pacing works with. The bridge fills it at setup;
// every pointer stays valid for the run. `clock` (null: `monotonic_ns`) is
// read once after each send to place the next deadline.
struct PacerContext {
  ResamplerStage* resampler = nullptr;
  Am824Encoder* encoder = nullptr;      // AM824 output only
  WireFormat tx_format = WireFormat::l24;
  uint8_t tx_pt = 0;
  uint32_t channels = 0;                // map_count, 1..8
  uint32_t input_frames = 0;            // input frames per packet (input rate / 1000)
  uint32_t output_frames = 0;           // output frames per packet (output rate / 1000)
  // The run's output stream: SSRC, marker state, destinations, counters and
  // the pressure flag (drop input until the output drained).
  OutputStream* output = nullptr;
  uint64_t (*clock)(void* user) = nullptr;
  void* clock_user = nullptr;
  // Scratch owned by the context so the steps never allocate.
  float input[kPacerBlockFrames * kPacerMaxChannels];   // fed block as floats
  uint8_t packet[kMaxDatagramBytes];                     // header + payload being sent
};

// Pulls one packet into `pacer.block` unless one is pending. 0 when a block
// is pending (a new one gets deadline now + 8 ms when none is set); 1 when
// fewer frames than a packet are ready; negative: the resampler's failure.
int resampler_pull_packet(ResamplerStage* resampler, OutputPacer& pacer, uint64_t now);

// Starts a new output stream: resets the resampler, starts a new stream on
// `output` (new SSRC, never 0 or the old one; marker on the next packet),
// zeroes the pacer and, for AM824 output, re-initialises the encoder. 1 on
// success, 0 on failure.
int resampler_restart(ResamplerStage* resampler, OutputPacer& pacer, Am824Encoder* encoder,
                      WireFormat format, uint32_t channels, OutputStream& output);

// Encodes `frames` x `channels` values of `pacer.block` into `payload`
// (capacity kMaxPayloadBytes): L24/L16 clamp to the format's range and round
// to nearest, ties to even; AM824 goes through the encoder with `timestamp`.
// Payload length in bytes, 0 on failure.
size_t encode_output_block(const OutputPacer& pacer, Am824Encoder* encoder, WireFormat format,
                           uint32_t frames, uint32_t channels, uint32_t timestamp,
                           uint8_t* payload);

// Result of the feed, send and recovery steps.
enum PacerStep : int {
  kPacerOk = 0,         // nothing for the caller to do
  kPacerRestarted = 1,  // recovery only: the stream restarted after draining
  kPacerFatal = -1,     // counted in src_faults; the run must end with status 1
};

// Feed step, for each mapped input block: `samples` holds `ctx.channels` x
// `ctx.input_frames` 24-bit big-endian samples. Restarts on a timestamp
// step other than one packet (source_resets + 1), drops the block under
// pressure, pushes and pulls. kPacerFatal when a restart failed (the caller
// then also raises the stop flag).
int pacer_feed(OutputPacer& pacer, PacerContext& ctx, const uint8_t* samples, uint32_t timestamp,
               uint16_t sequence, uint64_t now);

// Send step, once per loop pass: when a block is pending and `now` has
// reached its deadline, encodes and sends it and pulls the next one.
// kPacerFatal on an encode failure or a resampler failure.
int pacer_send(OutputPacer& pacer, PacerContext& ctx, uint64_t now);

// Pressure recovery, once per loop pass right after the send step: when the
// output's `pressure` is set and nothing is pending, restarts the stream,
// clears `pressure` and adds 1 to source_resets. kPacerRestarted then (the caller
// resets its AM824 decoder and continuity anchor); kPacerOk when there was
// nothing to do; kPacerFatal when the restart failed.
int pacer_recover(OutputPacer& pacer, PacerContext& ctx);

// Nanoseconds until the pending block is due (0 when overdue); UINT64_MAX
// when nothing is pending. Bounds the loop's wait.
uint64_t pacer_due_in_ns(const OutputPacer& pacer, uint64_t now);

}  // namespace quillon
