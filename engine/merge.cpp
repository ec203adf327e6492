#include "merge.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/sha.h>

#include "net.h"
#include "seqmath.h"

namespace quillon {

namespace {

// Counters and the skew record have one writer (the media thread) but may be
// read from elsewhere, so every access goes through std::atomic_ref: writers
// publish with release, readers load with acquire.
inline void count_up(uint64_t& counter) {
  std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_release);
}

template <typename T>
inline void store_release(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

template <typename T>
inline T load_acquire(const T& field) {
  // atomic_ref needs a non-const referent; a load never writes.
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

constexpr uint64_t kSkewGenerationLimit = std::numeric_limits<uint64_t>::max() - 1;  // 2^64 - 2

// One write of the sequence-counter record: odd generation while the fields
// change, even again afterwards. A reader that sees an odd generation, or a
// different one before and after its field loads, knows it raced a write.
// Near the end of the generation range the record is switched off for good
// instead of wrapping, because a wrapped generation could make a torn read
// look consistent.
void skew_write(MergeState& s, uint64_t measured_at, int64_t skew, bool valid) {
  if (s.skew_disabled) return;
  const uint64_t gen = s.skew_generation;
  if (gen >= kSkewGenerationLimit) {
    store_release(s.skew_disabled, true);
    return;
  }
  store_release(s.skew_generation, gen + 1);
  store_release(s.skew_measured_at, measured_at);
  store_release(s.skew_ns, skew);
  store_release(s.skew_valid, valid);
  store_release(s.skew_generation, gen + 2);
}

void skew_clear(MergeState& s) { skew_write(s, 0, 0, false); }

// SHA-256 of the whole datagram. The low-level interface hashes into a stack
// context and allocates nothing; OpenSSL 3's EVP path would fetch and allocate
// per packet unless a context were kept, and lease-mode records never pass
// through merge_init where one could be made.
void digest_datagram(const uint8_t* data, size_t length, uint8_t out[32]) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, length);
  SHA256_Final(out, &ctx);
#pragma GCC diagnostic pop
}

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// AM824 pre-check of a channel-pair walk: per pair, subframe 1's label must
// have the two top bits and the validity bit clear and the subframe-1 PAC bit
// set ((label & 0xD1) == 0x10); subframe 2's label must have PAC 0 and the
// validity bit clear ((label & 0xF1) == 0); and each quadlet's P, C, U, V bits
// plus its 24 sample bits must have even parity (AES3 parity covers the whole
// subframe, so P makes the sum even).
bool am824_payload_ok(const uint8_t* payload, uint64_t length) {
  constexpr uint64_t kParityBits = 0x0FFFFFFF'0FFFFFFFull;
  for (uint64_t off = 0; off + 8 <= length; off += 8) {
    const uint64_t pair = load_be64(payload + off);
    const uint8_t label1 = static_cast<uint8_t>(pair >> 56);
    const uint8_t label2 = static_cast<uint8_t>(pair >> 24);
    if ((label1 & 0xD1) != 0x10) return false;
    if ((label2 & 0xF1) != 0) return false;
    if (std::popcount(pair & (kParityBits & 0xFFFFFFFF00000000ull)) & 1) return false;
    if (std::popcount(pair & (kParityBits & 0x00000000FFFFFFFFull)) & 1) return false;
  }
  return true;
}

// Header checks shared by the insert and the AM824 pre-check: a valid RTP
// datagram of the stream's payload type with exactly the stream's payload
// length (when one is set).
bool header_ok(const MergeState& s, const uint8_t* data, size_t length, RtpHeaderInfo& info) {
  if (data == nullptr) return false;
  if (parse_rtp_header(data, length, &info) != 0) return false;
  if (info.payload_type != s.payload_type) return false;
  if (s.payload_bytes != 0 && info.payload_length != s.payload_bytes) return false;
  return true;
}

inline MergeSlot& slot_of(MergeState& s, uint64_t ext) { return s.slots[ext % kMergeSlotCount]; }

// A refusal for a jump too far: counted as a sequence reject and, because the
// packet is lost to the stream, as late on its leg.
int sequence_reject(MergeState& s, MergeLegCounters& leg) {
  count_up(s.sequence_rejects);
  count_up(leg.late);
  return 0;
}

int refuse_invalid(MergeLegCounters& leg) {
  count_up(leg.invalid);
  return 0;
}

int mismatch(MergeState& s, MergeLegCounters& leg) {
  count_up(s.mismatches);
  count_up(leg.invalid);
  return 0;
}

// Where a packet goes in the stream: its extended sequence number, its step
// from the reference packet, and whether it resumes the stream after a pause.
struct Placement {
  uint64_t ext = kMergeFirstExtSeq;
  int64_t step = 0;
  bool resync = false;
};

// Places a packet of the started stream against the reference (the newest
// filed packet, which arrived at `ref_arrival`): same SSRC, a step within
// range, and the timestamp that step implies. False when it is refused (the
// refusal counted).
bool place_packet(MergeState& s, uint32_t leg, const RtpHeaderInfo& info, uint64_t arrival,
                  uint64_t ref_arrival, Placement& at) {
  MergeLegCounters& counters = s.legs[leg];
  if (info.ssrc != s.ssrc) {
    refuse_invalid(counters);
    return false;
  }

  int64_t step = seq_diff(s.last_seq, info.sequence);
  // Quiet: nothing waits and the reference is at least 20 ms old. A stream
  // that resumes after a pause may have lost more than 65536 packets; the
  // timestamp then tells the true distance, as long as it agrees with the
  // sequence number modulo 2^16.
  const bool quiet =
      s.next > s.highest && arrival >= ref_arrival && arrival - ref_arrival >= kMergeWaitNs;
  if (quiet && s.frames != 0) {
    const uint32_t ts_delta = ts_forward(s.last_ts, info.timestamp);
    if (ts_delta % s.frames == 0) {
      const uint64_t n = ts_delta / s.frames;
      const uint16_t seq_delta = seq_forward(s.last_seq, info.sequence);
      if (n >= 1 && n <= 2147483647u / s.frames && (n & 0xFFFF) == seq_delta) {
        step = static_cast<int64_t>(n);
      }
    }
  }

  if ((step > kMergeMaxForwardStep && !quiet) || step < -kMergeMaxBackwardStep ||
      (step < 0 && static_cast<uint64_t>(-step) > s.highest)) {
    sequence_reject(s, counters);
    return false;
  }
  at.ext = s.highest + static_cast<uint64_t>(step);
  at.step = step;
  at.resync = quiet && step >= 2;

  // Modulo 2^32 only the step's low 32 bits matter, also for a step back.
  const uint32_t expected_ts = ts_advance(s.last_ts, s.frames, static_cast<uint32_t>(step));
  if (info.timestamp != expected_ts) {
    MergeSlot& slot = slot_of(s, at.ext);
    if (slot.occupied && slot.ext_seq == at.ext) {
      skew_clear(s);
      if (slot.leg != leg) slot.settled = true;
    }
    mismatch(s, counters);
    return false;
  }
  return true;
}

// A further copy of a packet already filed in `slot`: different bytes are a
// mismatch; the first copy from the other leg settles the pair and, when the
// two arrived close enough together, gives the skew between the legs. The
// copy itself is never filed.
void take_second_copy(MergeState& s, MergeSlot& slot, uint32_t leg, const uint8_t digest[32],
                      uint64_t arrival) {
  MergeLegCounters& counters = s.legs[leg];
  if (std::memcmp(digest, slot.digest, 32) != 0) {
    skew_clear(s);
    if (slot.leg != leg) slot.settled = true;
    mismatch(s, counters);
    return;
  }
  if (slot.leg != leg && !slot.settled) {
    slot.settled = true;
    // Skew from the first pair of copies only, and only for twins that are
    // close enough to be the same moment on two paths.
    if (slot.arrival != 0 && slot.arrival <= arrival && arrival - slot.arrival <= kMergeWaitNs) {
      const auto d = static_cast<int64_t>(arrival - slot.arrival);
      skew_write(s, arrival, leg == 1 ? d : -d, true);
    } else {
      skew_clear(s);
    }
  }
  count_up(counters.duplicates);
  if (arrival < slot.arrival || arrival - slot.arrival > kMergeWaitNs) {
    count_up(counters.late);
  } else {
    store_release(counters.last_arrival, arrival);
  }
}

// Whether a new packet at `ext` fits the window: not behind the next
// hand-out (late), and less than a window ahead of it unless the stream
// paused with nothing waiting, which starts the window over at this packet.
bool window_admits(MergeState& s, MergeLegCounters& counters, uint64_t ext, uint64_t arrival,
                   uint64_t ref_arrival) {
  if (!s.started) s.next = ext;
  if (ext < s.next) {
    count_up(counters.late);
    return false;
  }
  if (ext >= s.next + kMergeSlotCount) {
    const bool waiting = s.next <= s.highest;
    if (waiting || ref_arrival > arrival || arrival - ref_arrival < kMergeWaitNs) {
      sequence_reject(s, counters);
      return false;
    }
    // The stream paused with nothing waiting: start over at this packet; the
    // skipped numbers show up as the next hand-out's gap.
    skew_clear(s);
    s.next = ext;
  }
  return true;
}

// Files the packet in its slot: the caller's lease itself, or a copy into
// the slot's own buffer.
void file_packet(MergeState& s, MergeSlot& slot, uint64_t ext, uint32_t leg, const uint8_t* data,
                 const RtpHeaderInfo& info, uint64_t arrival, const uint8_t digest[32],
                 BufferLease* lease) {
  lease_release(slot.lease);
  if (lease != nullptr) {
    lease_handover(slot.lease, *lease);
  } else {
    // Stored as a plain RTP packet: version 2 without padding, extension or
    // CSRCs, the rest of the fixed header as received, then the payload.
    uint8_t* dst = s.buffers + (ext % kMergeSlotCount) * s.slot_bytes;
    dst[0] = 0x80;
    std::memcpy(dst + 1, data + 1, kRtpHeaderBytes - 1);
    std::memcpy(dst + kRtpHeaderBytes, info.payload, info.payload_length);
    slot.lease = BufferLease{};
    slot.lease.data = dst;
    slot.lease.length = kRtpHeaderBytes + info.payload_length;
  }
  slot.occupied = true;
  slot.ext_seq = ext;
  slot.arrival = arrival;
  slot.leg = leg;
  slot.settled = false;
  std::memcpy(slot.digest, digest, 32);
}

}  // namespace

