// Scripted clock sources for the observer and the bridge: the local
// snapshot and the cross-reading follow ptp_script.h's clock (PTP = the
// monotonic clock + an offset) at the moment of the call, and the interface
// lookup knows one name, "ptp-test0" by default. Every knob is atomic, since
// the observer thread reads them while a test turns them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "net.h"
#include "ptp/ptp_script.h"
#include "ptp_observer.h"

namespace quillon::ptptest {

struct Script {
  std::atomic<unsigned> index{kInterfaceIndex};    // what the name lookup answers
  std::atomic<uint64_t> offset{kPtpOffsetNs};      // PTP - monotonic
  std::atomic<uint64_t> age{30'000};               // how long before the call the read began
  std::atomic<uint64_t> frozen_before{0};          // non-zero: always this read
  // Non-zero: from this monotonic time on the read ages by a quarter of the time
  // that passes, so successive reads still move forward.
  std::atomic<uint64_t> ramp_from{0};
  std::atomic<bool> deliver{true};
  std::atomic<int> snapshots{0};
  std::atomic<int> readings{0};

  static Script& of(void* c) { return *static_cast<Script*>(c); }
  static int local(void* c, const PtpPortConfig& port, uint64_t now, PtpClockSnapshot* out) {
    Script& s = of(c);
    s.snapshots += 1;
    if (!s.deliver || now == 0) return 0;
    uint64_t age = s.age;
    if (s.ramp_from != 0 && now > s.ramp_from) age += (now - s.ramp_from) / 4;
    const uint64_t before = s.frozen_before != 0 ? s.frozen_before.load() : now - age;
    *out = snapshot_at(before, s.offset);
    out->interface_index = port.interface_index;
    return 1;
  }
  static int cross(void* c, PtpCrossReading* out) {
    Script& s = of(c);
    s.readings += 1;
    if (!s.deliver) return 0;
    *out = reading_at(monotonic_ns(), s.offset);
    return 1;
  }
  const char* name = "ptp-test0";                   // the one name the lookup knows
  static unsigned lookup(void* c, const char* name) {
    return std::strcmp(name, of(c).name) == 0 ? of(c).index.load() : 0;
  }
  PtpClockSources sources() {
    PtpClockSources t;
    t.local_snapshot = local;
    t.cross_reading = cross;
    t.interface_index = lookup;
    t.context = this;
    return t;
  }
};

}  // namespace quillon::ptptest
