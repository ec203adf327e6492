// PTP egress preview, clock model and egress schedule: takes clock snapshots
// (a PTP reading between two monotonic readings), qualifies the clock only
// when two consecutive snapshots agree within their uncertainty, maps between
// PTP and monotonic time while qualified, and holds up to 16 payloads on a
// grid of PTP slots, sending each when its slot is due and a fresh
// cross-reading confirms the model.
// Not here: where snapshots come from, the observer thread (ptp_observer.h).
// Every operation takes `now` (monotonic ns) from its caller and never reads
// a clock itself; media thread only, nothing allocates.
//
// Time arithmetic never wraps: every sum of times is checked against the
// unsigned range, and a difference is taken only in the direction in which
// it is known not to be negative. A clock that looks wrong is refused, never
// "corrected".
#pragma once

#include <cstddef>
#include <cstdint>

#include "net.h"

namespace quillon {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
// Longest read window of a snapshot or cross-reading.
constexpr uint64_t kPtpMaxReadWindowNs = 1'000'000;
// Added to every snapshot's uncertainty for what the reading cannot see.
constexpr uint64_t kPtpBaseUncertaintyNs = 750'000;
constexpr uint64_t kPtpMaxOffsetBoundNs = 10'000'000;
// How long a qualified clock holds without a new good snapshot.
constexpr uint64_t kPtpValidityNs = 1'500'000'000;
// Oldest snapshot evidence (`last_update_ns`, `mono_before_ns`) taken.
constexpr uint64_t kPtpMaxEvidenceAgeNs = 500'000'000;
// How far before the stored snapshot a monotonic time may lie and still map.
constexpr uint64_t kPtpMaxLookBackNs = 500'000'000;
// Largest gap between the midpoints of two consecutive snapshots.
constexpr uint64_t kPtpMaxSnapshotGapNs = 1'499'999'999;
// Oldest cross-reading taken when a packet is due.
constexpr uint64_t kPtpMaxCrossReadingAgeNs = 1'000'000;
constexpr uint32_t kPtpEgressSlots = 16;

// One observation of the PTP clock (host byte order). Laid out so that the
// observer record (status, 4 zero bytes, snapshot) is 120 bytes.
struct PtpClockSnapshot {
  uint64_t mono_before_ns = 0;       // monotonic, just before the read; not 0
  uint64_t mono_after_ns = 0;        // monotonic, just after; window <= 1 ms
  uint64_t ptp_ns = 0;               // PTP time read within the window
  uint64_t utc_ns = 0;               // UTC time read within the window
  uint64_t read_uncertainty_ns = 0;  // of this reading
  int32_t utc_offset_s = 0;          // PTP - UTC, whole seconds, >= 1
  uint8_t grandmaster[8] = {};
  uint8_t domain = 0;
  uint8_t port_identity[8] = {};     // not all zero
  uint16_t port_number = 0;          // not 0
  uint32_t interface_index = 0;
  uint64_t source_epoch = 0;         // not 0; constant between consecutive snapshots
  uint64_t last_update_ns = 0;       // monotonic; not 0, not after mono_after_ns
  uint64_t offset_bound_ns = 0;      // <= 10 ms
  uint32_t utc_offset_check_s = 0;   // = utc_offset_s, 1..32767
  bool evidence[6] = {};             // all must be set
  bool evidence_veto = false;        // must be clear
};
static_assert(sizeof(PtpClockSnapshot) == 112, "the observer record is 8 + 112 bytes");

// A reading taken when a packet is due: the first six snapshot fields.
struct PtpCrossReading {
  uint64_t mono_before_ns = 0;
  uint64_t mono_after_ns = 0;
  uint64_t ptp_ns = 0;
  uint64_t utc_ns = 0;
  uint64_t read_uncertainty_ns = 0;
  int32_t utc_offset_s = 0;
};

// What the clock is configured to follow.
struct PtpClockParams {
  uint8_t grandmaster[8] = {};
  uint8_t domain = 0;
  uint32_t interface_index = 0;
  uint64_t uncertainty_limit_ns = 0;  // 1..10,000,000
};

struct PtpClock {
  uint8_t grandmaster[8] = {};
  uint8_t domain = 0;
  uint32_t interface_index = 0;
  uint64_t uncertainty_limit_ns = 0;
  PtpClockSnapshot stored;             // the last accepted snapshot
  uint64_t generation = 0;             // how often the clock became qualified
  uint64_t valid_until_ns = 0;         // monotonic; 0 = none
  uint64_t stored_uncertainty_ns = 0;  // U of `stored`
  uint64_t last_accepted_ns = 0;       // mono_before_ns of the last accepted snapshot
  bool has_snapshot = false;
  bool qualified = false;
  bool configured = false;
};

struct PtpQualification {
  uint64_t generation = 0;
  uint64_t valid_until_ns = 0;  // monotonic
  uint64_t uncertainty_ns = 0;
};

// The stream given when a schedule starts.
struct PtpEgressStream {
  uint32_t rate = 0;            // Hz
  uint32_t frames = 0;          // per packet
  uint32_t payload_type = 0;    // 96..127
  uint32_t payload_bytes = 0;   // 1..1460
  uint32_t ssrc = 0;            // not 0
  uint16_t sequence = 0;        // first RTP sequence number
  uint64_t lateness_ns = 0;     // how late a slot may still be served
  uint64_t not_before_ns = 0;   // PTP; 0 = none
};

struct PtpEgressSlot {
  uint64_t slot_ns = 0;  // PTP time of the slot; 0 = empty
  uint8_t payload[kMaxPayloadBytes];
};

struct PtpEgressSchedule {
  uint64_t generation = 0;    // of the clock when the schedule started
  uint64_t next_slot_ns = 0;  // PTP
  uint64_t period_ns = 0;
  uint64_t lateness_ns = 0;
  uint64_t last_send_ns = 0;  // monotonic; 0 = none yet
  bool started = false;
  PtpEgressStream stream;
  PtpEgressSlot slots[kPtpEgressSlots];
  uint16_t sequence = 0;      // next RTP sequence number
  bool marker_sent = false;   // a send succeeded since the last reset
};

// What one scheduling step reports.
struct PtpEgressStep {
  uint64_t deadline_ns = 0;  // monotonic time of the next slot; 0 = none
  uint64_t slot_ns = 0;      // PTP time of the slot concerned
  uint64_t missed = 0;       // slots passed without a send
};

// Step and service results.
constexpr int kPtpStepStopped = -1;
constexpr int kPtpStepWait = 0;
constexpr int kPtpStepSend = 1;
constexpr int kPtpStepMissed = 2;

// Queue results.
constexpr int kPtpQueued = 0;
constexpr int kPtpQueueNotRunning = -1;
constexpr int kPtpQueueBadPayload = -2;
constexpr int kPtpQueueOutsideWindow = -3;
constexpr int kPtpQueueOccupied = -4;

// Takes the context, the packet and its length; non-zero when it went out.
using PtpSendOperation = int (*)(void* context, const uint8_t* packet, size_t length);

// --- pure helpers ---

// 1 and `out` = the midpoint of [before, after] when after >= before, else 0.
int ptp_window_midpoint(uint64_t before, uint64_t after, uint64_t* out);
// The read window of a reading is consistent with its UTC offset: 1 when
// after >= before, utc_ns is not 0, utc_offset_s >= 1 and
// ptp - utc - offset x 10^9 lies in [0, after - before].
int ptp_reading_consistent(uint64_t before, uint64_t after, uint64_t ptp_ns, uint64_t utc_ns,
                           int32_t utc_offset_s);
// (s x rate + n x rate / 10^9) mod 2^32 with s, n the seconds and the
// nanoseconds of `ptp_ns`: the RTP timestamp of a PTP time.
uint32_t ptp_time_to_rtp(uint64_t ptp_ns, uint32_t rate);

// --- clock model ---

// 1, or 0 when the grandmaster is all zero, the index is 0 or the limit is
// outside 1..10,000,000.
int ptp_clock_init(PtpClock* clock, const PtpClockParams& params);
// 1 qualified, 0 accepted but not (yet) qualified, -1 refused or
// qualification lost.
int ptp_clock_apply(PtpClock* clock, const PtpClockSnapshot* snapshot, uint64_t now);
// 1 and `out` (may be null) while qualified and unexpired, else 0.
int ptp_clock_qualified(PtpClock* clock, uint64_t now, PtpQualification* out);
// Drops the stored snapshot and the qualification. The generation and the
// last accepted time stay: a requalification gets a new generation, and an
// older snapshot is never taken again.
void ptp_clock_clear(PtpClock* clock);
// Maps with the qualified clock of `generation`: 1 and `out`, or 0.
int monotonic_to_ptp(PtpClock* clock, uint64_t generation, uint64_t now, uint64_t mono_ns,
                     uint64_t* out);
int ptp_to_monotonic(PtpClock* clock, uint64_t generation, uint64_t now, uint64_t ptp_ns,
                     uint64_t* out);
// 1 when the reading confirms the model; else 0, and a failed check of the
// reading drops the qualification.
int ptp_verify_cross_reading(PtpClock* clock, uint64_t generation, uint64_t now,
                             const PtpCrossReading* reading);

// --- egress schedule ---

// Empties the schedule and stops it; the stream and the next sequence
// number stay.
void ptp_egress_reset(PtpEgressSchedule* schedule);
// 1 started on the first whole period after PTP-now, or 0 (and reset).
int ptp_schedule_start(PtpEgressSchedule* schedule, PtpClock* clock, uint64_t now,
                       const PtpEgressStream& stream);
// kPtpQueued or a negative queue result.
int ptp_schedule_queue(PtpEgressSchedule* schedule, PtpClock* clock, uint64_t now,
                       uint64_t slot_ns, const uint8_t* payload, size_t length);
// One step at `now`; `slot_has_packet` says whether the next slot is filled.
int ptp_schedule_step(PtpEgressSchedule* schedule, PtpClock* clock, uint64_t now,
                      bool slot_has_packet, PtpEgressStep* out);
// The step with the slot's packet: builds and sends it when due (with a
// confirmed cross-reading), counts missed slots into the sequence.
int ptp_schedule_service(PtpEgressSchedule* schedule, PtpClock* clock, uint64_t now,
                         const PtpCrossReading* reading, PtpSendOperation send,
                         void* send_context, PtpEgressStep* out);

}  // namespace quillon
