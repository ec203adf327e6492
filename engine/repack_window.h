// Repack window: lines up the packets of several PCM inputs that share one
// RTP timestamp reference. Each accepted packet is filed into the slot its
// timestamp names; one slot per packet interval is released at a fixed
// deadline to an emit operation, with a mask of the inputs that delivered.
// Input 0 anchors the grid and the release clock; when the next packet
// arrives 100 ms or more after the newest arrival placed, or a release finds
// that long gone by, the window forgets everything and re-anchors with a
// new SSRC and sequence base.
// An input with a B leg goes through its own A/B merge (lease mode) first.
// Not here: the receive-buffer pool (repack_pool.h), the handle table that
// owns windows and drives them (repack_table.h), sockets, command lines,
// building or sending output packets.
// Threads: creation and freeing are setup-only (they allocate); everything
// else runs on the media thread and never allocates.
#pragma once

#include <cstdint>

#include "lease.h"
#include "merge.h"

namespace quillon {

constexpr uint32_t kRepackMaxInputs = 32;
constexpr uint32_t kRepackMaxChannels = 64;
constexpr uint32_t kRepackSpanFrames = 1536;              // slot_count x frames, 32 ms at 48 kHz
constexpr uint64_t kRepackLatencyNs = 10'000'000;         // anchor -> first release
constexpr uint64_t kRepackMergedLatencyNs = 28'000'000;   // ... when any input has a B leg
constexpr uint64_t kRepackIdleNs = 100'000'000;           // no arrival placed this long: re-anchor
constexpr uint64_t kRepackActiveNs = 2'000'000'000;       // leg activity horizon
// An input whose every packet has been refused this long forgets its SSRC and
// merge, so a restarted sender is taken again while other inputs keep the
// window anchored.
constexpr uint64_t kRepackRefusedForgetNs = 2'000'000'000;
constexpr uint32_t kRepackSsrcStep = 0x9E3779B9u;         // per anchoring, mod 2^32
constexpr uint16_t kRepackSeqStep = 25033;                // subtracted per anchoring, mod 2^16

struct RepackInputConfig {
  uint32_t channels = 0;      // 1..64
  uint32_t payload_type = 0;  // 96..127
  bool has_b = false;         // a second leg, merged before the window
};

struct RepackWindowConfig {
  uint32_t frames = 0;            // sample frames per packet: 6, 12, 48 (96 in the 96 kHz variant)
  uint32_t bytes_per_sample = 0;  // 2 (L16), 3 (L24); 4 in the AM824 variant
  uint32_t input_count = 0;       // 1..32
  uint32_t ssrc_base = 0;         // output SSRC of the first anchoring
  uint16_t seq_base = 0;          // first output sequence number of the first anchoring
  RepackInputConfig inputs[kRepackMaxInputs];
};

// A view of one input's payload inside its leased datagram.
struct RepackPayload {
  const uint8_t* data = nullptr;
  uint64_t length = 0;  // bytes, padding excluded
};

// One packet time. `leases` and `payloads` point at this slot's run of
// input_count entries in the window's lease and payload areas.
struct RepackSlot {
  uint32_t present = 0;  // bit i: input i has its packet here
  BufferLease* leases = nullptr;
  RepackPayload* payloads = nullptr;
};

struct RepackInput {
  uint32_t channels = 0;
  uint32_t payload_type = 0;
  bool has_b = false;
  MergeState* merge = nullptr;         // into RepackWindow::merges, or none
  uint64_t carried_received[2] = {};   // per leg, from merges that were reset
  uint64_t carried_duplicates[2] = {};
  uint64_t carried_rejected[2] = {};
  uint64_t carried_last_arrival[2] = {};  // ns; a reset merge forgets when its legs were alive
  uint64_t last_arrival = 0;           // ns; last accepted packet (inputs without a merge)
  uint64_t received = 0;
  uint64_t accepted = 0;
  uint64_t missing = 0;
  uint64_t rejected = 0;
  uint32_t ssrc = 0;
  bool ssrc_known = false;
  uint64_t refused_since = 0;          // ns of the first refusal after the last acceptance; 0 = none
};

// Created once, allocated whole at creation.
struct RepackWindow {
  uint32_t frames = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t input_count = 0;
  uint32_t slot_count = 0;     // kRepackSpanFrames / frames (/ 48 in the 96 kHz variant)
  uint32_t merge_count = 0;    // inputs with a B leg
  uint64_t latency_ns = 0;     // anchoring packet -> first release
  uint64_t interval_ns = 0;    // one packet time
  RepackSlot* slots = nullptr;
  RepackInput inputs[kRepackMaxInputs];
  MergeState* merges = nullptr;  // merge_count records, in input order
  uint64_t base = 0;           // absolute index of the slot released next
  uint64_t deadline = 0;       // monotonic ns when slot `base` is due; 0 = not anchored
  uint64_t last_insert = 0;    // ns: the newest arrival of a packet placed
  uint32_t anchor_ts = 0;      // RTP timestamp of slot `base`
  uint32_t ssrc = 0;           // output SSRC of the current anchoring
  uint16_t seq = 0;            // next output sequence number
  uint32_t anchor_count = 0;   // anchorings so far
  uint32_t ssrc_base = 0;
  uint16_t seq_base = 0;
  BufferLease* lease_area = nullptr;     // slot_count x input_count
  RepackPayload* payload_area = nullptr; // slot_count x input_count
};

// What the emit operation gets for a released slot. `payloads` has one entry
// per input; only entries whose bit is set in `present` are valid.
struct RepackSlotView {
  const RepackPayload* payloads = nullptr;
  uint32_t present = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
};

struct RepackLegStats {
  uint64_t received = 0;
  uint64_t duplicates = 0;
  uint64_t rejected = 0;
  bool active = false;  // a packet showed the leg alive within the last 2 s
};

struct RepackInputStats {
  uint64_t received = 0;
  uint64_t accepted = 0;
  uint64_t missing = 0;
  uint64_t rejected = 0;
  uint32_t leg_count = 0;  // 1, or 2 with a B leg
  RepackLegStats legs[2];  // the first leg_count are filled
};

// Emit operation: 0 for success; anything else fails the tick.
using RepackEmitFn = int (*)(void* user, const RepackSlotView& view);

// --- window (creation and freeing: setup only) ---

RepackWindow* repack_window_create(const RepackWindowConfig* config);
RepackWindow* repack_window_create_am824(const RepackWindowConfig* config);
RepackWindow* repack_window_create_96k(const RepackWindowConfig* config);
// Releases every lease, releases every merge, frees all. None is allowed.
void repack_window_free(RepackWindow* window);

// slot_count x input_count + 256 x merge_count + 1: enough leases for every
// place a datagram can wait, plus the one being received.
uint32_t repack_pool_size(const RepackWindow* window);
uint64_t repack_packet_interval(const RepackWindow* window);
uint64_t repack_window_deadline(const RepackWindow* window);
int repack_window_due(const RepackWindow* window, uint64_t now);
// Forgets everything when `now` is 100 ms or more after `last_insert`. The
// caller passes a time up to which every arrival has been dispatched: an
// arriving datagram's own arrival, or a pass's reach.
void repack_window_evict_idle(RepackWindow* window, uint64_t now);
// Consumes the lease: it ends in a slot, in the input's merge, or released.
// The lease's `arrival` (now when it is 0, unknown) is when the input's leg
// was last heard and, once the packet is placed, `last_insert` unless a
// newer arrival is there already; `now` is the pass's time, which anchors
// the release clock and dates refusals.
void repack_window_dispatch(RepackWindow* window, uint32_t input, uint32_t leg, BufferLease* lease,
                            int on_interface, uint64_t now);
void repack_window_insert(RepackWindow* window, uint32_t input, BufferLease* lease, uint64_t now);
// Moves up to 32 packets from the input's merge into the window.
void repack_window_drain(RepackWindow* window, uint32_t input, uint64_t now);
// Drops, uncounted, the slots that are a whole interval or more overdue at
// `now`, and keeps the slot now due for the next tick: a pass that was held
// up calls it before it hands its datagrams over, so those ahead of the
// hold-up fit the span and the due slot leaves with what they bring. 0, or
// -1 on deadline overflow.
int repack_window_catch_up(RepackWindow* window, uint64_t now);
// 0 nothing due, 1 one slot emitted, -1 emit failure or deadline overflow.
int repack_window_tick(RepackWindow* window, uint64_t now, RepackEmitFn emit, void* user);
int repack_window_input_stats(const RepackWindow* window, uint32_t input, uint64_t now,
                              RepackInputStats* out);

}  // namespace quillon