int merge_init(MergeState* state, uint32_t payload_type, uint32_t frames, uint64_t payload_bytes,
               uint32_t am824_channels, uint64_t now) {
  if (state == nullptr || payload_type > 127 || now == 0) return -1;
  const uint32_t max_frames = am824_channels != 0 ? kMergeMaxAm824Frames : kMergeMaxFrames;
  if (frames == 0 || frames > max_frames) return -1;
  if (payload_bytes == 0 || payload_bytes > kMergeMaxPayloadBytes) return -1;
  if (am824_channels != 0) {
    if (am824_channels > kMergeMaxAm824Channels || am824_channels % 2 != 0) return -1;
    if (payload_bytes != static_cast<uint64_t>(frames) * am824_channels * 4) return -1;
  }

  merge_clear(state);
  state->payload_type = payload_type;
  state->frames = frames;
  state->payload_bytes = payload_bytes;
  state->start_time = now;
  state->am824_channels = am824_channels;

  const uint64_t slot_bytes = payload_bytes + kRtpHeaderBytes;
  const size_t total = static_cast<size_t>(slot_bytes * kMergeSlotCount);
  auto* area = static_cast<uint8_t*>(std::calloc(total, 1));
  if (area == nullptr) return -1;
  // Fault every page in now rather than on the first packets: calloc may hand
  // out untouched zero pages that would each cost a fault on the media path.
  volatile uint8_t* touch = area;
  for (size_t off = 0; off < total; off += 4096) touch[off] = 0;
  state->buffers = area;
  state->slot_bytes = slot_bytes;
  return 0;
}

