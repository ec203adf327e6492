// Cost of the PTP egress schedule per packet: queueing one payload and the
// service step that sends it (cross-reading check, header, send operation),
// on a clock kept qualified by a scripted snapshot every 80 ms of scripted
// time, as the observer would deliver. Times are explicit: no clock is read,
// so only the schedule's own work is measured. One iteration is one packet
// (1 ms of scripted time). A second case measures a service step that only
// finds the slot not yet due, the most common call while the loop waits.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ptp/ptp_script.h"
#include "ptp_clock.h"

namespace {

using namespace quillon;
using namespace quillon::ptptest;

constexpr uint64_t kMs = 1'000'000;

int count_send(void* context, const uint8_t*, size_t length) {
  *static_cast<uint64_t*>(context) += length;
  return 1;
}

struct Run {
  PtpClock clock;
  std::unique_ptr<PtpEgressSchedule> schedule = std::make_unique<PtpEgressSchedule>();
  uint64_t now = 50'000'000'000;
  uint64_t last_snapshot = 0;
  std::vector<uint8_t> payload = std::vector<uint8_t>(288, 0x5A);

  bool begin() {
    if (!qualify(clock, now)) return false;
    last_snapshot = now;
    if (ptp_schedule_start(schedule.get(), &clock, now + kMs, bridge_stream()) != 1) return false;
    now = schedule->next_slot_ns - kPtpOffsetNs;  // the first slot's monotonic time
    return true;
  }
  void refresh() {
    if (now - last_snapshot < 80 * kMs) return;
    const PtpClockSnapshot s = snapshot_at(now - 20'000);
    ptp_clock_apply(&clock, &s, now);
    last_snapshot = now;
  }
};

void BM_QueueAndService(benchmark::State& state) {
  Run r;
  if (!r.begin()) {
    state.SkipWithError("clock did not qualify");
    return;
  }
  uint64_t bytes = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    r.refresh();
    // Queued 3 ms ahead, as the bridge does; the slot due now was queued
    // three iterations ago.
    const int q = ptp_schedule_queue(r.schedule.get(), &r.clock, r.now,
                                     r.schedule->next_slot_ns + 3 * kMs, r.payload.data(),
                                     r.payload.size());
    const PtpCrossReading reading = reading_at(r.now + 2'000);
    PtpEgressStep step;
    const int rc = ptp_schedule_service(r.schedule.get(), &r.clock, r.now + 2'000, &reading,
                                        count_send, &bytes, &step);
    sent += rc == kPtpStepSend ? 1 : 0;
    benchmark::DoNotOptimize(q);
    r.now += kMs;
  }
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["ns_per_packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (sent + 3 < static_cast<uint64_t>(state.iterations())) state.SkipWithError("packets were not sent");
}
BENCHMARK(BM_QueueAndService);

void BM_ServiceWaiting(benchmark::State& state) {
  Run r;
  if (!r.begin()) {
    state.SkipWithError("clock did not qualify");
    return;
  }
  const uint64_t early = r.now - 200'000;  // 0.2 ms before the first slot
  uint64_t bytes = 0;
  for (auto _ : state) {
    PtpEgressStep step;
    benchmark::DoNotOptimize(
        ptp_schedule_service(r.schedule.get(), &r.clock, early, nullptr, count_send, &bytes, &step));
  }
  state.counters["ns_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ServiceWaiting);

}  // namespace
