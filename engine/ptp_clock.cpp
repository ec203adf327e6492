/*
 * Keeps a model of the PTP clock and a schedule that sends RTP packets on PTP slot times. Each
 * snapshot goes through ptp_clock_apply: acceptable() checks it on its own, continuous() compares
 * it with the stored one, and the clock becomes qualified only when the two agree. While
 * qualified, both mapping functions add a constant offset anchored at the stored snapshot's window
 * midpoint. The schedule holds a generation, and any qualification check with a different
 * generation resets it. The schedule runs in this order: start aligns the first slot, queue fills
 * a 16-entry ring, and service calls step, which says wait, send or missed.
 */
#include "ptp_clock.h"

#include <cstring>

namespace quillon {

namespace {

// All ones: the ceiling for `generation` and a PTP-now that has no next nanosecond.
constexpr uint64_t kU64Max = ~uint64_t{0};
// A stored snapshot must leave room for its validity end.
constexpr uint64_t kPtpLatestSnapshotNs = kU64Max - kPtpValidityNs;

// True when the sum or product fits in 64 bits. On false, callers never use `out`.
bool add_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
bool mul_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// |a - b| without leaving the unsigned range.
uint64_t distance(uint64_t a, uint64_t b) { return a >= b ? a - b : b - a; }

// Used for the grandmaster and the port identity. A length of 0 counts as all zero.
bool all_zero(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Drops the stored snapshot and the qualification.
void drop(PtpClock* c) {
  // The generation and last_accepted_ns are left alone. Because has_snapshot is cleared, the next
  // good snapshot can only be accepted; a second one is needed to qualify again.
  c->stored = PtpClockSnapshot{};
  c->stored_uncertainty_ns = 0;
  c->has_snapshot = false;
  c->qualified = false;
  c->valid_until_ns = 0;
}

// A qualified clock holds from its stored snapshot's read until its
// validity end; outside that interval it is dropped. True while qualified.
bool unexpired(PtpClock* c, uint64_t now) {
  // The interval is [mono_after_ns, valid_until_ns). A `now` before the stored read also drops the
  // clock. This check has a side effect, so even a read-only query can drop the clock.
  if (!c->qualified) return false;
  if (c->stored.mono_after_ns <= now && now < c->valid_until_ns) return true;
  drop(c);
  return false;
}

// `t` lies more than the look-back before `reference`.
bool too_early(uint64_t t, uint64_t reference) {
  // For example, with reference 2 s, t = 1.4 s is 0.6 s back, which is over 0.5 s, so it is too
  // early. A t at or after the reference never is.
  return t < reference && reference - t > kPtpMaxLookBackNs;
}

// origin + (t - from), with t < from taken as the signed case; 0 when the
// result would leave the unsigned range.
bool shift(uint64_t origin, uint64_t from, uint64_t t, uint64_t* out) {
  // For example, origin 1000 s, from 10 s and t 9 s give 999 s. A step back past 0 is refused
  // instead of wrapping.
  if (t >= from) return add_ok(origin, t - from, out);
  const uint64_t back = from - t;
  if (back > origin) return false;
  *out = origin - back;
  return true;
}

// The qualified, unexpired clock of `generation`, and the midpoint of its
// stored snapshot.
bool usable(PtpClock* c, uint64_t generation, uint64_t now, uint64_t* midpoint) {
  // A caller holding an old generation fails even while the clock is qualified, so it cannot mix
  // mappings from two qualifications.
  if (!unexpired(c, now) || c->generation != generation) return false;
  return ptp_window_midpoint(c->stored.mono_before_ns, c->stored.mono_after_ns, midpoint) == 1;
}

// Continuity between the stored snapshot P and the new one N with tolerance T.
bool continuous(const PtpClockSnapshot& p, const PtpClockSnapshot& n, uint64_t tolerance) {
  uint64_t mp = 0;
  uint64_t mn = 0;
  if (ptp_window_midpoint(p.mono_before_ns, p.mono_after_ns, &mp) != 1 ||
      ptp_window_midpoint(n.mono_before_ns, n.mono_after_ns, &mn) != 1) {
    return false;
  }
  if (mn <= mp) return false;  // the new midpoint must be later
  // The monotonic time between the midpoints is compared with the PTP time between the readings.
  // For example, elapsed 1 s and a PTP step of 1.0003 s differ by 300 µs, which holds against a
  // tolerance of 1.6 ms.
  const uint64_t elapsed = mn - mp;
  if (elapsed > kPtpMaxSnapshotGapNs) return false;
  if (n.source_epoch != p.source_epoch || n.port_number != p.port_number ||
      n.utc_offset_s != p.utc_offset_s ||
      std::memcmp(n.port_identity, p.port_identity, sizeof p.port_identity) != 0) {
    return false;
  }
  if (n.ptp_ns <= p.ptp_ns) return false;
  return distance(elapsed, n.ptp_ns - p.ptp_ns) <= tolerance;
}

// The snapshot checks of accepting, beside continuity. U in `uncertainty`.
bool acceptable(const PtpClock* c, const PtpClockSnapshot* s, uint64_t now,
                uint64_t* uncertainty) {
  if (s == nullptr || s->mono_before_ns == 0) return false;
  if (s->mono_after_ns < s->mono_before_ns) return false;
  const uint64_t window = s->mono_after_ns - s->mono_before_ns;
  if (window > kPtpMaxReadWindowNs || s->utc_offset_s < 1) return false;
  if (ptp_reading_consistent(s->mono_before_ns, s->mono_after_ns, s->ptp_ns, s->utc_ns,
                             s->utc_offset_s) != 1) {
    return false;
  }
  // The read must be strictly later than the last accepted one. Because drop() keeps
  // last_accepted_ns, a repeated or older snapshot stays refused even after a drop.
  if (s->mono_after_ns > now || s->mono_before_ns <= c->last_accepted_ns) return false;
  // now >= mono_after_ns >= last_update_ns from here on: the ages cannot wrap.
  if (s->last_update_ns == 0 || s->last_update_ns > s->mono_after_ns) return false;
  if (now - s->last_update_ns > kPtpMaxEvidenceAgeNs) return false;
  if (now - s->mono_before_ns > kPtpMaxEvidenceAgeNs) return false;
  for (bool e : s->evidence) {
    if (!e) return false;
  }
  if (s->evidence_veto) return false;
  if (s->utc_offset_check_s != static_cast<uint32_t>(s->utc_offset_s)) return false;
  if (s->domain != c->domain || s->interface_index != c->interface_index) return false;
  if (s->source_epoch == 0 || s->port_number == 0) return false;
  if (all_zero(s->port_identity, sizeof s->port_identity)) return false;
  if (std::memcmp(s->grandmaster, c->grandmaster, sizeof c->grandmaster) != 0) return false;
  uint64_t u = 0;
  // U = window + read uncertainty + offset bound + 750 µs. For example, 200 µs + 50 µs + 1 ms +
  // 750 µs gives 2 ms, which must not exceed the configured limit.
  if (!add_ok(window, s->read_uncertainty_ns, &u) || !add_ok(u, s->offset_bound_ns, &u) ||
      !add_ok(u, kPtpBaseUncertaintyNs, &u) || u > c->uncertainty_limit_ns) {
    return false;
  }
  // Keeps mono_before_ns + kPtpValidityNs inside the unsigned range, so the validity end set in
  // ptp_clock_apply cannot wrap.
  if (s->mono_before_ns >= kPtpLatestSnapshotNs) return false;
  *uncertainty = u;
  return true;
}

void clear_report(PtpEgressStep* out) {
  if (out != nullptr) *out = PtpEgressStep{};
}

void stop(PtpEgressSchedule* s) { s->started = false; }

}  // namespace

// Adding half the span to `before` avoids overflowing `before + after`. The result rounds down: 10
// and 15 give 12.
int ptp_window_midpoint(uint64_t before, uint64_t after, uint64_t* out) {
  if (after < before) return 0;
  *out = before + (after - before) / 2;
  return 1;
}

int ptp_reading_consistent(uint64_t before, uint64_t after, uint64_t ptp_ns, uint64_t utc_ns,
                           int32_t utc_offset_s) {
  // Passes when PTP leads UTC by the offset plus at most the window length. For example, with
  // offset 37 s and a 200 µs window, a lead of 37.0001 s passes and 37.0003 s fails.
  if (after < before || utc_ns == 0 || utc_offset_s < 1 || ptp_ns < utc_ns) return 0;
  // At most 2^31 x 10^9 < 2^64: the product cannot wrap.
  const uint64_t offset = static_cast<uint64_t>(utc_offset_s) * kNsPerSecond;
  const uint64_t lead = ptp_ns - utc_ns;
  if (lead < offset) return 0;
  return lead - offset <= after - before ? 1 : 0;
}

// For example, 1.5 s at 48000 Hz gives 48000 + 24000 = 72000. The fraction of a frame is
// truncated.
uint32_t ptp_time_to_rtp(uint64_t ptp_ns, uint32_t rate) {
  const uint64_t s = ptp_ns / kNsPerSecond;
  const uint64_t n = ptp_ns % kNsPerSecond;
  // s x rate is only needed modulo 2^32, which unsigned multiplication keeps
  // exactly; n x rate < 10^9 x 2^32 < 2^64.
  return static_cast<uint32_t>(s * rate) + static_cast<uint32_t>(n * rate / kNsPerSecond);
}

// The clock is zeroed first, so after a failed init `configured` stays false and every apply
// returns -1.
int ptp_clock_init(PtpClock* clock, const PtpClockParams& p) {
  if (clock == nullptr) return 0;
  *clock = PtpClock{};
  if (all_zero(p.grandmaster, sizeof p.grandmaster) || p.interface_index == 0 ||
      p.uncertainty_limit_ns < 1 || p.uncertainty_limit_ns > kPtpMaxOffsetBoundNs) {
    return 0;
  }
  std::memcpy(clock->grandmaster, p.grandmaster, sizeof clock->grandmaster);
  clock->domain = p.domain;
  clock->interface_index = p.interface_index;
  clock->uncertainty_limit_ns = p.uncertainty_limit_ns;
  clock->configured = true;
  return 1;
}

int ptp_clock_apply(PtpClock* c, const PtpClockSnapshot* s, uint64_t now) {
  if (c == nullptr || !c->configured) return -1;
  // Read before acceptance. This call may drop an expired clock, which also clears has_snapshot,
  // so after expiry the clock cannot qualify on the very next snapshot.
  const bool was_qualified = unexpired(c, now);
  uint64_t u = 0;
  if (!acceptable(c, s, now, &u)) {
    drop(c);
    return -1;
  }
  uint64_t tolerance = 0;
  // Needs a previous snapshot, and the tolerance is the sum of both uncertainties. The new
  // snapshot is stored whether or not it holds.
  const bool holds = c->has_snapshot && add_ok(c->stored_uncertainty_ns, u, &tolerance) &&
                     continuous(c->stored, *s, tolerance);
  c->stored = *s;
  c->stored_uncertainty_ns = u;
  c->last_accepted_ns = s->mono_before_ns;
  c->has_snapshot = true;
  if (holds) {
    // The generation rises only when the clock becomes qualified. A snapshot that keeps it
    // qualified leaves the generation alone, so running schedules continue.
    if (!was_qualified) {
      if (c->generation == kU64Max) {
        drop(c);
        return -1;
      }
      c->generation += 1;
    }
    c->qualified = true;
    c->valid_until_ns = s->mono_before_ns + kPtpValidityNs;  // checked in acceptable()
    return 1;
  }
  c->qualified = false;
  c->valid_until_ns = 0;
  // A qualified clock that gets a non-continuous snapshot reports loss with -1. A first or
  // re-anchoring snapshot reports 0.
  return was_qualified ? -1 : 0;
}

int ptp_clock_qualified(PtpClock* c, uint64_t now, PtpQualification* out) {
  // Cleared first, so a caller sees zeros whenever 0 is returned.
  if (out != nullptr) *out = PtpQualification{};
  if (c == nullptr || !unexpired(c, now)) return 0;
  if (out != nullptr) {
    out->generation = c->generation;
    out->valid_until_ns = c->valid_until_ns;
    out->uncertainty_ns = c->stored_uncertainty_ns;
  }
  return 1;
}

void ptp_clock_clear(PtpClock* c) {
  if (c != nullptr) drop(c);
}

int monotonic_to_ptp(PtpClock* c, uint64_t generation, uint64_t now, uint64_t t, uint64_t* out) {
  uint64_t m = 0;
  if (c == nullptr || out == nullptr || !usable(c, generation, now, &m)) return 0;
  // The mapping is pure offset with no rate term. t must come before the validity end and no more
  // than 0.5 s before the stored read.
  if (t >= c->valid_until_ns || too_early(t, c->stored.mono_before_ns)) return 0;
  return shift(c->stored.ptp_ns, m, t, out) ? 1 : 0;
}

int ptp_to_monotonic(PtpClock* c, uint64_t generation, uint64_t now, uint64_t p, uint64_t* out) {
  uint64_t m = 0;
  if (c == nullptr || out == nullptr || !usable(c, generation, now, &m)) return 0;
  uint64_t result = 0;
  if (!shift(m, c->stored.ptp_ns, p, &result)) return 0;
  // The range limits apply to the mapped monotonic result, not to the PTP input.
  if (result >= c->valid_until_ns || too_early(result, c->stored.mono_before_ns)) return 0;
  *out = result;
  return 1;
}

int ptp_verify_cross_reading(PtpClock* c, uint64_t generation, uint64_t now,
                             const PtpCrossReading* r) {
  uint64_t m = 0;
  if (c == nullptr || !usable(c, generation, now, &m)) return 0;
  // Unlike drop(), this keeps the stored snapshot and has_snapshot, so one continuous snapshot can
  // qualify the clock again. A failed usable() check returns 0 without calling it.
  const auto fail = [c] {
    c->qualified = false;
    c->valid_until_ns = 0;
    return 0;
  };
  if (r == nullptr || r->mono_before_ns == 0 || r->mono_after_ns < r->mono_before_ns) {
    return fail();
  }
  const uint64_t window = r->mono_after_ns - r->mono_before_ns;
  if (window > kPtpMaxReadWindowNs || r->utc_offset_s < 1) return fail();
  if (ptp_reading_consistent(r->mono_before_ns, r->mono_after_ns, r->ptp_ns, r->utc_ns,
                             r->utc_offset_s) != 1) {
    return fail();
  }
  if (r->mono_after_ns > now || now - r->mono_before_ns > kPtpMaxCrossReadingAgeNs) return fail();
  // A reading older than the stored snapshot is refused, because the model is anchored on that
  // snapshot.
  if (r->mono_before_ns < c->stored.mono_before_ns) return fail();
  if (r->utc_offset_s != c->stored.utc_offset_s) return fail();
  uint64_t midpoint = 0;
  uint64_t predicted = 0;
  // Cannot fail here, since after >= before was checked above.
  ptp_window_midpoint(r->mono_before_ns, r->mono_after_ns, &midpoint);
  if (monotonic_to_ptp(c, generation, now, midpoint, &predicted) != 1) return fail();
  uint64_t h = 0;
  uint64_t tolerance = 0;
  // h is the reading's own uncertainty, which must fit the limit. The tolerance adds the stored U;
  // for example, 2 ms + 300 µs allows 2.3 ms.
  if (!add_ok(r->read_uncertainty_ns, window, &h) || h > c->uncertainty_limit_ns ||
      !add_ok(c->stored_uncertainty_ns, h, &tolerance)) {
    return fail();
  }
  if (distance(r->ptp_ns, predicted) > tolerance) return fail();
  return 1;
}

// Only slot_ns is cleared; the payload bytes stay but count as empty.
void ptp_egress_reset(PtpEgressSchedule* s) {
  if (s == nullptr) return;
  s->generation = 0;
  s->next_slot_ns = 0;
  s->period_ns = 0;
  s->lateness_ns = 0;
  s->last_send_ns = 0;
  s->started = false;
  s->marker_sent = false;
  for (PtpEgressSlot& slot : s->slots) slot.slot_ns = 0;
}

int ptp_schedule_start(PtpEgressSchedule* s, PtpClock* c, uint64_t now,
                       const PtpEgressStream& stream) {
  if (s == nullptr) return 0;
  ptp_egress_reset(s);
  if (c == nullptr) return 0;
  if (stream.rate < 8000 || stream.rate > 192000 || stream.frames < 1 || stream.frames > 1920 ||
      stream.payload_type < 96 || stream.payload_type > 127 || stream.ssrc == 0 ||
      stream.payload_bytes < 1 || stream.payload_bytes > kMaxPayloadBytes) {
    return 0;
  }
  // The period must be a whole number of nanoseconds. For example, 48 frames at 48000 Hz give 1
  // ms, while 48 frames at 44100 Hz are refused.
  const uint64_t scaled = uint64_t{stream.frames} * kNsPerSecond;
  if (scaled % stream.rate != 0) return 0;
  const uint64_t period = scaled / stream.rate;
  if (period < 125'000 || period > 10'000'000 || stream.lateness_ns > period / 4) return 0;

  PtpQualification q;
  if (ptp_clock_qualified(c, now, &q) != 1) return 0;
  if (too_early(now, c->stored.mono_before_ns)) return 0;
  uint64_t ptp_now = 0;
  if (monotonic_to_ptp(c, q.generation, now, now, &ptp_now) != 1 || ptp_now == kU64Max) return 0;
  // For example, with a 1 ms period, a PTP-now of 5.0004 s gives a first slot of 5.001 s, unless
  // not_before_ns is later. A time already on the grid is kept.
  uint64_t first = ptp_now + 1;
  if (stream.not_before_ns > first) first = stream.not_before_ns;
  if (const uint64_t rest = first % period; rest != 0 && !add_ok(first, period - rest, &first)) {
    return 0;
  }
  uint64_t mono_first = 0;
  // The first slot must map back into the validity window, or the start is refused.
  if (ptp_to_monotonic(c, q.generation, now, first, &mono_first) != 1) return 0;

  s->generation = q.generation;
  s->next_slot_ns = first;
  s->period_ns = period;
  s->lateness_ns = stream.lateness_ns;
  s->last_send_ns = 0;
  s->started = true;
  s->stream = stream;
  s->sequence = stream.sequence;
  return 1;
}

int ptp_schedule_queue(PtpEgressSchedule* s, PtpClock* c, uint64_t now, uint64_t slot_ns,
                       const uint8_t* payload, size_t length) {
  if (s == nullptr) return kPtpQueueNotRunning;
  PtpQualification q;
  if (c == nullptr || ptp_clock_qualified(c, now, &q) != 1 || q.generation != s->generation ||
      !s->started) {
    ptp_egress_reset(s);
    return kPtpQueueNotRunning;
  }
  if (payload == nullptr || length != s->stream.payload_bytes) return kPtpQueueBadPayload;
  // Only the next 16 grid slots are accepted. Because slot times are multiples of the period,
  // these 16 slots fall on distinct ring indices; for example, 5.003 s with a 1 ms period lands on
  // 5003 % 16 = 11.
  if (slot_ns < s->next_slot_ns) return kPtpQueueOutsideWindow;
  const uint64_t ahead = slot_ns - s->next_slot_ns;
  if (ahead % s->period_ns != 0 || ahead / s->period_ns >= kPtpEgressSlots) {
    return kPtpQueueOutsideWindow;
  }
  PtpEgressSlot& slot = s->slots[(slot_ns / s->period_ns) % kPtpEgressSlots];
  // An entry that is already filled is never overwritten.
  if (slot.slot_ns != 0) return kPtpQueueOccupied;
  std::memcpy(slot.payload, payload, length);
  slot.slot_ns = slot_ns;
  return kPtpQueued;
}

int ptp_schedule_step(PtpEgressSchedule* s, PtpClock* c, uint64_t now, bool slot_has_packet,
                      PtpEgressStep* out) {
  PtpEgressStep report;
  if (out != nullptr) *out = report;
  if (s == nullptr || !s->started) return kPtpStepStopped;
  PtpQualification q;
  if (c == nullptr || ptp_clock_qualified(c, now, &q) != 1 || q.generation != s->generation ||
      too_early(now, c->stored.mono_before_ns)) {
    stop(s);
    return kPtpStepStopped;
  }
  uint64_t p = 0;
  if (monotonic_to_ptp(c, s->generation, now, now, &p) != 1) {
    stop(s);
    return kPtpStepStopped;
  }
  // 2. Past the slot by more than the lateness: skip every slot that is.
  if (p >= s->next_slot_ns && p - s->next_slot_ns > s->lateness_ns) {
    // k is the smallest count that brings the slot back within the lateness. For example, with
    // period 1 ms, lateness 250 µs and p 1.6 ms past the slot, k is 2. The skipped slots are never
    // sent.
    const uint64_t k = (p - s->next_slot_ns - s->lateness_ns - 1) / s->period_ns + 1;
    uint64_t advance = 0;
    uint64_t next = 0;
    if (!mul_ok(k, s->period_ns, &advance) || !add_ok(s->next_slot_ns, advance, &next)) {
      stop(s);
      return kPtpStepStopped;
    }
    report.slot_ns = s->next_slot_ns;
    report.missed = k;
    s->next_slot_ns = next;
    if (out != nullptr) *out = report;
    return kPtpStepMissed;
  }
  // 3-4. When is the slot due?
  uint64_t due = 0;
  if (ptp_to_monotonic(c, s->generation, now, s->next_slot_ns, &due) != 1) {
    // The slot lies past the validity end. If PTP has already reached it, the schedule stops.
    // Otherwise the step waits until the validity end, when a new snapshot may extend it.
    if (p >= s->next_slot_ns) {
      stop(s);
      return kPtpStepStopped;
    }
    report.deadline_ns = c->valid_until_ns;
    report.slot_ns = s->next_slot_ns;
    if (out != nullptr) *out = report;
    return kPtpStepWait;
  }
  report.deadline_ns = due;
  report.slot_ns = s->next_slot_ns;
  if (due > now) {
    if (out != nullptr) *out = report;
    return kPtpStepWait;
  }
  // 5. Due now.
  uint64_t next = 0;
  // Each due slot is used up whether it is sent or missed.
  if (!add_ok(s->next_slot_ns, s->period_ns, &next)) {
    stop(s);
    if (out != nullptr) *out = PtpEgressStep{};
    return kPtpStepStopped;
  }
  s->next_slot_ns = next;
  // Two sends never come closer than a period less the lateness, so a late
  // slot served just before an early one cannot bunch them on the wire.
  if (slot_has_packet &&
      (s->last_send_ns == 0 ||
       (now >= s->last_send_ns && now - s->last_send_ns >= s->period_ns - s->lateness_ns))) {
    s->last_send_ns = now;
    if (out != nullptr) *out = report;
    return kPtpStepSend;
  }
  // A due slot that has no packet, or comes too soon after the last send, counts as one missed
  // slot.
  report.missed = 1;
  if (out != nullptr) *out = report;
  return kPtpStepMissed;
}

int ptp_schedule_service(PtpEgressSchedule* s, PtpClock* c, uint64_t now,
                         const PtpCrossReading* reading, PtpSendOperation send,
                         void* send_context, PtpEgressStep* out) {
  clear_report(out);
  if (s == nullptr) return kPtpStepStopped;
  PtpQualification q;
  if (c == nullptr || ptp_clock_qualified(c, now, &q) != 1 || q.generation != s->generation ||
      !s->started) {
    ptp_egress_reset(s);
    return kPtpStepStopped;
  }
  PtpEgressSlot& slot = s->slots[(s->next_slot_ns / s->period_ns) % kPtpEgressSlots];
  // A ring entry holding another slot time at the same index does not count as this slot's packet.
  const bool has_packet = slot.slot_ns != 0 && slot.slot_ns == s->next_slot_ns;
  PtpEgressStep step;
  const int rc = ptp_schedule_step(s, c, now, has_packet, &step);
  if (rc == kPtpStepStopped) {
    ptp_egress_reset(s);
    return kPtpStepStopped;
  }
  if (rc == kPtpStepMissed) {
    // Slot and sequence move together, so a receiver sees the missed slots
    // as a sequence gap with the matching timestamp step.
    s->sequence = static_cast<uint16_t>(s->sequence + step.missed);
    // Frees the skipped slots' payloads and any entry left behind the new next slot.
    for (PtpEgressSlot& e : s->slots) {
      if (e.slot_ns != 0 && e.slot_ns < s->next_slot_ns) e.slot_ns = 0;
    }
    if (out != nullptr) *out = step;
    return kPtpStepMissed;
  }
  if (rc == kPtpStepSend) {
    // A due packet without a confirming cross-reading clears the clock itself. Sending then needs
    // a requalification, which brings a new generation and a fresh ptp_schedule_start.
    if (reading == nullptr || send == nullptr ||
        ptp_verify_cross_reading(c, s->generation, now, reading) != 1) {
      ptp_clock_clear(c);
      ptp_egress_reset(s);
      return kPtpStepStopped;
    }
    uint8_t packet[kMaxDatagramBytes];
    const uint32_t bytes = s->stream.payload_bytes;
    // The marker stays set until a send succeeds. The RTP timestamp comes from the slot time, not
    // from when the packet is sent.
    write_rtp_header(packet, !s->marker_sent, static_cast<uint8_t>(s->stream.payload_type),
                     s->sequence, ptp_time_to_rtp(step.slot_ns, s->stream.rate), s->stream.ssrc);
    // The sequence advances and the slot is freed even when the send fails.
    s->sequence = static_cast<uint16_t>(s->sequence + 1);
    std::memcpy(packet + kRtpHeaderBytes, slot.payload, bytes);
    slot.slot_ns = 0;
    if (send(send_context, packet, kRtpHeaderBytes + bytes) != 0) s->marker_sent = true;
    if (out != nullptr) *out = step;
    return kPtpStepSend;
  }
  if (out != nullptr) *out = step;
  return kPtpStepWait;
}

}  // namespace quillon