void merge_clear(MergeState* state) {
  if (state == nullptr) return;
  const uint64_t start_time = state->start_time;
  const uint32_t am824_channels = state->am824_channels;
  *state = MergeState{};
  state->start_time = start_time;
  state->am824_channels = am824_channels;
}

void merge_release_all(MergeState* state) {
  if (state == nullptr) return;
  skew_clear(*state);
  for (MergeSlot& slot : state->slots) lease_release(slot.lease);
  lease_release(state->held);
  std::free(state->buffers);
  state->buffers = nullptr;
}

void merge_release(MergeState* state) { merge_release_all(state); }

void merge_forget_stream(MergeState* state) {
  if (state == nullptr) return;
  MergeState& s = *state;
  skew_clear(s);
  for (MergeSlot& slot : s.slots) {
    lease_release(slot.lease);
    slot = MergeSlot{};
  }
  lease_release(s.held);
  s.started = false;
  s.last_seq = 0;
  s.last_ts = 0;
  s.ssrc = 0;
  s.highest = 0;
  s.next = 0;
  s.last_released = 0;
  s.gap = 0;
  s.released_any = false;
}

void merge_count_invalid(MergeState* state, uint32_t leg) {
  if (state == nullptr || leg > 1) return;
  count_up(state->legs[leg].packets);
  count_up(state->legs[leg].invalid);
}

