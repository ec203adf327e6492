// A/B redundancy merge: folds the two copies of one redundant RTP stream
// (leg A = 0, leg B = 1) into one stream in sequence order. The first copy of
// a packet is kept; a later copy is matched by sequence number and compared by
// SHA-256 digest (equal: duplicate, dropped; different: mismatch). Up to 256
// packets wait, indexed by extended sequence number; a missing packet is
// waited for 20 ms and then skipped.
// Not here: decoding, continuity repair beyond ordering, socket handling.
// Threads: every operation runs on the media thread. The counters and the skew
// record are written with atomic stores so that a reader on another thread
// may load them (merge_snapshot_stats, merge_read_skew) without a lock.
//
// Two ways to feed it:
// - copy mode (merge_init, merge_push): the datagram is copied into the
//   merge's own buffer area, rewritten as a plain 12-byte header + payload;
// - lease mode (merge_clear + direct setting of payload_type, frames and
//   payload_bytes, then merge_push_lease / merge_take_next): the merge takes
//   the caller's BufferLease over and hands it back out without copying.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lease.h"

namespace quillon {

constexpr uint32_t kMergeSlotCount = 256;                    // packets held, by ext. seq mod 256
constexpr uint64_t kMergeFirstExtSeq = 256;                  // extended number of the first packet
constexpr uint64_t kMergeWaitNs = 20'000'000;                // wait for a missing packet; skew limit
constexpr uint64_t kMergeActiveNs = 2'000'000'000;           // a leg is alive this long after a packet
constexpr int32_t kMergeMaxForwardStep = 4096;               // larger steps only after a quiet pause
constexpr int32_t kMergeMaxBackwardStep = 255;               // older packets cannot be placed
constexpr uint64_t kMergeMaxPayloadBytes = 65523;            // 65535 - 12
constexpr uint32_t kMergeMaxFrames = 96;                     // PCM
constexpr uint32_t kMergeMaxAm824Frames = 64;
constexpr uint32_t kMergeMaxAm824Channels = 64;

// One packet position. `occupied` survives hand-out so that a copy arriving
// after its twin was handed out is still recognised as a duplicate.
struct MergeSlot {
  uint64_t ext_seq = 0;      // extended sequence number of the stored packet
  uint64_t arrival = 0;      // monotonic ns of the first copy
  uint8_t digest[32] = {};   // SHA-256 of the first copy's whole datagram as received
  bool occupied = false;     // the slot describes a packet
  bool settled = false;      // leg comparison finished: no skew measurement from here
  uint32_t leg = 0;          // leg of the stored copy (0 = A, 1 = B)
  BufferLease lease;         // the stored packet; empty once handed out
};

// Per-leg counters: unsigned 64-bit, count up from zero, written with atomic
// adds (release); `last_arrival` with a store-release.
struct MergeLegCounters {
  uint64_t packets = 0;       // every datagram of the leg the merge saw
  uint64_t accepted = 0;      // filed
  uint64_t duplicates = 0;    // equal second copies
  uint64_t invalid = 0;       // refused by a header/content check or a mismatch
  uint64_t late = 0;          // behind the release point, >20 ms after its twin, or a sequence reject
  uint64_t last_arrival = 0;  // monotonic ns of the last packet showing the leg alive; 0 = never
};

// The merge record; one per merged stream. Nothing is allocated after
// merge_init (copy mode) or at all (lease mode). Fields are public because
// the repack window prepares lease-mode records directly and the status
// lines read the counters.
struct MergeState {
  bool started = false;           // a packet was filed since the record was cleared
  uint16_t last_seq = 0;          // reference packet (newest filed): sequence number
  uint32_t last_ts = 0;           //   its RTP timestamp
  uint32_t ssrc = 0;              //   the stream's SSRC, fixed by the first packet
  uint64_t highest = 0;           // extended sequence number of the reference packet
  uint64_t next = 0;              // extended sequence number handed out next (release point)
  uint64_t last_released = 0;     // extended sequence number handed out last
  uint64_t gap = 0;               // sequence numbers skipped just before the last hand-out
  bool released_any = false;      // a packet was handed out since the record was cleared
  BufferLease held;               // the packet of the last merge_pop; valid until the next
                                  // merge_pop or merge_release_all
  uint8_t* buffers = nullptr;     // copy mode: kMergeSlotCount slots of slot_bytes
  uint64_t slot_bytes = 0;        // payload_bytes + 12
  uint32_t payload_type = 0;      // RTP payload type, 0..127
  uint32_t frames = 0;            // sample frames per packet (timestamp step per sequence step)
  uint64_t payload_bytes = 0;     // exact payload length of every packet (0 = any)
  MergeSlot slots[kMergeSlotCount];
  MergeLegCounters legs[2];       // leg A, leg B
  uint64_t mismatches = 0;        // copies refused: content or timestamp disagreed
  uint64_t sequence_rejects = 0;  // packets refused: sequence number jumped too far
  // Skew record, a sequence-counter record: odd generation = write in progress.
  uint64_t skew_generation = 0;
  uint64_t skew_measured_at = 0;  // monotonic ns (arrival of the second copy)
  int64_t skew_ns = 0;            // B arrival - A arrival, ns
  bool skew_valid = false;
  bool skew_disabled = false;     // generation exhausted; stays until merge_clear
  uint64_t start_time = 0;        // monotonic ns of merge_init
  uint32_t am824_channels = 0;    // AM824 stream channel count; 0 = PCM
};

struct MergeLegStats {
  uint64_t packets = 0;
  uint64_t accepted = 0;
  uint64_t duplicates = 0;
  uint64_t invalid = 0;
  uint64_t late = 0;
  bool active = false;  // last_arrival set, not in the future, and less than 2 s ago
};

// What merge_snapshot_stats fills.
struct MergeStats {
  MergeLegStats legs[2];          // leg A, leg B
  uint64_t mismatches = 0;
  uint64_t sequence_rejects = 0;
  bool both_inputs_down = false;  // >= 2 s after merge_init and neither leg active
};

// What merge_read_skew fills.
struct SkewReading {
  uint64_t generation = 0;
  uint64_t measured_at = 0;  // monotonic ns
  int64_t skew_ns = 0;       // positive when the leg B copy arrived after the leg A copy
  bool valid = false;
};

// --- setup (allocates) ---

// Clears the record, sets the stream parameters and allocates the copy-mode
// buffer area (pages touched in advance). 0, or -1 for a bad argument (absent
// state, payload type > 127, frames 0 or > 96 (> 64 for AM824), payload bytes
// 0 or > 65523, now 0; AM824 channels > 64, odd, or not matching
// frames x channels x 4 payload bytes) or a failed allocation.
int merge_init(MergeState* state, uint32_t payload_type, uint32_t frames, uint64_t payload_bytes,
               uint32_t am824_channels, uint64_t now);

// Zeroes every field except start_time and am824_channels. Does not release
// or free anything: call merge_release_all first on a record in use.
void merge_clear(MergeState* state);

// Clears the skew record, releases every slot's lease and `held`, frees the
// buffer area. Counters stay. Clear the record before reusing it.
void merge_release_all(MergeState* state);
// Same as merge_release_all; nothing in the product calls it, kept for
// callers written against the shorter name.
void merge_release(MergeState* state);

// Media thread: forgets the stream (its SSRC, sequence and timestamp
// reference, every held packet, the skew record) so that the next packet
// starts a new one, as after a sender restart. Unlike merge_clear it keeps
// the stream parameters, the copy-mode buffer area and the counters, which
// only ever go up; nothing is allocated or freed.
void merge_forget_stream(MergeState* state);

// --- media thread ---

// Copy mode. With am824_channels set, the payload's AM824 labels and parity
// are checked first (a failure counts as invalid). 1 when filed, else 0.
int merge_push(MergeState* state, uint32_t leg, const uint8_t* data, size_t length, uint64_t arrival);

// Lease mode: inserts the lease's bytes and takes the lease over. The lease is
// always consumed: filed into a slot, or released at once when refused. The
// caller passes the lease's own arrival. 1 when filed, else 0.
int merge_push_lease(MergeState* state, uint32_t leg, BufferLease* lease, uint64_t arrival);

// The insert itself. `lease` given: lease mode (on success the lease is
// handed over to the slot; on refusal it is left untouched for the caller);
// none: copy mode. 1 when filed, else 0.
int merge_insert(MergeState* state, uint32_t leg, const uint8_t* data, size_t length,
                 uint64_t arrival, BufferLease* lease);

// Releases `held`, then takes the next packet into it. 1 with its bytes in
// *data / *length (valid until the next merge_pop or merge_release_all) and
// `gap` set; 0 when nothing may be handed out yet.
// IMPORTANT: in copy mode the bytes live in the merge's slot area; keep the
// order push, pop, process, so that no later filing overwrites a packet that
// is still being processed.
int merge_pop(MergeState* state, uint64_t now, const uint8_t** data, size_t* length);

// Hands the next packet's lease over to *out (which must be empty) and sets
// `gap`. 1, or 0 when nothing may be handed out yet.
int merge_take_next(MergeState* state, uint64_t now, BufferLease* out);

// 1 when a filed packet waits at or beyond the release point.
int merge_has_releasable(const MergeState* state);

// Counts a datagram of the leg that the caller refused before the merge saw
// it: packets + 1, invalid + 1. Legs other than 0 and 1 are ignored.
void merge_count_invalid(MergeState* state, uint32_t leg);

// Any thread: the counters (acquire loads) and leg activity as of `now`.
void merge_snapshot_stats(const MergeState* state, uint64_t now, MergeStats* out);

// Any thread: 1 with a consistent skew reading, 0 when the record is being
// written, changed while read, or disabled. Does not retry. Nothing in the
// product reads the skew yet; kept for a status reader on another thread.
int merge_read_skew(const MergeState* state, SkewReading* out);

}  // namespace quillon
