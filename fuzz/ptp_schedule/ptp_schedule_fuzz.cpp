// A byte-driven run of the clock model and the egress schedule on a scripted
// clock (PTP = monotonic + offset, perturbed by the input): snapshots, time
// steps, starts, queueing, servicing with cross-readings, resets and clears
// in any order. Invariants: no packet is sent before its slot under the
// model; within one schedule run the timestamp moves 48 per sequence step
// and the sequence moves one per slot; the marker is set exactly until a
// send has succeeded since the schedule started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ptp_clock.h"

namespace {

using namespace quillon;

constexpr uint8_t kGm[8] = {0, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56};
constexpr uint8_t kPort[8] = {0, 0x1B, 0x21, 0xFF, 0xFE, 0xAB, 0xCD, 0xEF};
constexpr uint64_t kOffset = 1'600'000'000'000'000'000;

PtpClockSnapshot snapshot(uint64_t before, uint64_t window, int64_t error) {
  PtpClockSnapshot s;
  s.mono_before_ns = before;
  s.mono_after_ns = before + window;
  s.ptp_ns = before + window / 2 + kOffset + static_cast<uint64_t>(error);
  s.utc_ns = s.ptp_ns - 37'000'000'000;
  s.read_uncertainty_ns = 10'000;
  s.utc_offset_s = 37;
  std::memcpy(s.grandmaster, kGm, 8);
  std::memcpy(s.port_identity, kPort, 8);
  s.port_number = 1;
  s.interface_index = 3;
  s.source_epoch = 7;
  s.last_update_ns = s.mono_after_ns;
  s.offset_bound_ns = 100'000;
  s.utc_offset_check_s = 37;
  for (bool& e : s.evidence) e = true;
  return s;
}

struct Sink {
  bool accept = true;
  size_t count = 0;
  uint8_t last[1472];
  static int send(void* c, const uint8_t* p, size_t n) {
    auto* s = static_cast<Sink*>(c);
    if (n < 13 || n > sizeof s->last) abort();
    std::memcpy(s->last, p, n);
    s->count += 1;
    return s->accept ? 1 : 0;
  }
};

uint32_t be32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PtpClock clock;
  PtpClockParams params;
  std::memcpy(params.grandmaster, kGm, 8);
  params.interface_index = 3;
  params.uncertainty_limit_ns = 1'000'000;
  if (ptp_clock_init(&clock, params) != 1) abort();
  auto schedule = std::make_unique<PtpEgressSchedule>();
  Sink sink;
  uint64_t now = 50'000'000'000;
  uint8_t payload[288];
  // The run of the current schedule: its last send, and whether a send has
  // succeeded since it started.
  bool have_last = false;
  uint64_t last_slot = 0;
  uint16_t last_seq = 0;
  uint32_t last_ts = 0;
  bool sent_ok = false;

  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i] % 8;
    const uint8_t arg = data[i + 1];
    switch (op) {
      case 0:  // time passes: 1 us to about 5 ms
        now += 1'000 + uint64_t{arg} * 20'000;
        break;
      case 1: {  // a snapshot read ending now, PTP off by up to +-1.27 ms
        const uint64_t window = static_cast<uint64_t>(arg & 0x0F) * 1'000;
        const int64_t error = static_cast<int64_t>(static_cast<int8_t>(arg)) * 10'000;
        const PtpClockSnapshot s = snapshot(now - window, window, error);
        ptp_clock_apply(&clock, &s, now);
        break;
      }
      case 2: {  // start
        PtpEgressStream st;
        st.rate = 48000;
        st.frames = 48;
        st.payload_type = 97;
        st.payload_bytes = sizeof payload;
        st.ssrc = 0x1234u + arg;
        st.sequence = static_cast<uint16_t>(arg * 257);
        st.lateness_ns = 250'000;
        if (ptp_schedule_start(schedule.get(), &clock, now, st) == 1) {
          have_last = false;
          sent_ok = false;
        }
        break;
      }
      case 3: {  // queue on or off the grid, up to 20 slots ahead
        std::memset(payload, arg, sizeof payload);
        const uint64_t slot = schedule->next_slot_ns + static_cast<uint64_t>(arg % 20) * 1'000'000 +
                              ((arg & 0x80) != 0 ? 1 : 0);
        ptp_schedule_queue(schedule.get(), &clock, now, slot, payload, sizeof payload);
        break;
      }
      case 4:
      case 5: {  // service, with a reading off by up to +-127 us (or none)
        PtpCrossReading r;
        r.mono_after_ns = now - 500;
        r.mono_before_ns = r.mono_after_ns - 5'000;
        r.ptp_ns = r.mono_before_ns + 2'500 + kOffset +
                   static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(arg)) * 1'000);
        r.utc_ns = r.ptp_ns - 37'000'000'000;
        r.read_uncertainty_ns = 10'000;
        r.utc_offset_s = 37;
        const bool started = schedule->started;
        const bool marker_due = !schedule->marker_sent;
        const size_t before = sink.count;
        PtpEgressStep step;
        const int rc = ptp_schedule_service(schedule.get(), &clock, now, op == 4 ? &r : nullptr,
                                            Sink::send, &sink, &step);
        if (rc == kPtpStepSend) {
          if (!started || sink.count != before + 1) abort();
          // Not before its slot: the (confirmed) model puts now at or after it.
          uint64_t ptp_now = 0;
          if (monotonic_to_ptp(&clock, schedule->generation, now, now, &ptp_now) != 1) abort();
          if (ptp_now < step.slot_ns) abort();
          const uint8_t* p = sink.last;
          const bool marker = (p[1] & 0x80) != 0;
          if (marker != marker_due || marker != !sent_ok) abort();
          const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
          const uint32_t ts = be32(p + 4);
          if (ts != ptp_time_to_rtp(step.slot_ns, 48000)) abort();
          if (have_last) {
            if (step.slot_ns <= last_slot || (step.slot_ns - last_slot) % 1'000'000 != 0) abort();
            const uint64_t slots = (step.slot_ns - last_slot) / 1'000'000;
            if (static_cast<uint16_t>(seq - last_seq) != static_cast<uint16_t>(slots)) abort();
            if (ts - last_ts != static_cast<uint32_t>(48 * slots)) abort();
          }
          have_last = true;
          last_slot = step.slot_ns;
          last_seq = seq;
          last_ts = ts;
          sent_ok = sent_ok || sink.accept;
        } else if (sink.count != before) {
          abort();  // only a send step sends
        }
        if (rc == kPtpStepStopped && schedule->started) abort();
        break;
      }
      case 6:
        if ((arg & 1) != 0) {
          ptp_clock_clear(&clock);
        } else {
          ptp_egress_reset(schedule.get());
        }
        break;
      case 7:
        sink.accept = (arg & 1) == 0;
        break;
    }
    if (!schedule->started) {
      // A reset or stop ends the run; a restart begins a new one.
      have_last = have_last && schedule->started;
    }
  }
  return 0;
}
