// The bridge's output side: the run's counters and level meters (with the
// sample magnitude that the repack modes meter their outputs with too), the
// destinations, and the one output-stream record (own SSRC, marker state,
// destinations, counters) that the packet-for-packet path and the resampled
// output's pacer both send through.
// Not here: sockets and the datagram send itself (net.h), what is sent or
// when (bridge.h, pacer.h).
// Media thread only; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net.h"

namespace quillon {

// Peak levels since the last stats line, on the 24-bit magnitude scale
// (0..8388608; an L16 sample counts 256 times its value).
struct PeakRecord {
  uint32_t values[8] = {};
  uint32_t count = 0;   // channels measured
  bool valid = false;   // set by the first measurement after a reset
};

inline void peak_reset(PeakRecord& p) { p = PeakRecord{}; }

struct TxCounters {
  uint64_t sent = 0;
  uint64_t send_errors = 0;
};

// Counters of one run. Unsigned 64-bit, zero at start, only increase; the
// peak records alone are reset during the run (after each stats line).
// Written only by the media thread.
struct BridgeStats {
  uint64_t received = 0;        // datagrams returned by a receive call
  uint64_t rejected = 0;        // packets refused by a check
  uint64_t sent = 0;            // packets at least one destination took
  uint64_t send_errors = 0;     // failed sends, per destination
  uint64_t unqualified = 0;     // set aside: source or egress clock not qualified
  uint64_t missing = 0;         // sequence numbers that never arrived
  uint64_t source_resets = 0;   // output stream restarts
  uint64_t src_underruns = 0;   // resampled output ran dry
  uint64_t src_faults = 0;      // resampled output failed
  uint64_t src_pressure_events = 0;   // resampler ring reached its pressure mark
  uint64_t src_pressure_dropped = 0;  // input packets dropped for that pressure
  TxCounters tx_a;
  TxCounters tx_b;
  PeakRecord input_peaks;
  PeakRecord output_peaks;
  uint64_t valid_input = 0;     // input packets accepted into processing
  WireFormat tx_format = WireFormat::am824;  // read by the output level measurement
  uint32_t tx_channels = 0;                  // = map_count
  bool status_lines = false;                 // = --json-status
};

// Destinations of a bridge: A, then optionally B.
struct SendTargets {
  int fds[2] = {-1, -1};
  NetEndpoint endpoints[2];
  sockaddr_in addresses[2] = {};  // prepared destination address (port in network order)
  uint32_t count = 0;             // 1, or 2 with destination B
};

// The output stream of a bridge run. Both ways out (packet for packet, or
// paced from the resampler) write their headers from it and send through it,
// so the SSRC, the marker rule and the counters cannot drift apart.
struct OutputStream {
  SendTargets targets;
  BridgeStats stats;
  uint32_t ssrc = 0;
  bool sent_since_restart = false;  // false: the next packet carries the marker
  bool pressure = false;            // resampled output: drop input until it drained
};

// --- level metering ---

// Magnitude of one big-endian sample of `bytes` (2 or 3) on the 24-bit
// level scale: an L16 sample fills the top 16 bits, so it counts 256 times
// its value, and the most negative sample gives 8388608. The repack modes
// meter their outputs with it too.
inline uint32_t sample_magnitude(const uint8_t* s, uint32_t bytes) {
  const uint32_t v = uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | (bytes == 3 ? s[2] : 0u);
  return v < 0x800000u ? v : 0x1000000u - v;
}

// Raises `peaks` to the magnitudes of `length` bytes of interleaved samples
// (AM824 quadlets with the sample in bytes 1-3, L24, or L16 counted 256
// times its value) and marks it valid with `channels` channels. Measures
// nothing unless channels is 1..8 and length is a whole number of frames.
void measure_peaks(PeakRecord& peaks, WireFormat format, uint32_t channels,
                   const uint8_t* samples, size_t length);
// Input levels: layout 0 AM824 quadlets, 1 L16, 2 L24; like the output level
// measurement of send_to_outputs.
void update_input_peaks(PeakRecord& peaks, int layout, uint32_t channels, const uint8_t* samples,
                        size_t length);

// --- sending ---

// Sends the packet to A and, when configured, B; counts per destination into
// `stats` and measures output levels when status lines are on. 1 when at
// least one destination took the whole packet, else 0. Never blocks.
int send_to_outputs(const SendTargets& targets, const uint8_t* packet, size_t length,
                    BridgeStats& stats);
// Writes the stream's 12-byte RTP header into `packet`: its SSRC, and the
// marker bit when nothing has been sent since the stream (re)started.
void output_write_header(const OutputStream& out, uint8_t* packet, uint8_t payload_type,
                         uint16_t sequence, uint32_t timestamp);
// send_to_outputs with the stream's destinations and counters; a packet that
// any destination took ends the marker. 1 when one did, else 0.
int output_send(OutputStream& out, const uint8_t* packet, size_t length);
// Starts a new stream: a new SSRC (never 0, never the old one) and the
// marker on the next packet.
void output_new_stream(OutputStream& out);
// The send operation handed to the PTP egress schedule: send_to_outputs with
// the stream's (`stream`, an OutputStream) destinations and counters. The
// schedule writes its own header (SSRC, marker), so the stream's marker
// state is left alone.
int egress_send_trampoline(void* stream, const uint8_t* packet, size_t length);

}  // namespace quillon
