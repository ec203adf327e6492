// A scripted PTP clock for tests and benchmarks: PTP time is the monotonic
// time plus a fixed offset, UTC lags PTP by 37 s, and every snapshot and
// cross-reading is built to pass every evidence rule, so a test changes one
// field to exercise one rule.
#pragma once

#include <cstdint>
#include <cstring>

#include "ptp_clock.h"

namespace quillon::ptptest {

constexpr uint8_t kGrandmaster[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56};
constexpr uint8_t kPortIdentity[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0xAB, 0xCD, 0xEF};
constexpr uint8_t kDomain = 0;
constexpr uint32_t kInterfaceIndex = 3;
constexpr int32_t kUtcOffsetS = 37;
// PTP = monotonic + this (a date in 2020 on the PTP scale).
constexpr uint64_t kPtpOffsetNs = 1'600'000'000'000'000'000;
constexpr uint64_t kWindowNs = 10'000;       // read window of every reading
constexpr uint64_t kReadUncertaintyNs = 10'000;
constexpr uint64_t kOffsetBoundNs = 100'000;
// U of a scripted snapshot: window + read + bound + 750,000.
constexpr uint64_t kSnapshotUncertaintyNs = 870'000;
constexpr uint64_t kLimitNs = 1'000'000;

inline uint64_t ptp_of(uint64_t mono, uint64_t offset = kPtpOffsetNs) { return mono + offset; }

// A snapshot whose read window starts at `before`.
inline PtpClockSnapshot snapshot_at(uint64_t before, uint64_t offset = kPtpOffsetNs) {
  PtpClockSnapshot s;
  s.mono_before_ns = before;
  s.mono_after_ns = before + kWindowNs;
  s.ptp_ns = ptp_of(before + kWindowNs / 2, offset);
  s.utc_ns = s.ptp_ns - static_cast<uint64_t>(kUtcOffsetS) * 1'000'000'000;
  s.read_uncertainty_ns = kReadUncertaintyNs;
  s.utc_offset_s = kUtcOffsetS;
  std::memcpy(s.grandmaster, kGrandmaster, 8);
  s.domain = kDomain;
  std::memcpy(s.port_identity, kPortIdentity, 8);
  s.port_number = 1;
  s.interface_index = kInterfaceIndex;
  s.source_epoch = 7;
  s.last_update_ns = s.mono_after_ns;
  s.offset_bound_ns = kOffsetBoundNs;
  s.utc_offset_check_s = kUtcOffsetS;
  for (bool& e : s.evidence) e = true;
  s.evidence_veto = false;
  return s;
}

// A cross-reading whose window ends 1 us before `now`.
inline PtpCrossReading reading_at(uint64_t now, uint64_t offset = kPtpOffsetNs) {
  PtpCrossReading r;
  r.mono_after_ns = now - 1'000;
  r.mono_before_ns = r.mono_after_ns - kWindowNs;
  r.ptp_ns = ptp_of(r.mono_before_ns + kWindowNs / 2, offset);
  r.utc_ns = r.ptp_ns - static_cast<uint64_t>(kUtcOffsetS) * 1'000'000'000;
  r.read_uncertainty_ns = kReadUncertaintyNs;
  r.utc_offset_s = kUtcOffsetS;
  return r;
}

inline PtpClockParams clock_params(uint64_t limit = kLimitNs) {
  PtpClockParams p;
  std::memcpy(p.grandmaster, kGrandmaster, 8);
  p.domain = kDomain;
  p.interface_index = kInterfaceIndex;
  p.uncertainty_limit_ns = limit;
  return p;
}

// The bridge's stream: 48 kHz, 48 frames (1 ms), 250 us lateness.
inline PtpEgressStream bridge_stream(uint32_t payload_bytes = 288, uint16_t sequence = 1000,
                                     uint32_t ssrc = 0x0A0B0C0D) {
  PtpEgressStream st;
  st.rate = 48000;
  st.frames = 48;
  st.payload_type = 97;
  st.payload_bytes = payload_bytes;
  st.ssrc = ssrc;
  st.sequence = sequence;
  st.lateness_ns = 250'000;
  st.not_before_ns = 0;
  return st;
}

// A clock qualified (generation 1) by two snapshots 80 ms apart, the second
// read at `at`.
inline bool qualify(PtpClock& clock, uint64_t at, uint64_t offset = kPtpOffsetNs) {
  if (ptp_clock_init(&clock, clock_params()) != 1) return false;
  const PtpClockSnapshot first = snapshot_at(at - 80'000'000, offset);
  const PtpClockSnapshot second = snapshot_at(at, offset);
  return ptp_clock_apply(&clock, &first, first.mono_after_ns) == 0 &&
         ptp_clock_apply(&clock, &second, second.mono_after_ns) == 1;
}

}  // namespace quillon::ptptest