int merge_push(MergeState* state, uint32_t leg, const uint8_t* data, size_t length, uint64_t arrival) {
  if (state == nullptr) return 0;
  if (state->am824_channels != 0) {
    // A call the insert would ignore (no such leg, no arrival time) changes no
    // counter here either.
    if (leg > 1 || arrival == 0) return 0;
    RtpHeaderInfo info;
    if (!header_ok(*state, data, length, info) || info.payload_length != state->payload_bytes ||
        !am824_payload_ok(info.payload, info.payload_length)) {
      merge_count_invalid(state, leg);
      return 0;
    }
  }
  return merge_insert(state, leg, data, length, arrival, nullptr);
}

int merge_push_lease(MergeState* state, uint32_t leg, BufferLease* lease, uint64_t arrival) {
  if (lease == nullptr) return 0;
  int filed = 0;
  if (state != nullptr) filed = merge_insert(state, leg, lease->data, lease->length, arrival, lease);
  // Filed: the slot took the lease and this is a no-op on the now empty
  // record. Refused: the lease ends here.
  lease_release(*lease);
  return filed;
}

int merge_insert(MergeState* state, uint32_t leg, const uint8_t* data, size_t length,
                 uint64_t arrival, BufferLease* lease) {
  if (state == nullptr || leg > 1 || arrival == 0) return 0;
  MergeState& s = *state;
  MergeLegCounters& counters = s.legs[leg];
  count_up(counters.packets);

  RtpHeaderInfo info;
  if (!header_ok(s, data, length, info)) return refuse_invalid(counters);

  // The reference packet is always the newest filed one, and nothing older
  // than 255 behind it can be filed, so its slot still describes it.
  const uint64_t ref_arrival = s.started ? slot_of(s, s.highest).arrival : 0;
  Placement at;
  if (s.started && !place_packet(s, leg, info, arrival, ref_arrival, at)) return 0;

  uint8_t digest[32];
  digest_datagram(data, length, digest);

  MergeSlot& slot = slot_of(s, at.ext);
  if (slot.occupied && slot.ext_seq == at.ext) {
    take_second_copy(s, slot, leg, digest, arrival);
    return 0;
  }

  if (lease == nullptr &&
      (s.buffers == nullptr || info.payload_length + kRtpHeaderBytes > s.slot_bytes)) {
    return refuse_invalid(counters);
  }
  if (!window_admits(s, counters, at.ext, arrival, ref_arrival)) return 0;

  if (at.resync) {
    // Copies from before the pause must not be paired with ones after it.
    skew_clear(s);
    for (MergeSlot& other : s.slots) other.settled = true;
  }
  file_packet(s, slot, at.ext, leg, data, info, arrival, digest, lease);

  if (!s.started || at.step >= 1) {
    s.highest = at.ext;
    s.last_seq = info.sequence;
    s.last_ts = info.timestamp;
    s.ssrc = info.ssrc;
    s.started = true;
  }
  store_release(counters.last_arrival, arrival);
  count_up(counters.accepted);
  return 1;
}

