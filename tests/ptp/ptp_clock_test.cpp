// Clock model and egress schedule with explicit times: no thread, no clock
// read, every instant chosen by the test.
#include "ptp_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ptp/ptp_script.h"

namespace quillon {
namespace {

using namespace ptptest;

constexpr uint64_t kT0 = 50'000'000'000;  // monotonic: 50 s after boot
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kU64Max = ~uint64_t{0};

class ClockModel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ptp_clock_init(&clock_, clock_params()), 1); }
  int apply(const PtpClockSnapshot& s) { return ptp_clock_apply(&clock_, &s, s.mono_after_ns); }
  int apply(const PtpClockSnapshot& s, uint64_t now) { return ptp_clock_apply(&clock_, &s, now); }
  bool qualified(uint64_t now) { return ptp_clock_qualified(&clock_, now, nullptr) == 1; }

  PtpClock clock_;
};

TEST(ClockInit, RefusesZeroGrandmasterZeroIndexAndLimitsOutsideRange) {
  struct Row {
    const char* name;
    std::function<void(PtpClockParams&)> change;
    int expected;
  };
  const std::vector<Row> rows = {
      {"as scripted", [](PtpClockParams&) {}, 1},
      {"all-zero grandmaster", [](PtpClockParams& p) { std::memset(p.grandmaster, 0, 8); }, 0},
      {"index 0", [](PtpClockParams& p) { p.interface_index = 0; }, 0},
      {"limit 0", [](PtpClockParams& p) { p.uncertainty_limit_ns = 0; }, 0},
      {"limit 1", [](PtpClockParams& p) { p.uncertainty_limit_ns = 1; }, 1},
      {"limit 10 ms", [](PtpClockParams& p) { p.uncertainty_limit_ns = 10'000'000; }, 1},
      {"limit above 10 ms", [](PtpClockParams& p) { p.uncertainty_limit_ns = 10'000'001; }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtpClockParams p = clock_params();
    row.change(p);
    PtpClock clock;
    EXPECT_EQ(ptp_clock_init(&clock, p), row.expected);
    EXPECT_EQ(clock.configured, row.expected == 1);
  }
  PtpClock unconfigured;
  const PtpClockSnapshot s = snapshot_at(kT0);
  EXPECT_EQ(ptp_clock_apply(&unconfigured, &s, s.mono_after_ns), -1);
}

// Each evidence rule on its own: the second snapshot of an otherwise good
// pair breaks one rule; it is refused (-1), the stored snapshot is dropped,
// and a qualified clock loses its qualification.
TEST_F(ClockModel, EachSnapshotRuleRefusesAndDrops) {
  struct Row {
    const char* name;
    std::function<void(PtpClockSnapshot&, uint64_t& now)> change;
  };
  const auto ptp_shift = [](PtpClockSnapshot& s, uint64_t ns) {
    s.ptp_ns += ns;
    s.utc_ns += ns;
  };
  const std::vector<Row> rows = {
      {"mono_before 0", [](PtpClockSnapshot& s, uint64_t&) { s.mono_before_ns = 0; }},
      {"window 1,000,001 ns",
       [](PtpClockSnapshot& s, uint64_t& now) {
         s.mono_after_ns = s.mono_before_ns + 1'000'001;
         s.last_update_ns = s.mono_after_ns;
         now = s.mono_after_ns;
       }},
      {"after before before", [](PtpClockSnapshot& s, uint64_t&) { s.mono_after_ns = s.mono_before_ns - 1; }},
      {"utc offset 0",
       [](PtpClockSnapshot& s, uint64_t&) { s.utc_offset_s = 0; s.utc_offset_check_s = 0; }},
      {"utc offset negative",
       [](PtpClockSnapshot& s, uint64_t&) { s.utc_offset_s = -1; s.utc_offset_check_s = ~0u; }},
      {"utc beyond the window", [](PtpClockSnapshot& s, uint64_t&) { s.utc_ns -= kWindowNs + 1; }},
      {"utc ahead of ptp - offset", [](PtpClockSnapshot& s, uint64_t&) { s.utc_ns += 1; }},
      {"utc 0", [](PtpClockSnapshot& s, uint64_t&) { s.utc_ns = 0; }},
      {"read after now", [](PtpClockSnapshot& s, uint64_t& now) { now = s.mono_after_ns - 1; }},
      {"last_update 0", [](PtpClockSnapshot& s, uint64_t&) { s.last_update_ns = 0; }},
      {"last_update after the read", [](PtpClockSnapshot& s, uint64_t&) { s.last_update_ns += 1; }},
      {"last_update 500 ms + 1 old",
       [](PtpClockSnapshot& s, uint64_t& now) { s.last_update_ns = now - 500'000'001; }},
      {"read 500 ms + 1 old",
       [](PtpClockSnapshot& s, uint64_t& now) { now = s.mono_before_ns + 500'000'001; }},
      {"evidence flag 0", [](PtpClockSnapshot& s, uint64_t&) { s.evidence[0] = false; }},
      {"evidence flag 5", [](PtpClockSnapshot& s, uint64_t&) { s.evidence[5] = false; }},
      {"evidence veto", [](PtpClockSnapshot& s, uint64_t&) { s.evidence_veto = true; }},
      {"utc offset check differs", [](PtpClockSnapshot& s, uint64_t&) { s.utc_offset_check_s = 36; }},
      {"other domain", [](PtpClockSnapshot& s, uint64_t&) { s.domain = 1; }},
      {"other interface", [](PtpClockSnapshot& s, uint64_t&) { s.interface_index = 4; }},
      {"source epoch 0", [](PtpClockSnapshot& s, uint64_t&) { s.source_epoch = 0; }},
      {"port number 0", [](PtpClockSnapshot& s, uint64_t&) { s.port_number = 0; }},
      {"port identity zero", [](PtpClockSnapshot& s, uint64_t&) { std::memset(s.port_identity, 0, 8); }},
      {"other grandmaster", [](PtpClockSnapshot& s, uint64_t&) { s.grandmaster[7] ^= 1; }},
      {"U 1,000,001 ns",
       [](PtpClockSnapshot& s, uint64_t&) {
         s.mono_after_ns = s.mono_before_ns;  // window 0
         s.last_update_ns = s.mono_after_ns;
         s.read_uncertainty_ns = 0;
         s.offset_bound_ns = 250'001;
       }},
      {"U overflows", [](PtpClockSnapshot& s, uint64_t&) { s.read_uncertainty_ns = kU64Max - 10; }},
      {"offset bound above 10 ms", [](PtpClockSnapshot& s, uint64_t&) { s.offset_bound_ns = 10'000'001; }},
      {"ptp moved 5 ms (still consistent with utc)",
       [ptp_shift](PtpClockSnapshot& s, uint64_t&) { ptp_shift(s, 5 * kMs); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ptp_clock_init(&clock_, clock_params()), 1);
    ASSERT_EQ(apply(snapshot_at(kT0)), 0);
    ASSERT_EQ(apply(snapshot_at(kT0 + 80 * kMs)), 1);
    PtpClockSnapshot bad = snapshot_at(kT0 + 160 * kMs);
    uint64_t now = bad.mono_after_ns;
    row.change(bad, now);
    EXPECT_EQ(apply(bad, now), -1);
    EXPECT_FALSE(clock_.qualified);
    EXPECT_EQ(clock_.valid_until_ns, 0u);
    EXPECT_FALSE(qualified(now));
  }
  // The refusals that drop the stored snapshot (all but the continuity break,
  // which stores the new one): a fresh clock given the bad one has nothing.
  ASSERT_EQ(ptp_clock_init(&clock_, clock_params()), 1);
  PtpClockSnapshot bad = snapshot_at(kT0);
  bad.port_number = 0;
  EXPECT_EQ(apply(bad), -1);
  EXPECT_FALSE(clock_.has_snapshot);
  EXPECT_EQ(ptp_clock_apply(&clock_, nullptr, kT0), -1);
}

// A snapshot must leave room for its validity end below 2^64.
TEST_F(ClockModel, RefusesASnapshotTooCloseToTheEndOfTime) {
  const uint64_t late = kU64Max - 1'500'000'000;
  PtpClockSnapshot s = snapshot_at(late - 1, 0);
  s.ptp_ns = 40'000'000'000;
  s.utc_ns = 3'000'000'000;
  EXPECT_EQ(apply(s, s.mono_after_ns), 0);
  ASSERT_EQ(ptp_clock_init(&clock_, clock_params()), 1);
  s = snapshot_at(late, 0);
  s.ptp_ns = 40'000'000'000;
  s.utc_ns = 3'000'000'000;
  EXPECT_EQ(apply(s, s.mono_after_ns), -1);
}

// Two snapshots 80 ms apart qualify (generation 1); the clock holds until
// 1.5 s after the last good read; a break loses it (-1); the next consistent
// pair qualifies again as generation 2.
TEST_F(ClockModel, QualifiesOnAConsistentPairAndCountsGenerations) {
  EXPECT_EQ(apply(snapshot_at(kT0)), 0);
  EXPECT_FALSE(qualified(kT0 + kMs));
  EXPECT_EQ(clock_.generation, 0u);
  const PtpClockSnapshot second = snapshot_at(kT0 + 80 * kMs);
  EXPECT_EQ(apply(second), 1);
  PtpQualification q;
  ASSERT_EQ(ptp_clock_qualified(&clock_, second.mono_after_ns, &q), 1);
  EXPECT_EQ(q.generation, 1u);
  EXPECT_EQ(q.valid_until_ns, second.mono_before_ns + 1'500'000'000);
  EXPECT_EQ(q.uncertainty_ns, kSnapshotUncertaintyNs);

  // Further good snapshots extend the validity and keep the generation.
  const PtpClockSnapshot third = snapshot_at(kT0 + 160 * kMs);
  EXPECT_EQ(apply(third), 1);
  EXPECT_EQ(clock_.generation, 1u);
  EXPECT_TRUE(qualified(third.mono_before_ns + 1'499'999'999));

  // A PTP step of 2 ms within an otherwise good snapshot breaks continuity.
  const PtpClockSnapshot jumped = snapshot_at(kT0 + 240 * kMs, kPtpOffsetNs + 2 * kMs);
  EXPECT_EQ(apply(jumped), -1);
  EXPECT_FALSE(qualified(jumped.mono_after_ns));
  EXPECT_TRUE(clock_.has_snapshot);  // the new reference
  // The next one consistent with it qualifies anew: generation 2.
  EXPECT_EQ(apply(snapshot_at(kT0 + 320 * kMs, kPtpOffsetNs + 2 * kMs)), 1);
  EXPECT_EQ(clock_.generation, 2u);
}

TEST_F(ClockModel, ExpiresOnePointFiveSecondsAfterTheLastGoodRead) {
  ASSERT_TRUE(qualify(clock_, kT0));
  EXPECT_TRUE(qualified(kT0 + 1'499'999'999));
  EXPECT_FALSE(qualified(kT0 + 1'500'000'000));
  EXPECT_FALSE(clock_.has_snapshot);  // expiry drops the stored snapshot
  // Before the stored read counts as outside the validity too.
  ASSERT_TRUE(qualify(clock_, kT0));
  EXPECT_FALSE(qualified(kT0 + kWindowNs - 1));
}

// The continuity rules between the stored snapshot and the next, one row each.
TEST_F(ClockModel, ContinuityBreaksOnEachRule) {
  struct Row {
    const char* name;
    std::function<PtpClockSnapshot()> next;
  };
  const std::vector<Row> rows = {
      {"midpoint not later",
       [] {
         // Starts 1 ns after the stored read but with a window of 0: its
         // midpoint lies before the stored midpoint.
         PtpClockSnapshot s = snapshot_at(kT0 + 80 * kMs + 1);
         s.mono_after_ns = s.mono_before_ns;
         s.last_update_ns = s.mono_after_ns;
         return s;
       }},
      {"source epoch changed", [] { PtpClockSnapshot s = snapshot_at(kT0 + 160 * kMs); s.source_epoch += 1; return s; }},
      {"port number changed", [] { PtpClockSnapshot s = snapshot_at(kT0 + 160 * kMs); s.port_number = 2; return s; }},
      {"port identity changed", [] { PtpClockSnapshot s = snapshot_at(kT0 + 160 * kMs); s.port_identity[0] = 9; return s; }},
      {"utc offset changed",
       [] {
         PtpClockSnapshot s = snapshot_at(kT0 + 160 * kMs);
         s.utc_offset_s = 38;
         s.utc_offset_check_s = 38;
         s.utc_ns -= 1'000'000'000;
         return s;
       }},
      {"ptp went back",
       [] { return snapshot_at(kT0 + 160 * kMs, kPtpOffsetNs - 200 * kMs); }},
      {"advance off by the tolerance + 1",
       [] { return snapshot_at(kT0 + 160 * kMs, kPtpOffsetNs + 2 * kSnapshotUncertaintyNs + 1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ptp_clock_init(&clock_, clock_params()), 1);
    ASSERT_EQ(apply(snapshot_at(kT0)), 0);
    ASSERT_EQ(apply(snapshot_at(kT0 + 80 * kMs)), 1);
    const PtpClockSnapshot next = row.next();
    // Judged no earlier than the end of the stored read, which is where the
    // stored snapshot starts to count.
    EXPECT_EQ(apply(next, std::max(next.mono_after_ns, kT0 + 80 * kMs + kWindowNs)), -1);
    EXPECT_FALSE(clock_.qualified);
  }
  // Midpoints 1.5 s apart: only an unqualified clock still holds a snapshot
  // that old; the pair does not qualify it. 1 ns less does.
  for (const uint64_t gap : {uint64_t{1'500'000'000}, uint64_t{1'499'999'999}}) {
    SCOPED_TRACE(gap);
    ASSERT_EQ(ptp_clock_init(&clock_, clock_params()), 1);
    ASSERT_EQ(apply(snapshot_at(kT0)), 0);
    EXPECT_EQ(apply(snapshot_at(kT0 + gap)), gap == 1'499'999'999 ? 1 : 0);
  }
  // At exactly the tolerance it holds.
  ASSERT_EQ(ptp_clock_init(&clock_, clock_params()), 1);
  ASSERT_EQ(apply(snapshot_at(kT0)), 0);
  EXPECT_EQ(apply(snapshot_at(kT0 + 80 * kMs, kPtpOffsetNs + 2 * kSnapshotUncertaintyNs)), 1);
}

// Clearing drops the snapshot and the qualification but keeps the generation
// and the last accepted time: an older snapshot is never taken again, and the
// next qualification is a new generation.
TEST_F(ClockModel, ClearKeepsGenerationAndLastAccepted) {
  ASSERT_TRUE(qualify(clock_, kT0));
  ptp_clock_clear(&clock_);
  EXPECT_FALSE(clock_.has_snapshot);
  EXPECT_FALSE(qualified(kT0 + kMs));
  EXPECT_EQ(clock_.generation, 1u);
  EXPECT_EQ(clock_.last_accepted_ns, kT0);
  EXPECT_EQ(apply(snapshot_at(kT0), kT0 + kMs), -1);  // the same read again
  EXPECT_EQ(apply(snapshot_at(kT0 + 40 * kMs)), 0);
  EXPECT_EQ(apply(snapshot_at(kT0 + 120 * kMs)), 1);
  EXPECT_EQ(clock_.generation, 2u);
}

// Round trips on both sides of the midpoint, and every refusal.
TEST_F(ClockModel, MapsBothWaysAndRefusesOutsideTheModel) {
  ASSERT_TRUE(qualify(clock_, kT0));
  const uint64_t m = kT0 + kWindowNs / 2;
  const uint64_t now = kT0 + kMs;
  for (const int64_t d : {-500'000'000LL + 5'000, -1LL, 0LL, 1LL, 1'000'000LL, 1'499'000'000LL}) {
    SCOPED_TRACE(d);
    const uint64_t t = m + static_cast<uint64_t>(d);
    uint64_t p = 0;
    uint64_t back = 0;
    ASSERT_EQ(monotonic_to_ptp(&clock_, 1, now, t, &p), 1);
    EXPECT_EQ(p, t + kPtpOffsetNs);
    ASSERT_EQ(ptp_to_monotonic(&clock_, 1, now, p, &back), 1);
    EXPECT_EQ(back, t);
  }
  uint64_t out = 0;
  EXPECT_EQ(monotonic_to_ptp(&clock_, 2, now, m, &out), 0) << "other generation";
  EXPECT_EQ(monotonic_to_ptp(&clock_, 1, now, kT0 + 1'500'000'000, &out), 0) << "validity end";
  EXPECT_EQ(monotonic_to_ptp(&clock_, 1, now, kT0 - 500'000'001, &out), 0) << "too far back";
  EXPECT_EQ(monotonic_to_ptp(&clock_, 1, now, kT0 - 500'000'000, &out), 1);
  EXPECT_EQ(ptp_to_monotonic(&clock_, 1, now, kT0 + 1'500'000'000 + kPtpOffsetNs, &out), 0);
  EXPECT_EQ(ptp_to_monotonic(&clock_, 1, now, kT0 - 500'000'001 + kPtpOffsetNs, &out), 0);
  EXPECT_EQ(ptp_to_monotonic(&clock_, 1, now, 0, &out), 0) << "below the unsigned range";
  EXPECT_EQ(ptp_to_monotonic(&clock_, 1, now, kU64Max, &out), 0);
  EXPECT_EQ(monotonic_to_ptp(&clock_, 1, kT0 + 1'500'000'000, m, &out), 0) << "expired now";

  // A PTP time near the top of the range: mapping forward would wrap.
  PtpClock high;
  ASSERT_EQ(ptp_clock_init(&high, clock_params()), 1);
  const uint64_t offset = kU64Max - kT0 - 100 * kMs;
  const PtpClockSnapshot before_top = snapshot_at(kT0 - 80 * kMs, offset);
  ASSERT_EQ(ptp_clock_apply(&high, &before_top, before_top.mono_after_ns), 0);
  const PtpClockSnapshot top = snapshot_at(kT0, offset);
  ASSERT_EQ(ptp_clock_apply(&high, &top, top.mono_after_ns), 1);
  EXPECT_EQ(monotonic_to_ptp(&high, 1, now, kT0 + 90 * kMs, &out), 1);
  EXPECT_EQ(monotonic_to_ptp(&high, 1, now, kT0 + 200 * kMs, &out), 0);
}

TEST(PtpTimeToRtp, KnownAnswersAndTheExactFormula) {
  EXPECT_EQ(ptp_time_to_rtp(1'000'000'000'500'000, 48000), 755'359'768u);
  EXPECT_EQ(ptp_time_to_rtp(0, 48000), 0u);
  EXPECT_EQ(ptp_time_to_rtp(999'999'999, 48000), 47'999u);
  EXPECT_EQ(ptp_time_to_rtp(1'000'000'000, 48000), 48'000u);
  EXPECT_EQ(ptp_time_to_rtp(20'833, 48000), 0u);
  EXPECT_EQ(ptp_time_to_rtp(20'834, 48000), 1u);
  // Against floor(t x rate / 10^9) mod 2^32 in 128-bit arithmetic.
  for (const uint64_t t : {kU64Max, kPtpOffsetNs + 123'456'789, uint64_t{1} << 63, uint64_t{37} << 40}) {
    for (const uint32_t rate : {8000u, 44100u, 48000u, 96000u, 192000u}) {
      SCOPED_TRACE(std::to_string(t) + " @ " + std::to_string(rate));
      const unsigned __int128 exact = static_cast<unsigned __int128>(t) * rate / 1'000'000'000u;
      EXPECT_EQ(ptp_time_to_rtp(t, rate), static_cast<uint32_t>(exact));
    }
  }
}

// --- schedule ---

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qualify(clock_, kT0));
    schedule_ = std::make_unique<PtpEgressSchedule>();
  }
  // Monotonic time whose PTP time is `ptp`.
  static uint64_t mono(uint64_t ptp) { return ptp - kPtpOffsetNs; }
  int start(uint64_t now, const PtpEgressStream& st = bridge_stream()) {
    return ptp_schedule_start(schedule_.get(), &clock_, now, st);
  }
  std::vector<uint8_t> payload(uint8_t seed) const {
    std::vector<uint8_t> p(schedule_->stream.payload_bytes);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed * 31 + i);
    return p;
  }
  int queue(uint64_t now, uint64_t slot, const std::vector<uint8_t>& p) {
    return ptp_schedule_queue(schedule_.get(), &clock_, now, slot, p.data(), p.size());
  }

  PtpClock clock_;
  std::unique_ptr<PtpEgressSchedule> schedule_;
};

// Starts on the first whole period after PTP-now: a whole millisecond of PTP
// time (and the next one when now is exactly on one).
TEST_F(Schedule, StartsOnTheFirstWholePeriodAfterNow) {
  const uint64_t ptp_now = ptp_of(kT0 + 2 * kMs) + 300'000;  // x.3 ms
  ASSERT_EQ(start(mono(ptp_now)), 1);
  EXPECT_TRUE(schedule_->started);
  EXPECT_EQ(schedule_->next_slot_ns, ptp_now - 300'000 + kMs);
  EXPECT_EQ(schedule_->next_slot_ns % kMs, 0u);
  EXPECT_EQ(schedule_->period_ns, kMs);
  EXPECT_EQ(schedule_->generation, 1u);
  EXPECT_EQ(schedule_->sequence, 1000);

  const uint64_t on_grid = ptp_of(kT0 + 3 * kMs) / kMs * kMs;
  ASSERT_EQ(start(mono(on_grid)), 1);
  EXPECT_EQ(schedule_->next_slot_ns, on_grid + kMs);

  PtpEgressStream later = bridge_stream();
  later.not_before_ns = on_grid + 7 * kMs + 1;
  ASSERT_EQ(start(mono(on_grid), later), 1);
  EXPECT_EQ(schedule_->next_slot_ns, on_grid + 8 * kMs);
}

TEST_F(Schedule, StartRefusals) {
  struct Row {
    const char* name;
    std::function<void(PtpEgressStream&, uint64_t& now)> change;
  };
  const std::vector<Row> rows = {
      {"rate 7999", [](PtpEgressStream& s, uint64_t&) { s.rate = 7999; }},
      {"rate 192001", [](PtpEgressStream& s, uint64_t&) { s.rate = 192001; }},
      {"frames 0", [](PtpEgressStream& s, uint64_t&) { s.frames = 0; }},
      {"frames 1921", [](PtpEgressStream& s, uint64_t&) { s.frames = 1921; }},
      {"payload type 95", [](PtpEgressStream& s, uint64_t&) { s.payload_type = 95; }},
      {"payload type 128", [](PtpEgressStream& s, uint64_t&) { s.payload_type = 128; }},
      {"ssrc 0", [](PtpEgressStream& s, uint64_t&) { s.ssrc = 0; }},
      {"payload 0", [](PtpEgressStream& s, uint64_t&) { s.payload_bytes = 0; }},
      {"payload 1461", [](PtpEgressStream& s, uint64_t&) { s.payload_bytes = 1461; }},
      {"period not whole (44.1 kHz)", [](PtpEgressStream& s, uint64_t&) { s.rate = 44100; }},
      {"period 62.5 us", [](PtpEgressStream& s, uint64_t&) { s.rate = 16000; s.frames = 1; }},
      {"period 20 ms", [](PtpEgressStream& s, uint64_t&) { s.rate = 96000; s.frames = 1920; }},
      {"lateness above a quarter period", [](PtpEgressStream& s, uint64_t&) { s.lateness_ns = 250'001; }},
      {"not_before beyond the validity",
       [](PtpEgressStream& s, uint64_t&) { s.not_before_ns = ptp_of(kT0 + 1'600'000'000); }},
      {"not_before at the top of the range", [](PtpEgressStream& s, uint64_t&) { s.not_before_ns = kU64Max; }},
      {"now after the validity end", [](PtpEgressStream&, uint64_t& now) { now = kT0 + 1'500'000'000; }},
      {"now before the stored read", [](PtpEgressStream&, uint64_t& now) { now = kT0 - 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(qualify(clock_, kT0));  // a refusal may have expired the clock
    PtpEgressStream st = bridge_stream();
    uint64_t now = kT0 + kMs;
    row.change(st, now);
    EXPECT_EQ(start(now, st), 0);
    EXPECT_FALSE(schedule_->started);
  }
  // The edges that pass.
  ASSERT_TRUE(qualify(clock_, kT0));
  PtpEgressStream st = bridge_stream();
  st.lateness_ns = 250'000;
  EXPECT_EQ(start(kT0 + kMs, st), 1);
  st.rate = 8000;
  st.frames = 1;  // 125 us
  st.lateness_ns = 31'250;
  EXPECT_EQ(start(kT0 + kMs, st), 1);
  ptp_clock_clear(&clock_);
  EXPECT_EQ(start(kT0 + kMs), 0) << "unqualified clock";
}

TEST_F(Schedule, QueueCodes) {
  const std::vector<uint8_t> p(bridge_stream().payload_bytes, 0x5A);
  EXPECT_EQ(queue(kT0 + kMs, ptp_of(kT0) + 5 * kMs, p), kPtpQueueNotRunning);
  ASSERT_EQ(start(kT0 + kMs), 1);
  const uint64_t next = schedule_->next_slot_ns;
  const uint64_t now = kT0 + kMs;
  EXPECT_EQ(ptp_schedule_queue(schedule_.get(), &clock_, now, next, nullptr, p.size()),
            kPtpQueueBadPayload);
  EXPECT_EQ(ptp_schedule_queue(schedule_.get(), &clock_, now, next, p.data(), p.size() - 1),
            kPtpQueueBadPayload);
  EXPECT_EQ(queue(now, next - kMs, p), kPtpQueueOutsideWindow) << "before the next slot";
  EXPECT_EQ(queue(now, next + 1, p), kPtpQueueOutsideWindow) << "off the grid";
  EXPECT_EQ(queue(now, next + 17 * kMs, p), kPtpQueueOutsideWindow) << "17 ms ahead";
  EXPECT_EQ(queue(now, next + 16 * kMs, p), kPtpQueueOutsideWindow) << "16 periods ahead";
  EXPECT_EQ(queue(now, next + 15 * kMs, p), kPtpQueued);
  EXPECT_EQ(queue(now, next + 3 * kMs, p), kPtpQueued);
  EXPECT_EQ(queue(now, next + 3 * kMs, p), kPtpQueueOccupied);
  // Another generation: the schedule is reset and refuses.
  ptp_clock_clear(&clock_);
  EXPECT_EQ(queue(now, next + 4 * kMs, p), kPtpQueueNotRunning);
  EXPECT_FALSE(schedule_->started);
  for (const PtpEgressSlot& slot : schedule_->slots) EXPECT_EQ(slot.slot_ns, 0u);
}

// 2.6 ms past the slot with 0.25 ms lateness: three slots are gone.
TEST_F(Schedule, StepCountsMissedSlots) {
  ASSERT_EQ(start(kT0 + kMs), 1);
  const uint64_t next = schedule_->next_slot_ns;
  PtpEgressStep step;
  EXPECT_EQ(ptp_schedule_step(schedule_.get(), &clock_, mono(next) + 2'600'000, false, &step),
            kPtpStepMissed);
  EXPECT_EQ(step.missed, 3u);
  EXPECT_EQ(step.slot_ns, next);
  EXPECT_EQ(schedule_->next_slot_ns, next + 3 * kMs);
  // Within the lateness the slot is due; before it the step waits for it.
  EXPECT_EQ(ptp_schedule_step(schedule_.get(), &clock_, mono(next + 3 * kMs) - 10, false, &step),
            kPtpStepWait);
  EXPECT_EQ(step.deadline_ns, mono(next + 3 * kMs));
  EXPECT_EQ(ptp_schedule_step(schedule_.get(), &clock_, mono(next + 3 * kMs) + 250'000, true, &step),
            kPtpStepSend);
  EXPECT_EQ(step.slot_ns, next + 3 * kMs);
  EXPECT_EQ(ptp_schedule_step(schedule_.get(), &clock_, mono(next + 4 * kMs) + 250'001, true, &step),
            kPtpStepMissed);
  EXPECT_EQ(step.missed, 1u);
  // A lost clock stops the schedule.
  ptp_clock_clear(&clock_);
  EXPECT_EQ(ptp_schedule_step(schedule_.get(), &clock_, mono(next + 6 * kMs), true, &step),
            kPtpStepStopped);
  EXPECT_FALSE(schedule_->started);
}

// What the send operation saw.
struct Recorder {
  std::vector<std::vector<uint8_t>> packets;
  bool accept = true;
  static int send(void* context, const uint8_t* packet, size_t length) {
    auto* r = static_cast<Recorder*>(context);
    r->packets.emplace_back(packet, packet + length);
    return r->accept ? 1 : 0;
  }
};

uint16_t seq_of(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t be32(const uint8_t* b) { return uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3]; }

class Service : public Schedule {
 protected:
  int service(uint64_t now, bool with_reading = true) {
    const PtpCrossReading r = reading_at(now);
    return ptp_schedule_service(schedule_.get(), &clock_, now, with_reading ? &r : nullptr,
                                Recorder::send, &sent_, &step_);
  }
  Recorder sent_;
  PtpEgressStep step_;
};

// Header, marker on the first successful send only, sequence advancing with
// every slot (sent or missed), timestamp from the slot's PTP time, the
// payload bit for bit.
TEST_F(Service, SendsDueSlotsWithTheSchedulesHeader) {
  ASSERT_EQ(start(kT0 + kMs), 1);
  const uint64_t s0 = schedule_->next_slot_ns;
  const auto p0 = payload(1);
  const auto p1 = payload(2);
  const auto p4 = payload(3);
  ASSERT_EQ(queue(kT0 + kMs, s0, p0), 0);
  ASSERT_EQ(queue(kT0 + kMs, s0 + kMs, p1), 0);
  ASSERT_EQ(queue(kT0 + kMs, s0 + 4 * kMs, p4), 0);

  EXPECT_EQ(service(mono(s0) - 1), kPtpStepWait);
  EXPECT_EQ(step_.deadline_ns, mono(s0));
  EXPECT_TRUE(sent_.packets.empty()) << "nothing before its slot";

  EXPECT_EQ(service(mono(s0) + 100), kPtpStepSend);
  EXPECT_EQ(service(mono(s0 + kMs) + 100), kPtpStepSend);
  // Slots 2 and 3 are empty; serving them late counts them missed at once.
  EXPECT_EQ(service(mono(s0 + 3 * kMs) + 300'000), kPtpStepMissed);
  EXPECT_EQ(step_.missed, 2u);
  EXPECT_EQ(service(mono(s0 + 4 * kMs)), kPtpStepSend);
  ASSERT_EQ(sent_.packets.size(), 3u);

  const std::vector<uint8_t>* expected[] = {&p0, &p1, &p4};
  const uint64_t slots[] = {s0, s0 + kMs, s0 + 4 * kMs};
  const uint16_t seqs[] = {1000, 1001, 1004};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& pkt = sent_.packets[i];
    ASSERT_EQ(pkt.size(), 12 + expected[i]->size());
    EXPECT_EQ(pkt[0], 0x80);
    EXPECT_EQ(pkt[1], i == 0 ? 0x80 | 97 : 97);
    EXPECT_EQ(seq_of(pkt), seqs[i]);
    EXPECT_EQ(be32(&pkt[4]), ptp_time_to_rtp(slots[i], 48000));
    EXPECT_EQ(be32(&pkt[8]), 0x0A0B0C0Du);
    EXPECT_TRUE(std::equal(expected[i]->begin(), expected[i]->end(), pkt.begin() + 12));
  }
  // Timestamp step = 48 x sequence step.
  EXPECT_EQ(be32(&sent_.packets[2][4]) - be32(&sent_.packets[0][4]), 48u * 4);
}

// A send nobody took leaves the marker for the next one.
TEST_F(Service, MarkerStaysUntilASendSucceeds) {
  ASSERT_EQ(start(kT0 + kMs), 1);
  const uint64_t s0 = schedule_->next_slot_ns;
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(queue(kT0 + kMs, s0 + i * kMs, payload(1)), 0);
  sent_.accept = false;
  EXPECT_EQ(service(mono(s0)), kPtpStepSend);
  sent_.accept = true;
  EXPECT_EQ(service(mono(s0 + kMs)), kPtpStepSend);
  EXPECT_EQ(service(mono(s0 + 2 * kMs)), kPtpStepSend);
  ASSERT_EQ(sent_.packets.size(), 3u);
  EXPECT_EQ(sent_.packets[0][1] & 0x80, 0x80);
  EXPECT_EQ(sent_.packets[1][1] & 0x80, 0x80);
  EXPECT_EQ(sent_.packets[2][1] & 0x80, 0);
  // After a reset the next send carries it again.
  ptp_egress_reset(schedule_.get());
  EXPECT_EQ(schedule_->sequence, 1003) << "the sequence survives a reset";
  PtpEgressStream st = bridge_stream(288, schedule_->sequence);
  ASSERT_EQ(start(mono(s0 + 2 * kMs) + 1, st), 1);
  const uint64_t s1 = schedule_->next_slot_ns;
  ASSERT_EQ(queue(mono(s1) - 10, s1, payload(4)), 0);
  EXPECT_EQ(service(mono(s1)), kPtpStepSend);
  EXPECT_EQ(sent_.packets.back()[1] & 0x80, 0x80);
  EXPECT_EQ(seq_of(sent_.packets.back()), 1003);
}

// A slot that comes due less than a period minus the lateness after the
// previous send (here because a new snapshot moved the model 0.5 ms) is
// dropped as too soon: its packet is gone and its sequence number skipped.
TEST_F(Service, TooSoonAfterThePreviousSendIsDropped) {
  ASSERT_EQ(start(kT0 + kMs), 1);
  const uint64_t s0 = schedule_->next_slot_ns;
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(queue(kT0 + kMs, s0 + i * kMs, payload(1)), 0);
  EXPECT_EQ(service(mono(s0) + 250'000), kPtpStepSend);  // as late as allowed
  const uint64_t shifted = kPtpOffsetNs + 500'000;
  const PtpClockSnapshot moved = snapshot_at(mono(s0) + 260'000, shifted);
  ASSERT_EQ(ptp_clock_apply(&clock_, &moved, moved.mono_after_ns), 1);
  const uint64_t now = mono(s0) + 520'000;  // PTP s0 + 1.02 ms under the new model
  const PtpCrossReading r = reading_at(now, shifted);
  EXPECT_EQ(ptp_schedule_service(schedule_.get(), &clock_, now, &r, Recorder::send, &sent_, &step_),
            kPtpStepMissed);
  EXPECT_EQ(step_.missed, 1u);
  EXPECT_EQ(sent_.packets.size(), 1u);
  EXPECT_EQ(schedule_->sequence, 1002);
  const uint64_t later = mono(s0) + 1'500'000;  // PTP s0 + 2 ms
  const PtpCrossReading r2 = reading_at(later, shifted);
  EXPECT_EQ(ptp_schedule_service(schedule_.get(), &clock_, later, &r2, Recorder::send, &sent_, &step_),
            kPtpStepSend);
  ASSERT_EQ(sent_.packets.size(), 2u);
  EXPECT_EQ(seq_of(sent_.packets[1]), 1002);
}

// A due slot needs a cross-reading that confirms the model: without one, or
// with one that disagrees, the clock is cleared, the schedule reset and
// nothing is sent.
TEST_F(Service, UnconfirmedCrossReadingClearsTheClockAndSendsNothing) {
  struct Row {
    const char* name;
    std::function<void(PtpCrossReading&, bool& present)> change;
  };
  const std::vector<Row> rows = {
      {"no reading", [](PtpCrossReading&, bool& present) { present = false; }},
      {"ptp off by the tolerance + 1",
       [](PtpCrossReading& r, bool&) {
         const uint64_t off = kSnapshotUncertaintyNs + kReadUncertaintyNs + kWindowNs + 1;
         r.ptp_ns += off;
         r.utc_ns += off;
       }},
      {"2 ms old", [](PtpCrossReading& r, bool&) { r.mono_before_ns -= 2 * kMs; r.mono_after_ns -= 2 * kMs; }},
      {"window 1 ms + 1", [](PtpCrossReading& r, bool&) { r.mono_before_ns = r.mono_after_ns - kMs - 1; }},
      {"utc offset changed",
       [](PtpCrossReading& r, bool&) { r.utc_offset_s = 38; r.utc_ns -= 1'000'000'000; }},
      {"utc inconsistent", [](PtpCrossReading& r, bool&) { r.utc_ns += 1; }},
      {"read before the stored snapshot",
       [](PtpCrossReading& r, bool&) { r.mono_before_ns = kT0 - 1; }},
      {"read after now", [](PtpCrossReading& r, bool&) { r.mono_after_ns += 2'000; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(qualify(clock_, kT0));
    ASSERT_EQ(start(kT0 + kMs), 1);
    const uint64_t s0 = schedule_->next_slot_ns;
    ASSERT_EQ(queue(kT0 + kMs, s0, payload(1)), 0);
    PtpCrossReading r = reading_at(mono(s0) + 100);
    bool present = true;
    row.change(r, present);
    sent_.packets.clear();
    EXPECT_EQ(ptp_schedule_service(schedule_.get(), &clock_, mono(s0) + 100,
                                   present ? &r : nullptr, Recorder::send, &sent_, &step_),
              kPtpStepStopped);
    EXPECT_TRUE(sent_.packets.empty());
    EXPECT_FALSE(clock_.qualified);
    EXPECT_FALSE(clock_.has_snapshot);
    EXPECT_FALSE(schedule_->started);
  }
  // The same with the reading as scripted sends.
  ASSERT_TRUE(qualify(clock_, kT0));
  ASSERT_EQ(start(kT0 + kMs), 1);
  const uint64_t s0 = schedule_->next_slot_ns;
  ASSERT_EQ(queue(kT0 + kMs, s0, payload(1)), 0);
  EXPECT_EQ(service(mono(s0) + 100), kPtpStepSend);
}

// A stopped or foreign schedule reports -1 and clears its report.
TEST_F(Service, StoppedScheduleReportsStopped) {
  EXPECT_EQ(service(kT0 + kMs), kPtpStepStopped);
  EXPECT_EQ(step_.deadline_ns, 0u);
  ASSERT_EQ(start(kT0 + kMs), 1);
  schedule_->generation = 9;
  EXPECT_EQ(service(kT0 + kMs), kPtpStepStopped);
  EXPECT_FALSE(schedule_->started);
}

}  // namespace
}  // namespace quillon
