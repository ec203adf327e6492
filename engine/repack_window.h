// Repack window: lines up the packets of several PCM inputs that share one
// RTP timestamp reference. Each accepted packet is filed into the slot its
// timestamp names; one slot per packet interval is released at a fixed
// deadline to an emit operation, with a mask of the inputs that delivered.
// Input 0 anchors the grid and the release clock; 100 ms without a placed
// packet forgets everything and re-anchors with a new SSRC and sequence base.
// An input with a B leg goes through its own A/B merge (lease mode) first.
// Also here: the receive-buffer pool that lends datagrams as BufferLeases,
// and the handle table (RepackEngine) that owns windows and drives them.
// Not here: sockets, command lines, building or sending output packets.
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
constexpr uint64_t kRepackIdleNs = 100'000'000;           // no placement this long: re-anchor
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
  uint64_t last_insert = 0;    // ns of the last placement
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

// --- receive-buffer pool ---

constexpr uint32_t kPoolNone = 0xFFFFFFFFu;
constexpr uint32_t kPoolLent = 0xFFFFFFFEu;  // `next` of an entry that is out on loan

struct RtpWindowPool;

struct RtpWindowPoolEntry {
  RtpWindowPool* pool = nullptr;
  uint32_t next = kPoolNone;  // next free entry, kPoolNone = none, kPoolLent while lent
};

struct RtpWindowPool {
  RtpWindowPoolEntry* entry = nullptr;  // count entries
  uint8_t* buffers = nullptr;           // count x buffer_size bytes; entry i owns buffer i
  uint64_t buffer_size = 0;             // 1473: one above the largest accepted datagram
  uint32_t count = 0;
  uint32_t free_head = kPoolNone;       // first free entry
};

// Setup: allocates and pre-touches `count` buffers. 0, or -1 with errno.
int rtp_window_pool_init(RtpWindowPool* pool, uint32_t count);
// Frees the storage. Every lease must have come back first.
void rtp_window_pool_free(RtpWindowPool* pool);
// Media thread: lends the first free buffer as a lease of buffer_size bytes.
// 1, or 0 when the pool is empty (`out` untouched).
int rtp_window_pool_acquire(RtpWindowPool* pool, BufferLease* out);
// The lease's release operation. Aborts the process when `entry` is not an
// entry of its pool or is returned twice: either means a lease was forged or
// released twice, and continuing would corrupt the free list.
void rtp_window_pool_release(void* entry, uint64_t length);
// Entries currently free (walks the list; for checks, not the media path).
uint32_t rtp_window_pool_free_count(const RtpWindowPool* pool);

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
void repack_window_evict_idle(RepackWindow* window, uint64_t now);
// Consumes the lease: it ends in a slot, in the input's merge, or released.
void repack_window_dispatch(RepackWindow* window, uint32_t input, uint32_t leg, BufferLease* lease,
                            int on_interface, uint64_t now);
void repack_window_insert(RepackWindow* window, uint32_t input, BufferLease* lease, uint64_t now);
// Moves up to 32 packets from the input's merge into the window.
void repack_window_drain(RepackWindow* window, uint32_t input, uint64_t now);
// 0 nothing due, 1 one slot emitted, -1 emit failure or deadline overflow.
int repack_window_tick(RepackWindow* window, uint64_t now, RepackEmitFn emit, void* user);
int repack_window_input_stats(const RepackWindow* window, uint32_t input, uint64_t now,
                              RepackInputStats* out);

// --- handle table ---

struct RepackEngineEntry {
  RepackWindow* window = nullptr;
  RepackEmitFn emit = nullptr;
  void* user = nullptr;
  uint64_t serial = 0;
  bool failed = false;  // a tick failed; the window gets no more work
};

struct RepackEngine {
  uint32_t capacity = 0;    // 1..32
  uint32_t next_start = 0;  // entry the next tick begins with
  uint64_t table_id = 0;    // not 0
  uint64_t last_serial = 0;
  bool busy = false;        // set for the length of every table operation
  RepackEngineEntry entries[kRepackMaxInputs];
};

struct RepackHandle {
  uint32_t index = 0;
  uint64_t table_id = 0;
  uint64_t serial = 0;  // 0 is never valid
};

RepackEngine* repack_engine_create(uint32_t capacity, uint64_t table_id);
void repack_engine_free(RepackEngine* table);
// Takes the window over (*window becomes none). 1 attached, 0 refused.
int repack_engine_attach(RepackEngine* table, RepackWindow** window, RepackEmitFn emit, void* user,
                         RepackHandle* out);
RepackWindow* repack_engine_detach(RepackEngine* table, RepackHandle handle);
// 1, or 0 (the lease is then released).
int repack_engine_dispatch(RepackEngine* table, RepackHandle handle, uint32_t input, uint32_t leg,
                           BufferLease* lease, int on_interface, uint64_t now);
int repack_engine_drain(RepackEngine* table, RepackHandle handle, uint32_t input, uint64_t now);
// failures x 2^32 + slots emitted.
uint64_t repack_engine_tick(RepackEngine* table, uint64_t now);
uint64_t repack_engine_next_deadline(const RepackEngine* table);
int repack_engine_input_stats(const RepackEngine* table, RepackHandle handle, uint32_t input,
                              uint64_t now, RepackInputStats* out);
int repack_engine_is_failed(const RepackEngine* table, RepackHandle handle);

}  // namespace quillon
