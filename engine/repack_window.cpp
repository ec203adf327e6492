#include "repack_window.h"

#include <cstdint>
#include <new>

#include "net.h"
#include "seqmath.h"

namespace quillon {

namespace {

constexpr uint64_t kPageBytes = 4096;

enum class WindowVariant { standard, am824, rate96k };

// Touches one byte per page so the pages are resident before the first packet.
void pretouch(void* area, uint64_t bytes) {
  auto* p = static_cast<volatile uint8_t*>(area);
  for (uint64_t i = 0; i < bytes; i += kPageBytes) p[i] = 0;
}

uint32_t leg_count(const RepackInput& in) { return in.merge != nullptr ? 2u : 1u; }

// A lease-mode merge record: cleared, then told what every packet must look like.
void prepare_merge(MergeState* m, const RepackWindow& w, const RepackInput& in) {
  merge_clear(m);
  m->payload_type = in.payload_type;
  m->frames = w.frames;
  m->payload_bytes = static_cast<uint64_t>(w.frames) * w.bytes_per_sample * in.channels;
}

// Gives back every packet the input's merge holds and starts it afresh; its
// counters are carried over so the input's leg statistics never go back.
void reset_merge(const RepackWindow& w, RepackInput& in) {
  MergeState* m = in.merge;
  if (m == nullptr) return;
  for (uint32_t leg = 0; leg < 2; ++leg) {
    in.carried_received[leg] += m->legs[leg].packets;
    in.carried_duplicates[leg] += m->legs[leg].duplicates;
    in.carried_rejected[leg] += m->legs[leg].invalid;
    if (m->legs[leg].last_arrival > in.carried_last_arrival[leg])
      in.carried_last_arrival[leg] = m->legs[leg].last_arrival;
  }
  merge_release_all(m);
  prepare_merge(m, w, in);
}

void release_slot(RepackSlot& slot) {
  uint32_t bits = slot.present;
  while (bits != 0) {
    uint32_t i = static_cast<uint32_t>(__builtin_ctz(bits));
    bits &= bits - 1;
    lease_release(slot.leases[i]);
    slot.payloads[i] = RepackPayload{};
  }
  slot.present = 0;
}

void note_refused(RepackInput& in, uint64_t now) {
  if (in.refused_since == 0) in.refused_since = now;
}

// A sender that restarts (new SSRC, new sequence or timestamp base) while
// other inputs keep the window anchored would otherwise be refused for as
// long as the window runs: the input's SSRC and its merge never reset,
// because only idle eviction resets them. After a full 2 s in which every
// packet of the input was refused, forget both so the stream is taken again.
void forget_refused_input(RepackWindow& w, RepackInput& in, uint64_t now) {
  if (in.refused_since == 0 || now < in.refused_since) return;
  if (now - in.refused_since < kRepackRefusedForgetNs) return;
  in.ssrc_known = false;
  in.refused_since = 0;
  reset_merge(w, in);
}

void refuse(RepackInput& in, BufferLease* lease, uint64_t now) {
  in.rejected += 1;
  note_refused(in, now);
  lease_release(*lease);
}

bool leg_active(uint64_t at, uint64_t now) {
  return at != 0 && at <= now && now - at <= kRepackActiveNs;
}

RepackWindow* create_window(const RepackWindowConfig* c, WindowVariant variant) {
  if (c == nullptr) return nullptr;
  if (c->input_count < 1 || c->input_count > kRepackMaxInputs) return nullptr;
  uint32_t slot_divisor = c->frames;
  switch (variant) {
    case WindowVariant::standard:
      if (c->frames != 6 && c->frames != 12 && c->frames != 48) return nullptr;
      if (c->bytes_per_sample != 2 && c->bytes_per_sample != 3) return nullptr;
      break;
    case WindowVariant::am824:
      if (c->frames != 48 || c->bytes_per_sample != 4 || c->input_count != 1) return nullptr;
      break;
    case WindowVariant::rate96k:
      if (c->frames != 96 || c->bytes_per_sample != 3 || c->input_count != 1) return nullptr;
      slot_divisor = 48;  // the same 32 slots, each one 1 ms packet of 96 frames
      break;
  }
  uint32_t merge_count = 0;
  for (uint32_t i = 0; i < c->input_count; ++i) {
    const RepackInputConfig& in = c->inputs[i];
    if (in.channels < 1 || in.channels > kRepackMaxChannels) return nullptr;
    if (variant != WindowVariant::standard && (in.channels != 2 || in.has_b)) return nullptr;
    if (in.payload_type < 96 || in.payload_type > 127) return nullptr;
    if (static_cast<uint64_t>(c->frames) * in.channels * c->bytes_per_sample > kMaxPayloadBytes)
      return nullptr;
    if (in.has_b) ++merge_count;
  }

  auto* w = new (std::nothrow) RepackWindow();
  if (w == nullptr) return nullptr;
  w->frames = c->frames;
  w->bytes_per_sample = c->bytes_per_sample;
  w->input_count = c->input_count;
  w->slot_count = kRepackSpanFrames / slot_divisor;
  w->merge_count = merge_count;
  w->latency_ns = merge_count > 0 ? kRepackMergedLatencyNs : kRepackLatencyNs;
  w->interval_ns = variant == WindowVariant::rate96k
                       ? 1'000'000
                       : static_cast<uint64_t>(c->frames) * 1'000'000 / 48;
  w->ssrc_base = c->ssrc_base;
  w->seq_base = c->seq_base;

  const uint32_t cells = w->slot_count * w->input_count;
  w->slots = new (std::nothrow) RepackSlot[w->slot_count]();
  w->lease_area = new (std::nothrow) BufferLease[cells]();
  w->payload_area = new (std::nothrow) RepackPayload[cells]();
  if (merge_count > 0) w->merges = new (std::nothrow) MergeState[merge_count]();
  if (w->slots == nullptr || w->lease_area == nullptr || w->payload_area == nullptr ||
      (merge_count > 0 && w->merges == nullptr)) {
    delete[] w->slots;
    delete[] w->lease_area;
    delete[] w->payload_area;
    delete[] w->merges;
    delete w;
    return nullptr;
  }
  pretouch(w->lease_area, sizeof(BufferLease) * cells);
  pretouch(w->payload_area, sizeof(RepackPayload) * cells);
  for (uint32_t j = 0; j < w->slot_count; ++j) {
    w->slots[j].leases = w->lease_area + static_cast<uint64_t>(j) * w->input_count;
    w->slots[j].payloads = w->payload_area + static_cast<uint64_t>(j) * w->input_count;
  }
  uint32_t m = 0;
  for (uint32_t i = 0; i < w->input_count; ++i) {
    RepackInput& in = w->inputs[i];
    in.channels = c->inputs[i].channels;
    in.payload_type = c->inputs[i].payload_type;
    in.has_b = c->inputs[i].has_b;
    if (in.has_b) {
      in.merge = &w->merges[m++];
      prepare_merge(in.merge, *w, in);
    }
  }
  return w;
}

}  // namespace

RepackWindow* repack_window_create(const RepackWindowConfig* config) {
  return create_window(config, WindowVariant::standard);
}

RepackWindow* repack_window_create_am824(const RepackWindowConfig* config) {
  return create_window(config, WindowVariant::am824);
}

RepackWindow* repack_window_create_96k(const RepackWindowConfig* config) {
  return create_window(config, WindowVariant::rate96k);
}

void repack_window_free(RepackWindow* w) {
  if (w == nullptr) return;
  for (uint32_t j = 0; j < w->slot_count; ++j) release_slot(w->slots[j]);
  for (uint32_t m = 0; m < w->merge_count; ++m) merge_release_all(&w->merges[m]);
  delete[] w->slots;
  delete[] w->lease_area;
  delete[] w->payload_area;
  delete[] w->merges;
  delete w;
}

uint32_t repack_pool_size(const RepackWindow* w) {
  if (w == nullptr) return 0;
  return w->slot_count * w->input_count + kMergeSlotCount * w->merge_count + 1;
}

uint64_t repack_packet_interval(const RepackWindow* w) { return w != nullptr ? w->interval_ns : 0; }

uint64_t repack_window_deadline(const RepackWindow* w) { return w != nullptr ? w->deadline : 0; }

int repack_window_due(const RepackWindow* w, uint64_t now) {
  return w != nullptr && w->deadline != 0 && w->deadline <= now ? 1 : 0;
}

void repack_window_evict_idle(RepackWindow* w, uint64_t now) {
  if (w == nullptr || w->deadline == 0) return;
  if (now < w->last_insert || now - w->last_insert < kRepackIdleNs) return;
  w->base = 0;
  w->deadline = 0;
  for (uint32_t j = 0; j < w->slot_count; ++j) release_slot(w->slots[j]);
  for (uint32_t i = 0; i < w->input_count; ++i) {
    RepackInput& in = w->inputs[i];
    in.ssrc_known = false;
    in.refused_since = 0;
    reset_merge(*w, in);
  }
}

void repack_window_dispatch(RepackWindow* w, uint32_t input, uint32_t leg, BufferLease* lease,
                            int on_interface, uint64_t now) {
  if (lease == nullptr) return;
  if (w == nullptr || input >= w->input_count || leg >= leg_count(w->inputs[input])) {
    lease_release(*lease);
    return;
  }
  RepackInput& in = w->inputs[input];
  in.received += 1;
  forget_refused_input(*w, in, now);
  if (now == 0 || on_interface == 0 || lease->data == nullptr || lease->release == nullptr ||
      lease->length >= kRxBufferBytes) {
    if (in.merge != nullptr) merge_count_invalid(in.merge, leg);
    refuse(in, lease, now);
    return;
  }
  if (in.merge != nullptr) {
    if (lease->arrival == 0) lease->arrival = now;
    const MergeLegCounters& c = in.merge->legs[leg];
    const uint64_t invalid_before = c.invalid;
    const uint64_t duplicates_before = c.duplicates;
    const int filed = merge_push_lease(in.merge, leg, lease, lease->arrival);
    in.rejected += c.invalid - invalid_before;
    // A second copy is the merge doing its job, not a refusal of the stream.
    if (filed == 0 && c.duplicates == duplicates_before) note_refused(in, now);
    return;
  }
  // The leg is alive as of when the datagram arrived, which the pass that
  // takes it follows by the receive queue's margin plus up to an interval,
  // or by a whole hold-up.
  const uint64_t arrival = lease_arrival_or(*lease, now);
  const uint64_t accepted_before = in.accepted;
  repack_window_insert(w, input, lease, now);
  if (in.accepted != accepted_before) in.last_arrival = arrival;
}

void repack_window_drain(RepackWindow* w, uint32_t input, uint64_t now) {
  if (w == nullptr || input >= w->input_count) return;
  MergeState* m = w->inputs[input].merge;
  if (m == nullptr) return;
  for (int n = 0; n < 32; ++n) {
    BufferLease lease;
    if (merge_take_next(m, now, &lease) == 0) break;
    repack_window_insert(w, input, &lease, now);
  }
}

void repack_window_insert(RepackWindow* w, uint32_t input, BufferLease* lease, uint64_t now) {
  if (lease == nullptr) return;
  if (w == nullptr || input >= w->input_count) {
    lease_release(*lease);
    return;
  }
  RepackInput& in = w->inputs[input];
  RtpHeaderInfo h;
  if (lease->data == nullptr || lease->length < 12 || lease->length > 65535 ||
      parse_rtp_header(lease->data, lease->length, &h) != 0) {
    refuse(in, lease, now);
    return;
  }
  const uint64_t payload_bytes =
      static_cast<uint64_t>(in.channels) * w->frames * w->bytes_per_sample;
  if (h.payload_type != in.payload_type || h.payload_length != payload_bytes ||
      (in.ssrc_known && h.ssrc != in.ssrc)) {
    refuse(in, lease, now);
    return;
  }
  if (w->deadline == 0) {
    // Only input 0 may anchor; the others wait for it, uncounted.
    if (input != 0) {
      lease_release(*lease);
      return;
    }
    if (now > UINT64_MAX - w->latency_ns) {
      refuse(in, lease, now);
      return;
    }
    w->anchor_ts = h.timestamp;
    w->deadline = now + w->latency_ns;
    w->ssrc = w->ssrc_base + w->anchor_count * kRepackSsrcStep;
    w->seq = seq_advance(w->seq_base, 0 - uint64_t{w->anchor_count} * kRepackSeqStep);
    w->anchor_count += 1;
  }
  // A timestamp behind the release point is as unplaceable as one too far
  // ahead; the span (at most 1536 frames) is far inside half the circle.
  const int64_t offset = ts_diff(w->anchor_ts, h.timestamp);
  if (offset < 0 || offset >= static_cast<int64_t>(w->slot_count) * w->frames ||
      offset % w->frames != 0) {
    refuse(in, lease, now);
    return;
  }
  RepackSlot& slot = w->slots[(w->base + static_cast<uint64_t>(offset) / w->frames) % w->slot_count];
  if ((slot.present & (1u << input)) != 0) {
    refuse(in, lease, now);
    return;
  }
  in.ssrc = h.ssrc;
  in.ssrc_known = true;
  in.refused_since = 0;
  slot.payloads[input] = RepackPayload{h.payload, h.payload_length};
  lease_handover(slot.leases[input], *lease);
  slot.present |= 1u << input;
  in.accepted += 1;
  // Idleness goes by arrivals, not by when a pass got round to the packet:
  // a pause of the stream is measured as the sender made it. For a merged
  // input this is the arrival of the copy the merge kept. The newest arrival
  // placed counts: a merge hands over a packet it held for a missing one
  // (up to 20 ms older) after newer packets of other inputs, and that must
  // not bring the pause's start forward.
  const uint64_t arrival = lease_arrival_or(slot.leases[input], now);
  if (arrival > w->last_insert) w->last_insert = arrival;
}

namespace {

// Drops the slots that are a whole interval or more overdue as of `now`,
// uncounted: they can no longer leave on time. The slot now due stays. 0,
// or -1 when the deadline arithmetic would overflow.
int drop_overdue(RepackWindow* w, uint64_t now) {
  const uint64_t d = (now - w->deadline) / w->interval_ns;
  if (d >= (UINT64_MAX - w->deadline) / w->interval_ns) return -1;
  if (d == 0) return 0;
  const uint64_t drop = d < w->slot_count ? d : w->slot_count;
  for (uint64_t k = 0; k < drop; ++k) release_slot(w->slots[(w->base + k) % w->slot_count]);
  w->base += d;
  // Modulo 2^32 and 2^16, only the low bits of d matter.
  w->anchor_ts = ts_advance(w->anchor_ts, w->frames, static_cast<uint32_t>(d));
  w->seq = seq_advance(w->seq, d);
  w->deadline += w->interval_ns * d;
  return 0;
}

}  // namespace

int repack_window_catch_up(RepackWindow* w, uint64_t now) {
  if (w == nullptr || w->deadline == 0 || w->deadline > now) return 0;
  return drop_overdue(w, now);
}

int repack_window_tick(RepackWindow* w, uint64_t now, RepackEmitFn emit, void* user) {
  if (w == nullptr || w->deadline == 0 || w->deadline > now) return 0;
  if (drop_overdue(w, now) != 0) return -1;
  w->deadline += w->interval_ns;

  RepackSlot& slot = w->slots[w->base % w->slot_count];
  for (uint32_t i = 0; i < w->input_count; ++i)
    if ((slot.present & (1u << i)) == 0) w->inputs[i].missing += 1;
  RepackSlotView view;
  view.payloads = slot.payloads;
  view.present = slot.present;
  view.timestamp = w->anchor_ts;
  view.ssrc = w->ssrc;
  view.sequence = w->seq;
  const int rc = emit != nullptr ? emit(user, view) : -1;
  w->seq = seq_advance(w->seq);
  w->base += 1;
  w->anchor_ts = ts_advance(w->anchor_ts, w->frames);
  release_slot(slot);
  return rc != 0 ? -1 : 1;
}

int repack_window_input_stats(const RepackWindow* w, uint32_t input, uint64_t now,
                              RepackInputStats* out) {
  if (w == nullptr || out == nullptr || input >= w->input_count) return 0;
  const RepackInput& in = w->inputs[input];
  *out = RepackInputStats{};
  out->received = in.received;
  out->accepted = in.accepted;
  out->missing = in.missing;
  out->rejected = in.rejected;
  if (in.merge == nullptr) {
    out->leg_count = 1;
    out->legs[0] = RepackLegStats{in.received, 0, in.rejected, leg_active(in.last_arrival, now)};
    return 1;
  }
  out->leg_count = 2;
  for (uint32_t leg = 0; leg < 2; ++leg) {
    const MergeLegCounters& c = in.merge->legs[leg];
    // A re-anchoring clears the merge; the leg stays active as long as its
    // last packet, before or after that, is recent.
    const uint64_t last = c.last_arrival > in.carried_last_arrival[leg]
                              ? c.last_arrival
                              : in.carried_last_arrival[leg];
    out->legs[leg] = RepackLegStats{in.carried_received[leg] + c.packets,
                                    in.carried_duplicates[leg] + c.duplicates,
                                    in.carried_rejected[leg] + c.invalid, leg_active(last, now)};
  }
  return 1;
}

}  // namespace quillon
