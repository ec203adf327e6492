// Bridge mode: one conversion route from a validated BridgeConfig. Setup
// opens the sockets and prepares the plan, codecs, merge and resampler; the
// loop receives one datagram per pass, keeps the stream's continuity, decodes,
// maps and sends (packet for packet, through the resampler and its own
// pacing, or on the PTP egress preview's schedule), and writes the status
// lines; the end writes the final lines and frees everything.
// Not here: parsing the command line (cli.h), the codecs themselves.
// Main thread only (the preview's observer has its own thread, which the run
// meets only through the observer's pipe). Setup and teardown allocate; a
// pass never does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "am824_decoder.h"
#include "am824_encoder.h"
#include "bridge_output.h"
#include "chmap.h"
#include "cli.h"
#include "merge.h"
#include "net.h"
#include "pacer.h"
#include "ptp_observer.h"
#include "resampler.h"

namespace quillon {

// Staging for mapped 24-bit samples: 8 channels x 96 frames x 3 bytes.
constexpr size_t kBridgeStagingBytes = 2304;
// How long a changed stream is refused before the bridge takes it.
constexpr uint64_t kBridgeReanchorNs = 2'000'000'000;
// An input pause longer than this restarts the resampled output.
constexpr uint64_t kBridgeResamplerIdleNs = 500'000'000;
// An input pause longer than this restarts the PTP egress stream.
constexpr uint64_t kBridgeEgressIdleNs = 499'999'999;

// The state of one bridge run. Large (codec and pacer buffers inline):
// allocate it, do not put it on the stack.
struct BridgeRun {
  BridgeConfig config;
  uint32_t in_rate = 0;            // Hz
  uint32_t out_rate = 0;           // Hz
  uint32_t in_frames = 0;          // frames per input packet
  uint32_t out_frames = 0;         // frames per output packet
  uint32_t in_payload = 0;         // exact input payload bytes
  // Own SSRC, marker state, destinations, counters and pressure: shared by
  // the packet-for-packet path and the pacer.
  OutputStream out;
  int input_fds[2] = {-1, -1};     // leg A, leg B; -1 absent or removed
  uint32_t leg_count = 1;          // 2 with input B
  uint32_t next_leg = 0;           // where the next receive attempt starts
  // Continuity (single input).
  bool anchored = false;
  uint32_t last_ssrc = 0;
  uint16_t last_seq = 0;
  uint32_t last_ts = 0;
  uint64_t last_accept_ns = 0;     // monotonic
  // With input B: since when every packet has been refused by the merge as
  // invalid, mismatching or out of range (0 = not refusing). After
  // kBridgeReanchorNs of that the sender has restarted: the merge forgets the
  // old stream and `merge_restarted` makes the next packet re-anchor.
  uint64_t merge_refusing_since = 0;
  bool merge_restarted = false;
  uint64_t last_stats_ns = 0;
  OutputPacer pacer;
  PacerContext pacer_ctx;
  ResamplerStage* resampler = nullptr;  // only when the rates differ
  bool has_merge = false;
  MergeState merge;
  bool has_decoder = false;
  Am824Decoder decoder;
  bool has_encoder = false;
  Am824Encoder encoder;
  ChannelMapPlan plan;
  // PTP egress preview; stays zero without it.
  PtpPreviewBlock ptp;             // observer, clock model and egress schedule
  uint64_t clock_generation = 0;   // of the qualified clock the run works with; 0 none
  uint64_t egress_next_ns = 0;     // PTP time of the next output packet's slot; 0 none
  int run_result = 0;
  // Standard output's status flags before setup made it non-blocking; put
  // back at the end so a terminal shared with the shell is left as found.
  int stdout_flags = -1;
  bool leave = false;              // a fatal failure ends the loop after this pass
  // Buffers.
  uint8_t rx[kRxBufferBytes];
  uint8_t tx[kMaxDatagramBytes];   // 12-byte header + payload area
  uint8_t staging[kBridgeStagingBytes];
  uint8_t decoded[8 * 48 * 3];     // one decoded AM824 block as 24-bit samples
  float floats[8 * 96];
};

// Runs the bridge until the stop flag is set; the process exit status
// (0 orderly stop, 1 setup or fatal failure, 2 refused resampling profile or
// plan). After setup the calling thread, which then runs the loop, asks for
// real-time scheduling (request_realtime_scheduling) when the route keeps
// output deadlines of its own (resampled output, PTP egress preview); a
// plain route, and any route where the system refuses, runs at normal
// priority.
int bridge_run(const BridgeConfig& config);

// The steps of a run, exposed so benchmarks can drive the packet path
// in-process. bridge_setup returns 0, or the exit status after printing its
// failure line (everything opened is closed again). `ptp_sources` are the
// PTP egress preview's clock sources (null: the built-in ones, as the
// program runs); only tests and benchmarks pass others.
int bridge_setup(BridgeRun& run, const BridgeConfig& config,
                 const PtpClockSources* ptp_sources = nullptr);
// One pass of the loop at `now`; false when the loop must end.
bool bridge_pass(BridgeRun& run);
// One received datagram of `leg` at `now`: the checks before the packet path,
// the merge with input B, then the packet path for what comes out.
void bridge_on_datagram(BridgeRun& run, uint32_t leg, const uint8_t* data, size_t length,
                        int on_interface, uint64_t now);
// Final status line, counter line, cleanup; returns run_result.
int bridge_finish(BridgeRun& run);

}  // namespace quillon