int merge_take_next(MergeState* state, uint64_t now, BufferLease* out) {
  if (state == nullptr || out == nullptr) return 0;
  MergeState& s = *state;
  if (!s.started || s.next > s.highest) return 0;

  MergeSlot* taken = &slot_of(s, s.next);
  if (!(taken->occupied && taken->ext_seq == s.next)) {
    // The next packet is missing. Skip to the lowest one that waits, but only
    // once the oldest waiting packet has waited 20 ms: the missing one may
    // still come on either leg.
    taken = nullptr;
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    for (MergeSlot& slot : s.slots) {
      if (!slot.occupied || slot.ext_seq < s.next) continue;
      if (taken == nullptr || slot.ext_seq < taken->ext_seq) taken = &slot;
      if (slot.arrival < earliest) earliest = slot.arrival;
    }
    if (taken == nullptr || now < earliest || now - earliest < kMergeWaitNs) return 0;
    s.next = taken->ext_seq;
  }

  s.gap = s.released_any ? s.next - s.last_released - 1 : 0;
  s.last_released = s.next;
  s.released_any = true;
  // The caller's record must be empty; a leftover lease is given back rather
  // than overwritten and lost.
  lease_release(*out);
  lease_handover(*out, taken->lease);
  s.next += 1;
  return 1;
}

int merge_pop(MergeState* state, uint64_t now, const uint8_t** data, size_t* length) {
  if (state == nullptr) return 0;
  lease_release(state->held);
  if (merge_take_next(state, now, &state->held) == 0) return 0;
  if (data != nullptr) *data = state->held.data;
  if (length != nullptr) *length = static_cast<size_t>(state->held.length);
  return 1;
}

int merge_has_releasable(const MergeState* state) {
  return state != nullptr && state->started && state->next <= state->highest ? 1 : 0;
}

void merge_snapshot_stats(const MergeState* state, uint64_t now, MergeStats* out) {
  if (state == nullptr || out == nullptr) return;
  const MergeState& s = *state;
  for (int i = 0; i < 2; ++i) {
    const MergeLegCounters& c = s.legs[i];
    MergeLegStats& o = out->legs[i];
    o.packets = load_acquire(c.packets);
    o.accepted = load_acquire(c.accepted);
    o.duplicates = load_acquire(c.duplicates);
    o.invalid = load_acquire(c.invalid);
    o.late = load_acquire(c.late);
    const uint64_t last = load_acquire(c.last_arrival);
    o.active = last != 0 && last <= now && now - last < kMergeActiveNs;
  }
  out->mismatches = load_acquire(s.mismatches);
  out->sequence_rejects = load_acquire(s.sequence_rejects);
  out->both_inputs_down = now >= s.start_time && now - s.start_time >= kMergeActiveNs &&
                          !out->legs[0].active && !out->legs[1].active;
}

int merge_read_skew(const MergeState* state, SkewReading* out) {
  if (state == nullptr || out == nullptr) return 0;
  const MergeState& s = *state;
  if (load_acquire(s.skew_disabled)) return 0;
  const uint64_t gen = load_acquire(s.skew_generation);
  if (gen & 1) return 0;
  const uint64_t measured_at = load_acquire(s.skew_measured_at);
  const int64_t skew = load_acquire(s.skew_ns);
  const bool valid = load_acquire(s.skew_valid);
  if (load_acquire(s.skew_generation) != gen || load_acquire(s.skew_disabled)) return 0;
  out->generation = gen;
  out->measured_at = measured_at;
  out->skew_ns = skew;
  out->valid = valid;
  return 1;
}

}  // namespace quillon
