// AM824 receive path: turns AM824 RTP payloads (AES3 subframes as quadlets,
// as in SMPTE ST 2110-31) into blocks of float samples.
// Two layers: the receive engine (`Am824RxEngine`) checks every frame as an
// AES3 receiver would (labels, parity, channel-status block framing, V bit),
// qualifies each subframe's channel status block by block, holds frames whose
// verdict waits on channel-status bits not yet received, and hands packets
// back whole, in arrival order, with a per-frame validity mask. The decoder
// (`Am824Decoder`) adds stream continuity (sequence, timestamp, SSRC), four
// packet copies, a queue of finished packets and the conversion to floats.
// Not here: any report of what was dropped; the caller only learns that no
// block is ready. Counters, trackers and burst detectors are diagnostics.
// Init runs at setup; everything else on the media thread. No allocation:
// the decoder is one fixed record (about 68 KiB) owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "am824_bursts.h"
#include "lease.h"

namespace quillon {

constexpr uint32_t kAm824FramesPerPacket = 48;
constexpr uint32_t kAm824MaxChannels = 64;
constexpr uint32_t kAm824MaxPairs = kAm824MaxChannels / 2;
constexpr uint32_t kAm824QuadletBytes = 4;
constexpr uint32_t kAm824BlockFrames = 192;      // AES3 channel-status block
constexpr uint32_t kAm824BlockBytes = 24;
constexpr uint32_t kAm824MinFrames = 4;          // frames per packet the engine takes
constexpr uint32_t kAm824MaxFrames = 64;         // one 64-bit mask covers a packet
constexpr uint32_t kAm824ChunkFrames = 64;       // frames checked between emits
// Frames that may stay held from one call to the next. A professional block
// decides at frame 18, so frames 0-17 (18) may wait; 19 or more can only mean
// a verdict that will never come, and they are dropped as invalid.
constexpr uint32_t kAm824MaxCarried = 18;
// The working list holds what is carried plus one whole chunk, so no packet
// can overflow it.
constexpr uint32_t kAm824PendingCapacity = kAm824MaxCarried + kAm824ChunkFrames;
constexpr uint32_t kAm824LeaseSlots = 6;         // packets in flight in the engine
constexpr uint32_t kAm824PacketSlots = 4;        // decoder's packet copies
constexpr uint32_t kAm824QueueDepth = 4;         // finished packets waiting for the caller
constexpr uint32_t kAm824SlotBytes = kAm824MaxChannels * kAm824FramesPerPacket * kAm824QuadletBytes;

// Label byte (quadlet byte 0), IEC 60958 data: 0x00..0x3F.
constexpr uint8_t kAm824LabelMax = 0x3F;
constexpr uint8_t kAm824PreambleMask = 0x30;  // 0x30 block start (subframe 1), 0x10 subframe 1, 0x00 subframe 2
constexpr uint8_t kAm824BlockStart = 0x20;
constexpr uint8_t kAm824Subframe1 = 0x10;
constexpr uint8_t kAm824ParityBit = 0x08;
constexpr uint8_t kAm824ChannelStatusBit = 0x04;
constexpr uint8_t kAm824UserBit = 0x02;
constexpr uint8_t kAm824ValidityBit = 0x01;  // set = sample not valid

// `ChannelStatusTracker::status`.
enum Am824CsStatus : uint32_t {
  kAm824CsNothing = 0,
  kAm824CsSyncLost = 1,
  kAm824CsConsumer = 2,
  kAm824CsNoCrcc = 3,   // professional, byte 23 zero
  kAm824CsCrccOk = 4,
  kAm824CsCrccWrong = 5,
};

// Channel status of one subframe (channel). Block bit i is bit i mod 8 (least
// significant first) of byte i / 8, the AES3 order of transmission.
struct ChannelStatusTracker {
  uint8_t assembling[kAm824BlockBytes] = {};  // block being received
  uint8_t last_block[kAm824BlockBytes] = {};  // last complete block
  bool decided = false;       // verdict for the current block known
  bool non_audio = false;     // channel-status bit 1 of the current block
  bool professional = false;  // channel-status bit 0 of the current block
  bool block_seen = false;    // a complete block arrived since the pair last synced
  bool qualified = false;     // the current block's verdict allows audio
  bool active = false;        // the subframe has been received at least once
  uint32_t status = kAm824CsNothing;
  uint8_t crcc = 0;           // CRCC computed over the last professional block
  uint64_t blocks = 0;        // complete blocks received
  uint32_t last_quadlet = 0;  // label << 24 | sample of the last frame
};

// A frame checked but not yet emitted.
struct PendingFrame {
  const uint8_t* data = nullptr;  // the frame's quadlets
  uint32_t slot = 0;              // lease slot of its packet
  uint32_t index = 0;             // frame index within its packet
  bool valid = true;
  uint64_t pending = 0;           // subframes (bit = channel) whose verdict is outstanding
};

// Optional per-packet record of the info entry. Only a record with
// `sample_rate` 48000, `frames` equal to the packet's frame count,
// `first_frame` 0 and the top bit of `flags` clear is kept; in each reported
// run the copy's `first_frame` is the run's first frame index in the packet.
struct Am824StreamInfo {
  uint32_t stream_id = 0;    // caller's tag, passed through
  uint32_t sample_rate = 0;  // Hz
  uint32_t channels = 0;     // caller's, passed through
  uint32_t frames = 0;       // frames in the packet
  uint32_t first_frame = 0;  // frame index in the packet
  uint16_t tag = 0;          // caller's, passed through
  uint8_t flags = 0;         // top bit set = record unusable
  uint8_t reserved = 0;
};
static_assert(sizeof(Am824StreamInfo) == 24, "stream-info record is 24 bytes");

// One packet in flight inside the engine.
struct RxLeaseSlot {
  BufferLease lease;          // empty when the slot is free
  Am824StreamInfo info;
  bool has_info = false;
  uint64_t ticket = 0;        // arrival order; 0 = none
  uint8_t frames = 0;         // frames in the packet
  uint64_t done = 0;          // frames already emitted (bit = frame index)
  uint64_t valid = 0;         // frames emitted as valid
};

// Run operation: one call per run of emitted frames that share a verdict,
// a packet and contiguous data. `frames` is the run's first frame, or null
// for an invalid run.
using Am824RunFn = void (*)(void* user, const uint8_t* frames, uint32_t frame_count, bool valid);
using Am824RunInfoFn = void (*)(void* user, const uint8_t* frames, uint32_t frame_count, bool valid,
                                const Am824StreamInfo* info);
// Finished-packet operation: the callee may take `lease` over with
// lease_handover; a lease it leaves is released by the engine. `valid_mask`
// has bit i set when frame i passed every check.
using Am824PacketFn = void (*)(void* user, BufferLease* lease, uint64_t valid_mask);

struct Am824RxEngine {
  uint32_t channels = 0;      // even, 2..64; 0 = not initialised
  uint64_t resets = 0;        // engine resets, saturating
  uint64_t frame_counter = 0; // frames since the last reset, saturating; burst time base
  BurstDetector detectors[kAm824MaxPairs][kBurstDetectorsPerPair];
  uint32_t position[kAm824MaxPairs] = {};  // frame's place in its channel-status block, 0..191
  bool synced[kAm824MaxPairs] = {};        // pair is in block sync
  ChannelStatusTracker trackers[kAm824MaxChannels];
  PendingFrame pending[kAm824PendingCapacity];
  uint32_t pending_count = 0;
  RxLeaseSlot slots[kAm824LeaseSlots];
  uint64_t next_ticket = 0;
  Am824PacketFn on_packet = nullptr;
  void* on_packet_user = nullptr;
  // Frame-check counters: plain increments, zeroed only by init.
  uint64_t label_errors = 0;     // pair frames with a bad label
  uint64_t parity_errors = 0;    // subframes with odd parity
  uint64_t validity_set = 0;     // subframes with V set
  uint64_t sync_errors = 0;      // block-start label out of place or missing
  uint64_t non_audio_frames = 0; // subframes of decided non-audio blocks
  uint64_t undecided_frames = 0; // subframes before their block's decision point
  uint64_t crcc_matches = 0;
  uint64_t crcc_mismatches = 0;
  uint64_t crcc_absent = 0;
  uint64_t consumer_blocks = 0;
};

// One packet copy of the decoder.
struct Am824PacketSlot {
  uint8_t payload[kAm824SlotBytes] = {};
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  bool in_use = false;
};

struct Am824Decoder {
  Am824RxEngine engine;  // engine.channels = 0 means not initialised
  Am824PacketSlot slots[kAm824PacketSlots];
  BufferLease queue[kAm824QueueDepth];  // finished packets, oldest first
  uint32_t queued = 0;
  uint32_t expected_ssrc = 0;
  uint32_t expected_timestamp = 0;
  uint16_t expected_sequence = 0;
  bool started = false;
  bool resetting = false;
  // RTP fields of the packet whose block was taken last; the bridge stamps
  // its output packet with these.
  uint32_t block_timestamp = 0;
  uint32_t block_ssrc = 0;
  uint16_t block_sequence = 0;
};

// --- decoder ---

// Setup. 0; -1 when `d` is null or `channels` is not even in 2..64.
int am824_decoder_init(Am824Decoder* d, uint32_t channels);
// One received payload of 48 frames. `out` receives channels x 48 floats,
// interleaved like the payload, in [-1, 1 - 2^-23]; `out_frames` is set to 0
// on entry and to 48 only with a 0 result.
// 0: a block is ready; 1: accepted, no block ready; -1: refused or failed;
// -2: a late or repeated packet, ignored with no state change.
int am824_decoder_push(Am824Decoder* d, const uint8_t* payload, size_t length, uint16_t sequence,
                       uint32_t timestamp, uint32_t ssrc, float* out, size_t capacity_frames,
                       uint32_t* out_frames);
// The oldest finished block. 0 and 48 frames; 1 when none is queued; -1 for
// bad arguments.
int am824_decoder_next_block(Am824Decoder* d, float* out, size_t capacity_frames,
                             uint32_t* out_frames);
// Discards every packet held, finished or not; output starts again only
// after fresh block sync and qualification.
void am824_decoder_reset(Am824Decoder* d);

// The decoder's parts of the engine contract (exposed for the engine's own
// tests): the run operation it passes, its `on_packet`, and the release of a
// packet slot.
void am824_ignore_run(void* user, const uint8_t* frames, uint32_t frame_count, bool valid);
void am824_decoder_take_packet(void* user, BufferLease* lease, uint64_t valid_mask);
void am824_slot_free(void* owner, uint64_t length);

// --- receive engine ---

// Zeroes the engine; `channels` becomes the count when it is even in 2..64,
// else 0. `on_packet` is left unset.
void am824_rx_init(Am824RxEngine* e, uint32_t channels);
// Takes `lease` over (the caller's record ends empty either way) and checks
// `frame_count` frames at `frames`, which lie inside the lease's data.
// A null `frames` reports a gap: pending frames and the gap are reported
// invalid and the engine resets. 1 processed; 0 refused (lease released).
int am824_rx_process(Am824RxEngine* e, BufferLease* lease, const uint8_t* frames,
                     uint32_t frame_count, Am824RunFn run, void* user);
// As am824_rx_process, with the stream's packet information passed on to
// `run`. Nothing in the product calls it yet; kept as the engine's interface
// for callers that need the information with each run.
int am824_rx_process_with_info(Am824RxEngine* e, BufferLease* lease, const uint8_t* frames,
                               uint32_t frame_count, const Am824StreamInfo* info,
                               Am824RunInfoFn run, void* user);
// Loses block sync, resets the detectors, drops pending frames unreported,
// delivers what it holds (forced) and releases every lease. Counters stay.
void am824_rx_reset(Am824RxEngine* e);
// Hands finished packets to `on_packet` in ticket order; `forced` also hands
// on unfinished ones. No effect without `on_packet`.
void am824_rx_deliver(Am824RxEngine* e, bool forced);

// AES3 channel-status CRCC over `length` bytes: CRC-8, generator
// x^8 + x^4 + x^3 + x^2 + 1, preset all ones, bits least significant first
// (reflected, polynomial 0xB8), no final inversion.
uint8_t am824_cs_crcc(const uint8_t* bytes, size_t length);

}  // namespace quillon
