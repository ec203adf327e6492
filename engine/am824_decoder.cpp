/*
 * Checks incoming AM824 frames pair by pair and turns them into audio blocks. For each pair,
 * check_pair tests labels, parity and block sync, feeds the burst detectors and tracks channel
 * status per subframe. Each frame waits in the engine's pending list until every subframe's
 * channel-status verdict has settled; emit_settled then reports it to the caller's run callback,
 * merging adjacent frames into runs. Packet leases sit in slots until no pending frame refers to
 * them, or, with `on_packet` set, until am824_rx_deliver hands them on in arrival order. The
 * decoder copies each payload into a packet slot, feeds it to the engine as a lease, queues only
 * packets whose 48 frames are all valid, and converts the oldest queued packet to floats.
 */
#include "am824_decoder.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "seqmath.h"

namespace quillon {

namespace {

static_assert(std::is_trivially_copyable_v<Am824Decoder>,
              "the decoder is zeroed as raw memory at init");

// All 48 frames of a decoder packet valid.
constexpr uint64_t kAllFramesValid = (uint64_t{1} << kAm824FramesPerPacket) - 1;
constexpr uint32_t kProfessionalDecision = 18;  // byte 2 bits 0-2 are block bits 16-18
constexpr uint32_t kConsumerDecision = 5;       // byte 0 bits 3-5 are block bits 3-5
// Block position at which complete_block runs; `position` wraps to 0 right after it, where the
// next block start is due.
constexpr uint32_t kBlockLast = kAm824BlockFrames - 1;
// The CRCC sits in byte 23, so am824_cs_crcc covers bytes 0 to 22 only.
constexpr uint32_t kCrccByte = 23;

// Saturates so that frame_counter and resets stick at the maximum instead of wrapping to 0.
void sat_inc(uint64_t& v) {
  if (v != UINT64_MAX) ++v;
}

// Channels are checked in pairs, so odd counts and counts below 2 are refused; for example 6 gives
// 3 pairs.
bool channel_count_ok(uint32_t channels) {
  return channels >= 2 && channels <= kAm824MaxChannels && channels % 2 == 0;
}

// Bits 0..frames-1. A shift by 64 is undefined, so the whole-word case is
// spelled out.
uint64_t frame_mask(uint32_t frames) {
  // For example 48 frames gives bits 0-47; am824_rx_deliver compares a slot's `done` with this to
  // see that every frame has settled.
  return frames >= 64 ? ~uint64_t{0} : (uint64_t{1} << frames) - 1;
}

// Byte 0 of a quadlet is the label; bytes 1-3 hold the 24-bit sample, most significant byte first.
uint32_t sample_of(const uint8_t* q) {
  return (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | uint32_t{q[3]};
}

// IEC 60958 parity covers the 24 sample bits and V, U, C, P: with P set
// right the 28 bits hold an even number of ones.
bool parity_even(uint8_t label, uint32_t sample) {
  // The label's low four bits are placed above the sample in bits 24-27, so one popcount covers
  // all 28 bits.
  return (std::popcount((uint32_t{label} & 0x0Fu) << 24 | sample) & 1) == 0;
}

// The caller's run operation, either kind.
struct RunOps {
  // The public entry points set exactly one of `run` and `run_info`; report_run tries `run` first.
  Am824RunFn run = nullptr;
  Am824RunInfoFn run_info = nullptr;
  void* user = nullptr;
};

// Reports `count` entries starting at `first` as one run. An invalid run
// carries no data.
void report_run(const Am824RxEngine& e, const RunOps& ops, const PendingFrame& first,
                uint32_t count, bool valid) {
  const uint8_t* data = valid ? first.data : nullptr;
  if (ops.run != nullptr) {
    ops.run(ops.user, data, count, valid);
    return;
  }
  // With `run_info`, the slot's stored info is passed on, with first_frame set to this run's index
  // within the packet.
  const RxLeaseSlot& slot = e.slots[first.slot];
  if (!slot.has_info) {
    ops.run_info(ops.user, data, count, valid, nullptr);
    return;
  }
  Am824StreamInfo info = slot.info;
  info.first_frame = first.index;
  ops.run_info(ops.user, data, count, valid, &info);
}

// One bit per channel for the frame just checked; rx_process applies both masks to the earlier
// pending frames.
struct FrameMasks {
  uint64_t change = 0;  // C: subframes whose verdict changed with this frame
  uint64_t reject = 0;  // R: subframes whose new verdict refuses audio
};

// Settles the block's verdict from the bits assembled so far. It always marks the channel as
// changed, so earlier frames waiting on it stop waiting, and it marks the channel rejected when
// the verdict refuses audio.
void decide(ChannelStatusTracker& t, uint64_t bit, FrameMasks& m) {
  t.decided = true;
  m.change |= bit;
  const uint8_t* a = t.assembling;
  if (t.non_audio) {
    t.qualified = false;
  } else if (t.professional) {
    // AES3 byte 0 bits 2-4 = 100: no emphasis; byte 2 bits 0-2 = 001:
    // 24-bit maximum word length with the auxiliary bits carrying audio.
    t.qualified = (a[0] & 0x1C) == 0x04 && (a[2] & 0x07) == 0x04;
  } else {
    // Consumer byte 0 bits 3-5: no pre-emphasis, the only mode taken as audio.
    t.qualified = (a[0] & 0x38) == 0;
  }
  if (!t.qualified) m.reject |= bit;
}

// A clear byte 0 bit 0 makes the block consumer format, with no CRCC check. Otherwise the carried
// CRCC is compared with the computed one, and a carried 0 counts as absent rather than wrong.
void complete_block(Am824RxEngine& e, ChannelStatusTracker& t) {
  std::memcpy(t.last_block, t.assembling, kAm824BlockBytes);
  t.block_seen = true;
  ++t.blocks;
  if ((t.last_block[0] & 0x01) == 0) {
    t.status = kAm824CsConsumer;
    ++e.consumer_blocks;
    return;
  }
  t.crcc = am824_cs_crcc(t.last_block, kCrccByte);
  const uint8_t carried = t.last_block[kCrccByte];
  if (carried == 0) {
    t.status = kAm824CsNoCrcc;
    ++e.crcc_absent;
  } else if (carried == t.crcc) {
    t.status = kAm824CsCrccOk;
    ++e.crcc_matches;
  } else {
    t.status = kAm824CsCrccWrong;
    ++e.crcc_mismatches;
  }
}

// Channel status of one subframe in one frame.
void track_subframe(Am824RxEngine& e, uint32_t pair, uint32_t channel, const uint8_t* q,
                    bool frame_error, PendingFrame& f, FrameMasks& m) {
  ChannelStatusTracker& t = e.trackers[channel];
  const uint64_t bit = uint64_t{1} << channel;
  const uint8_t label = q[0];
  const bool c = (label & kAm824ChannelStatusBit) != 0;
  const bool synced = e.synced[pair];

  t.active = true;
  // Kept with the label in the top byte, whatever the sync state.
  t.last_quadlet = uint32_t{label} << 24 | sample_of(q);
  if ((label & kAm824ValidityBit) != 0) {
    ++e.validity_set;
    f.valid = false;
  }

  if (synced) {
    const uint32_t p = e.position[pair];
    // Position 0 opens a new block. A frame still waiting on this channel never got a verdict from
    // the old block, so the reject bit refuses it. Byte 0 bit 0 of the new block decides between
    // professional and consumer.
    if (p == 0) {
      std::memset(t.assembling, 0, sizeof t.assembling);
      t.decided = t.non_audio = t.qualified = false;
      t.professional = c;
      if (!t.block_seen) t.status = kAm824CsNothing;
      m.change |= bit;
      m.reject |= bit;
    }
    // Block bit p goes to byte p/8, least significant bit first; for example p = 18 lands in byte
    // 2 bit 2.
    if (c) t.assembling[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
    // Block bit 1 is the non-audio flag.
    if (p == 1) {
      // Non-audio refuses the block at once; anything else waits for the
      // bits that qualify it.
      t.non_audio = c;
      if (c) decide(t, bit, m);
    } else if (p != 0) {
      const uint32_t decision = t.professional ? kProfessionalDecision : kConsumerDecision;
      if (p == decision && !t.decided) decide(t, bit, m);
      if (p == kBlockLast) complete_block(e, t);
    }
  } else {
    // Without sync no verdict stands. The status only becomes sync-lost when this frame failed its
    // checks; a pair that merely waits for its first block start keeps its old status.
    t.decided = false;
    t.block_seen = false;
    if (frame_error) t.status = kAm824CsSyncLost;
    m.change |= bit;
    m.reject |= bit;
  }

  // Before any verdict, a synced frame waits with this channel's bit in `pending`, while an
  // unsynced frame is invalid at once.
  if (t.decided) {
    if (!t.qualified) f.valid = false;
    if (t.non_audio) ++e.non_audio_frames;
  } else {
    ++e.undecided_frames;
    if (synced) {
      f.pending |= bit;
    } else {
      f.valid = false;
    }
  }
}

// Every check of pair k in one frame, in AES3 receiver order.
void check_pair(Am824RxEngine& e, uint32_t k, PendingFrame& f, FrameMasks& m) {
  // Pair k's two quadlets are adjacent, starting 2k quadlets into the frame.
  const uint8_t* q1 = f.data + size_t{k} * 2 * kAm824QuadletBytes;
  const uint8_t* q2 = q1 + kAm824QuadletBytes;
  const uint8_t l1 = q1[0];
  const uint8_t l2 = q2[0];
  const uint32_t s1 = sample_of(q1);
  const uint32_t s2 = sample_of(q2);

  // Subframe 1 must carry the subframe-1 flag, and subframe 2 no preamble bits at all.
  const bool labels_ok = l1 <= kAm824LabelMax && l2 <= kAm824LabelMax &&
                         (l1 & kAm824Subframe1) != 0 && (l2 & kAm824PreambleMask) == 0;
  if (!labels_ok) ++e.label_errors;
  const bool p1 = parity_even(l1, s1);
  const bool p2 = parity_even(l2, s2);
  if (!p1) ++e.parity_errors;
  if (!p2) ++e.parity_errors;

  bool error = false;
  auto lose_sync = [&] {
    e.synced[k] = false;
    f.valid = false;
    error = true;
  };
  // A block start is accepted only when the pair is unsynced or at position 0. A synced pair at
  // position 0 without a block start loses sync. An unsynced frame without a block start is no
  // error; it just stays unsynced.
  if (!labels_ok || !p1 || !p2) {
    lose_sync();
  } else if ((l1 & kAm824BlockStart) != 0) {
    if (e.synced[k] && e.position[k] != 0) {
      ++e.sync_errors;  // block start inside a block
      lose_sync();
    } else {
      e.synced[k] = true;
      e.position[k] = 0;
    }
  } else if (e.synced[k] && e.position[k] == 0) {
    ++e.sync_errors;  // the block start is missing where one is due
    lose_sync();
  }

  BurstDetector* detectors = e.detectors[k];
  // A faulty frame resets all three detectors. Otherwise each word goes to its own subframe's
  // detector first. The pair-stream detector then reads s1 as the frame's first word and s2 as its
  // second.
  if (error) {
    for (uint32_t i = 0; i < kBurstDetectorsPerPair; ++i) {
      burst_detector_reset(detectors[i], kBurstEventFaultyFrame);
    }
  } else {
    const bool v1 = (l1 & kAm824ValidityBit) != 0;
    const bool v2 = (l2 & kAm824ValidityBit) != 0;
    const uint64_t frame = e.frame_counter;
    burst_detector_feed(detectors, kBurstSubframe1, s1, v1, frame, true);
    burst_detector_feed(detectors, kBurstSubframe2, s2, v2, frame, true);
    burst_detector_feed(detectors, kBurstPairStream, s1, v1, frame, true);
    burst_detector_feed(detectors, kBurstPairStream, s2, v2, frame, false);
  }

  // Tracking runs after the sync update, so a frame carrying a block start is tracked at position
  // 0.
  track_subframe(e, k, 2 * k, q1, error, f, m);
  track_subframe(e, k, 2 * k + 1, q2, error, f, m);

  // Only a synced pair advances; the modulo brings the position back to 0 exactly where the next
  // block start is due.
  if (e.synced[k]) e.position[k] = (e.position[k] + 1) % kAm824BlockFrames;
}

// Emits the settled head of the pending list and keeps the rest.
void emit_settled(Am824RxEngine& e, const RunOps& ops) {
  // Only the leading run of settled entries goes out, so a settled frame behind one that is still
  // waiting is held too, and order is kept.
  const uint32_t n = e.pending_count;
  uint32_t settled = 0;
  while (settled < n && e.pending[settled].pending == 0) ++settled;
  if (n - settled > kAm824MaxCarried) {
    // No block holds back more frames than that: a verdict this late will
    // not come, so everything goes out as invalid rather than stalling.
    for (uint32_t i = 0; i < n; ++i) e.pending[i].valid = false;
    settled = n;
  }
  // Records, per frame index within its packet, that the frame is done and whether it is valid;
  // am824_rx_deliver reads these bits.
  if (e.on_packet != nullptr) {
    for (uint32_t i = 0; i < settled; ++i) {
      const PendingFrame& f = e.pending[i];
      const uint64_t bit = uint64_t{1} << f.index;
      e.slots[f.slot].done |= bit;
      if (f.valid) e.slots[f.slot].valid |= bit;
    }
  }
  const size_t stride = size_t{e.channels} * kAm824QuadletBytes;
  uint32_t i = 0;
  // Entries merge into one run while their validity and slot match and each entry's data directly
  // follows the previous one. For example, frames 4, 5 and 6 of one slot, all valid, give one run
  // of 3.
  while (i < settled) {
    uint32_t j = i + 1;
    while (j < settled && e.pending[j].valid == e.pending[i].valid &&
           e.pending[j].slot == e.pending[i].slot &&
           e.pending[j].data == e.pending[j - 1].data + stride) {
      ++j;
    }
    report_run(e, ops, e.pending[i], j - i, e.pending[i].valid);
    i = j;
  }
  // Moves the unsettled tail to the front of the list.
  for (uint32_t k = settled; k < n; ++k) e.pending[k - settled] = e.pending[k];
  e.pending_count = n - settled;
}

// Frame data missing: whatever was held can no longer be judged.
int report_gap(Am824RxEngine& e, BufferLease* lease, uint32_t frame_count, const RunOps& ops) {
  // Held frames are reported invalid before the reset drops them. With `run_info` they are split
  // per slot so that each run can carry its slot's info.
  if (e.pending_count > 0) {
    if (ops.run != nullptr) {
      ops.run(ops.user, nullptr, e.pending_count, false);
    } else {
      uint32_t i = 0;
      while (i < e.pending_count) {
        uint32_t j = i + 1;
        while (j < e.pending_count && e.pending[j].slot == e.pending[i].slot) ++j;
        report_run(e, ops, e.pending[i], j - i, false);
        i = j;
      }
    }
  }
  // The reset also delivers and releases every held lease. The missing frames then follow as one
  // invalid run without data.
  am824_rx_reset(&e);
  if (ops.run != nullptr) {
    ops.run(ops.user, nullptr, frame_count, false);
  } else {
    ops.run_info(ops.user, nullptr, frame_count, false, nullptr);
  }
  if (lease != nullptr) lease_release(*lease);
  return 1;
}

// Info is kept only for 48000 Hz streams whose frame count matches this call, with first_frame 0
// and flag 0x80 clear. Otherwise `run_info` receives null.
bool info_usable(const Am824StreamInfo* info, uint32_t frame_count) {
  return info != nullptr && info->sample_rate == 48000 && info->frames == frame_count &&
         info->first_frame == 0 && (info->flags & 0x80) == 0;
}

// Returns 0 when the input is refused; a refused lease is released, except when `lease` itself is
// null. Returns 1 once the frames were taken or reported as a gap. A null `frames` counts as a gap
// even without a lease.
int rx_process(Am824RxEngine* e, BufferLease* lease, const uint8_t* frames, uint32_t frame_count,
               const Am824StreamInfo* info, const RunOps& ops) {
  auto refuse = [lease] {
    if (lease != nullptr) lease_release(*lease);
    return 0;
  };
  if (e == nullptr || frame_count == 0 || (ops.run == nullptr && ops.run_info == nullptr) ||
      !channel_count_ok(e->channels)) {
    return refuse();
  }
  if (frames == nullptr) return report_gap(*e, lease, frame_count, ops);
  if (lease == nullptr) return 0;

  const size_t stride = size_t{e->channels} * kAm824QuadletBytes;
  if (frame_count < kAm824MinFrames || frame_count > kAm824MaxFrames ||
      lease->release == nullptr || lease->data == nullptr) {
    return refuse();
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(lease->data);
  const uintptr_t at = reinterpret_cast<uintptr_t>(frames);
  // Checks that `frames` lies inside the lease and that frame_count frames fit after it. The check
  // subtracts rather than adds, so no sum can overflow.
  if (at < base || at - base > lease->length ||
      lease->length - (at - base) < uint64_t{frame_count} * stride) {
    return refuse();
  }

  uint32_t s = 0;
  while (s < kAm824LeaseSlots && !lease_empty(e->slots[s].lease)) ++s;
  if (s == kAm824LeaseSlots) return refuse();
  // Tickets order packets for delivery, so the last ticket value is never handed out.
  if (e->on_packet != nullptr && e->next_ticket == UINT64_MAX) return refuse();

  RxLeaseSlot& slot = e->slots[s];
  slot.has_info = info_usable(info, frame_count);
  slot.info = slot.has_info ? *info : Am824StreamInfo{};
  lease_handover(slot.lease, *lease);
  if (e->on_packet != nullptr) {
    slot.ticket = ++e->next_ticket;
    slot.frames = static_cast<uint8_t>(frame_count);
    slot.done = 0;
    slot.valid = 0;
  }

  const uint32_t pairs = e->channels / 2;
  // Frames are appended and settled one chunk at a time, which keeps the pending list within its
  // capacity.
  for (uint32_t chunk = 0; chunk < frame_count; chunk += kAm824ChunkFrames) {
    const uint32_t chunk_end =
        frame_count - chunk > kAm824ChunkFrames ? chunk + kAm824ChunkFrames : frame_count;
    for (uint32_t i = chunk; i < chunk_end; ++i) {
      // Capacity is carried + one chunk, and at most kAm824MaxCarried entries
      // survive an emit, so this append cannot overflow.
      PendingFrame& f = e->pending[e->pending_count++];
      // Each entry starts out valid and waiting on nothing; check_pair and track_subframe clear
      // `valid` and set `pending` bits.
      f = PendingFrame{frames + size_t{i} * stride, s, i, true, 0};
      FrameMasks m;
      for (uint32_t k = 0; k < pairs; ++k) check_pair(*e, k, f, m);
      sat_inc(e->frame_counter);
      // The frame just appended is skipped. For example, when channel 3 decides "qualified",
      // earlier frames drop their bit 3 and stay valid; a refusal also clears their `valid`.
      if (m.change != 0) {
        for (uint32_t j = 0; j + 1 < e->pending_count; ++j) {
          PendingFrame& earlier = e->pending[j];
          if ((earlier.pending & m.reject) != 0) earlier.valid = false;
          earlier.pending &= ~m.change;
        }
      }
    }
    emit_settled(*e, ops);
  }

  am824_rx_deliver(e, false);
  // Without on_packet, each slot whose lease no pending frame refers to any more is released here.
  if (e->on_packet == nullptr) {
    for (uint32_t i = 0; i < kAm824LeaseSlots; ++i) {
      bool referenced = false;
      for (uint32_t j = 0; j < e->pending_count && !referenced; ++j) {
        referenced = e->pending[j].slot == i;
      }
      if (!referenced && !lease_empty(e->slots[i].lease)) {
        lease_release(e->slots[i].lease);
        e->slots[i].has_info = false;
      }
    }
  }
  return 1;
}

}  // namespace

// The channel-status CRC in reflected, least-significant-bit-first form, starting from all ones. A
// null `bytes` returns that start value.
uint8_t am824_cs_crcc(const uint8_t* bytes, size_t length) {
  uint8_t crc = 0xFF;
  if (bytes == nullptr) return crc;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 1u) != 0 ? static_cast<uint8_t>((crc >> 1) ^ 0xB8u) : static_cast<uint8_t>(crc >> 1);
    }
  }
  return crc;
}

// --- receive engine ---

void am824_rx_init(Am824RxEngine* e, uint32_t channels) {
  if (e == nullptr) return;
  // A rejected channel count leaves `channels` at 0, and every later process call is then refused.
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->channels = channel_count_ok(channels) ? channels : 0;
}

int am824_rx_process(Am824RxEngine* e, BufferLease* lease, const uint8_t* frames,
                     uint32_t frame_count, Am824RunFn run, void* user) {
  RunOps ops;
  ops.run = run;
  ops.user = user;
  return rx_process(e, lease, frames, frame_count, nullptr, ops);
}

int am824_rx_process_with_info(Am824RxEngine* e, BufferLease* lease, const uint8_t* frames,
                               uint32_t frame_count, const Am824StreamInfo* info,
                               Am824RunInfoFn run, void* user) {
  RunOps ops;
  ops.run_info = run;
  ops.user = user;
  return rx_process(e, lease, frames, frame_count, info, ops);
}

// Each round hands on the occupied slot with the lowest ticket. The slot is cleared and its lease
// taken out before on_packet runs; a lease still releasable after the callback is released here.
void am824_rx_deliver(Am824RxEngine* e, bool forced) {
  if (e == nullptr || e->on_packet == nullptr) return;
  for (uint32_t round = 0; round < kAm824LeaseSlots; ++round) {
    uint32_t best = kAm824LeaseSlots;
    for (uint32_t i = 0; i < kAm824LeaseSlots; ++i) {
      if (lease_empty(e->slots[i].lease)) continue;
      if (best == kAm824LeaseSlots || e->slots[i].ticket < e->slots[best].ticket) best = i;
    }
    if (best == kAm824LeaseSlots) return;
    RxLeaseSlot& slot = e->slots[best];
    // Packets leave in arrival order: an unfinished oldest packet holds back
    // the younger ones.
    if (!forced && slot.done != frame_mask(slot.frames)) return;
    BufferLease lease;
    lease_handover(lease, slot.lease);
    const uint64_t valid = slot.valid;
    slot.done = slot.valid = 0;
    slot.ticket = 0;
    slot.frames = 0;
    slot.has_info = false;
    e->on_packet(e->on_packet_user, &lease, valid);
    if (lease.release != nullptr) lease_release(lease);
  }
}

// Pending frames are dropped without being reported. The forced delivery passes every held packet
// to on_packet, finished or not, before the slots are released.
void am824_rx_reset(Am824RxEngine* e) {
  if (e == nullptr) return;
  sat_inc(e->resets);
  e->frame_counter = 0;
  for (auto& pair : e->detectors) {
    for (auto& d : pair) burst_detector_reset(d, kBurstEventEngineReset);
  }
  for (uint32_t k = 0; k < kAm824MaxPairs; ++k) {
    e->synced[k] = false;
    e->position[k] = 0;
  }
  for (auto& t : e->trackers) {
    t.decided = false;
    t.block_seen = false;
    t.status = kAm824CsNothing;
  }
  e->pending_count = 0;
  am824_rx_deliver(e, true);
  for (auto& slot : e->slots) {
    lease_release(slot.lease);
    slot.has_info = false;
    slot.done = slot.valid = 0;
    slot.ticket = 0;
    slot.frames = 0;
  }
}

// --- decoder ---

void am824_ignore_run(void*, const uint8_t*, uint32_t, bool) {}

// Release function of the decoder's leases; it frees the packet slot so that am824_decoder_push
// can reuse it.
void am824_slot_free(void* owner, uint64_t) {
  if (owner != nullptr) static_cast<Am824PacketSlot*>(owner)->in_use = false;
}

// Called by the engine with the mask of valid frames of one packet.
void am824_decoder_take_packet(void* user, BufferLease* lease, uint64_t valid_mask) {
  auto* d = static_cast<Am824Decoder*>(user);
  if (d == nullptr || lease == nullptr) return;
  // Only whole, clean packets become blocks; anything else is left for the
  // engine to release, which frees its packet slot.
  if (valid_mask != kAllFramesValid || d->resetting || d->queued >= kAm824QueueDepth) return;
  lease_handover(d->queue[d->queued], *lease);
  ++d->queued;
}

int am824_decoder_init(Am824Decoder* d, uint32_t channels) {
  if (d == nullptr) return -1;
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  am824_rx_init(&d->engine, channels);
  if (d->engine.channels == 0) return -1;
  d->engine.on_packet = am824_decoder_take_packet;
  d->engine.on_packet_user = d;
  return 0;
}

// Releasing the queued leases frees their packet slots. With `started` cleared, the next push is
// taken as the start of a stream.
void am824_decoder_reset(Am824Decoder* d) {
  if (d == nullptr || d->engine.channels == 0) return;
  // IMPORTANT: `resetting` must be up before the engine's forced delivery,
  // so that unfinished packets are not queued as blocks.
  d->resetting = true;
  am824_rx_reset(&d->engine);
  for (uint32_t i = 0; i < d->queued; ++i) lease_release(d->queue[i]);
  d->queued = 0;
  d->started = false;
  d->resetting = false;
}

// Returns -1 on bad arguments, 1 when no block is queued, and 0 after writing one packet. The
// oldest queued lease is taken and the rest shift forward. Samples are written frame by frame,
// each frame holding every channel in quadlet order.
int am824_decoder_next_block(Am824Decoder* d, float* out, size_t capacity_frames,
                             uint32_t* out_frames) {
  if (out_frames != nullptr) *out_frames = 0;
  if (d == nullptr || out == nullptr || out_frames == nullptr ||
      capacity_frames < kAm824FramesPerPacket || d->engine.channels == 0) {
    return -1;
  }
  if (d->queued == 0) return 1;

  BufferLease lease;
  lease_handover(lease, d->queue[0]);
  for (uint32_t i = 1; i < d->queued; ++i) lease_handover(d->queue[i - 1], d->queue[i]);
  --d->queued;

  const auto* slot = static_cast<const Am824PacketSlot*>(lease.owner);
  d->block_timestamp = slot->timestamp;
  d->block_ssrc = slot->ssrc;
  d->block_sequence = slot->sequence;

  // 24-bit two's complement scaled by 2^-23: exact in a float, from -1.0 to
  // 1 - 2^-23.
  constexpr float kScale = 1.0f / 8388608.0f;
  const size_t quadlets = size_t{d->engine.channels} * kAm824FramesPerPacket;
  const uint8_t* q = slot->payload;
  for (size_t i = 0; i < quadlets; ++i, q += kAm824QuadletBytes) {
    // Shifting up 8 and back arithmetically sign-extends bit 23; for example 0xFFFFFF gives -1 and
    // 0x800000 gives -8388608, which is -1.0.
    const int32_t value = static_cast<int32_t>(sample_of(q) << 8) >> 8;
    out[i] = static_cast<float>(value) * kScale;
  }

  lease_release(lease);
  *out_frames = kAm824FramesPerPacket;
  return 0;
}

// Returns -1 on bad arguments or failure and -2 for a packet behind the expected sequence;
// otherwise it returns what am824_decoder_next_block returns. The length must be exactly 48 frames
// of all channels.
int am824_decoder_push(Am824Decoder* d, const uint8_t* payload, size_t length, uint16_t sequence,
                       uint32_t timestamp, uint32_t ssrc, float* out, size_t capacity_frames,
                       uint32_t* out_frames) {
  if (out_frames != nullptr) *out_frames = 0;
  if (d == nullptr || out_frames == nullptr || out == nullptr || payload == nullptr ||
      d->engine.channels == 0 || capacity_frames < kAm824FramesPerPacket ||
      length != size_t{d->engine.channels} * kAm824FramesPerPacket * kAm824QuadletBytes) {
    return -1;
  }

  if (d->started) {
    // A packet from the same source that seq_diff places behind the expected sequence is dropped
    // with no state changed.
    if (ssrc == d->expected_ssrc && seq_diff(d->expected_sequence, sequence) < 0) return -2;
    if (ssrc != d->expected_ssrc || sequence != d->expected_sequence ||
        timestamp != d->expected_timestamp) {
      am824_decoder_reset(d);  // a new stream, or a step the blocks cannot bridge
    }
  }

  uint32_t s = 0;
  while (s < kAm824PacketSlots && d->slots[s].in_use) ++s;
  // With every slot busy the decoder resets, which frees the slots of queued blocks, and this
  // packet is dropped.
  if (s == kAm824PacketSlots) {
    am824_decoder_reset(d);
    return -1;
  }
  Am824PacketSlot& slot = d->slots[s];
  // The engine leases slot memory, so the payload is copied into the slot first.
  std::memcpy(slot.payload, payload, length);
  slot.sequence = sequence;
  slot.timestamp = timestamp;
  slot.ssrc = ssrc;
  slot.in_use = true;

  BufferLease lease;
  lease.data = slot.payload;
  lease.length = length;
  lease.owner = &slot;
  lease.release = am824_slot_free;
  // Runs are ignored because blocks arrive only through on_packet. A refusal here resets the
  // decoder.
  if (am824_rx_process(&d->engine, &lease, slot.payload, kAm824FramesPerPacket, am824_ignore_run,
                       nullptr) == 0) {
    am824_decoder_reset(d);
    return -1;
  }

  d->started = true;
  d->expected_ssrc = ssrc;
  // The expected sequence wraps at 16 bits; the timestamp moves on by one packet's 48 frames.
  d->expected_sequence = static_cast<uint16_t>(sequence + 1);
  d->expected_timestamp = ts_advance(timestamp, kAm824FramesPerPacket);
  // The block returned may come from an earlier packet; 1 means no packet has yet completed as
  // fully valid.
  return am824_decoder_next_block(d, out, capacity_frames, out_frames);
}

}  // namespace quillon
