// In-process cost of the bridge's packet path per input packet (L24 stereo
// in, L24 stereo out on loopback), three ways:
//  Plain            the route without the preview: map and send.
//  PlainPaced       the same at one packet per millisecond of real time.
//  PreviewNoClock   the preview as the product runs it: the clock never
//                   qualifies, so each packet is counted and set aside.
//  PreviewQualified the preview on a scripted clock that qualifies: each
//                   packet is queued 3 slots ahead and the pass's service
//                   step sends the one whose slot is due. The loop waits
//                   (untimed, spinning) for each slot, so an iteration is
//                   one packet in and one packet out at its slot; the timed
//                   part is the packet path plus the service step.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "support/loopback.h"
#include "ptp/ptp_sources.h"

namespace {

using namespace quillon;
using namespace quillon::bench;


BridgeConfig route(uint16_t output_port, bool preview) {
  BridgeConfig c;
  c.rx_format = WireFormat::l24;
  c.tx_format = WireFormat::l24;
  c.input_port = free_port();
  c.output_port = output_port;
  c.rx_pt = 96;
  c.tx_pt = 97;
  c.rx_channels = 2;
  c.map_count = 2;
  c.map[0] = 1;
  c.map[1] = 2;
  // The preview needs output A's interface named; the plain route gets the
  // same, so both send the same way.
  c.output_a.interface_index = if_nametoindex("lo");
  c.output_a.interface_address = htonl(INADDR_LOOPBACK);
  c.output_a.has_interface = true;
  if (preview) {
    c.ptp_preview = true;
    c.ptp_config.interface_name = "lo";
    std::memcpy(c.ptp_config.grandmaster, ptptest::kGrandmaster, 8);
    c.ptp_config.local_snapshot = true;
    c.ptp_config.exchange_parameter = 150;
  }
  return c;
}

// Datagram i of an L24 stereo stream.
void stamp(std::vector<uint8_t>& d, uint64_t i) {
  const uint16_t s = static_cast<uint16_t>(100 + i);
  const uint32_t t = static_cast<uint32_t>(1000 + i * 48);
  d[2] = static_cast<uint8_t>(s >> 8), d[3] = static_cast<uint8_t>(s);
  d[4] = static_cast<uint8_t>(t >> 24), d[5] = static_cast<uint8_t>(t >> 16);
  d[6] = static_cast<uint8_t>(t >> 8), d[7] = static_cast<uint8_t>(t);
}

std::vector<uint8_t> datagram() {
  std::vector<uint8_t> d = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x0B, 0xEE, 0xF0, 0x01};
  for (size_t i = 0; i < 288; ++i) d.push_back(static_cast<uint8_t>(i * 37));
  return d;
}

void report(benchmark::State& state, const BridgeStats& s) {
  const double n = static_cast<double>(state.iterations());
  state.counters["sent_per_packet"] = static_cast<double>(s.sent) / n;
  state.counters["unqualified_per_packet"] = static_cast<double>(s.unqualified) / n;
  state.counters["rejected"] = static_cast<double>(s.rejected);
}

// Plain route and the preview without a clock: a packet clock that moves
// 1 ms per packet, as the bridge benchmark does.
void run_unpaced(benchmark::State& state, bool preview) {
  Sink sink;
  auto run = std::make_unique<BridgeRun>();
  int setup = 0;
  {
    QuietStderr quiet;
    setup = sink.ok() ? bridge_setup(*run, route(sink.port(), preview)) : 1;
  }
  if (setup != 0) {
    state.SkipWithError("bridge_setup failed");
    return;
  }
  auto d = datagram();
  uint64_t now = monotonic_ns();
  uint64_t i = 0;
  for (auto _ : state) {
    stamp(d, i++);
    now += 1'000'000;
    bridge_on_datagram(*run, 0, d.data(), d.size(), 1, now);
  }
  report(state, run->out.stats);
  QuietStderr quiet;
  bridge_finish(*run);
}

void BM_Plain(benchmark::State& state) { run_unpaced(state, false); }

// Keeps per-iteration times and reports their median and 90th percentile
// beside the mean: the mean carries the odd preemption of a shared machine.
class IterationTimes {
 public:
  explicit IterationTimes(benchmark::State& state) { times_.reserve(state.max_iterations); }
  void add(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times_.push_back(s);
    state.SetIterationTime(s);
  }
  void report(benchmark::State& state) {
    std::sort(times_.begin(), times_.end());
    if (times_.empty()) return;
    state.counters["median_ns"] = times_[times_.size() / 2] * 1e9;
    state.counters["p90_ns"] = times_[times_.size() * 9 / 10] * 1e9;
  }

 private:
  std::vector<double> times_;
};

// The plain route paced like the qualified preview below (one packet per
// millisecond, the wait untimed), so the two compare like for like: a paced
// send also pays for waking its receiver.
void BM_PlainPaced(benchmark::State& state) {
  Sink sink;
  auto run = std::make_unique<BridgeRun>();
  int setup = 0;
  {
    QuietStderr quiet;
    setup = sink.ok() ? bridge_setup(*run, route(sink.port(), false)) : 1;
  }
  if (setup != 0) {
    state.SkipWithError("bridge_setup failed");
    return;
  }
  auto d = datagram();
  uint64_t i = 0;
  IterationTimes times(state);
  uint64_t next = monotonic_ns();
  for (auto _ : state) {
    next += 1'000'000;
    while (monotonic_ns() < next) {
    }
    stamp(d, i++);
    const auto start = std::chrono::steady_clock::now();
    bridge_on_datagram(*run, 0, d.data(), d.size(), 1, monotonic_ns());
    times.add(state, start);
  }
  report(state, run->out.stats);
  times.report(state);
  QuietStderr quiet;
  bridge_finish(*run);
}
void BM_PreviewNoClock(benchmark::State& state) { run_unpaced(state, true); }

void BM_PreviewQualified(benchmark::State& state) {
  Sink sink;
  ptptest::Script script;
  script.name = "lo";
  script.index = if_nametoindex("lo");
  const PtpClockSources sources = script.sources();
  auto run = std::make_unique<BridgeRun>();
  int setup = 0;
  {
    QuietStderr quiet;
    setup = sink.ok() ? bridge_setup(*run, route(sink.port(), true), &sources) : 1;
  }
  if (setup != 0) {
    state.SkipWithError("bridge_setup failed");
    return;
  }
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (run->clock_generation == 0 && std::chrono::steady_clock::now() < bound) {
    bridge_pass(*run);
  }
  if (run->clock_generation == 0) {
    state.SkipWithError("the scripted clock did not qualify");
    return;
  }
  auto d = datagram();
  uint64_t i = 0;
  PtpPreviewBlock& ptp = run->ptp;
  IterationTimes times(state);
  for (auto _ : state) {
    // Untimed: spin until the next slot is due (the first packet starts the
    // schedule, so there is no slot before it).
    if (ptp.schedule.started) {
      uint64_t due = 0;
      if (ptp_to_monotonic(&ptp.clock, run->clock_generation, monotonic_ns(),
                           ptp.schedule.next_slot_ns, &due) == 1) {
        while (monotonic_ns() < due) {
        }
      }
    }
    stamp(d, i++);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t now = monotonic_ns();
    bridge_on_datagram(*run, 0, d.data(), d.size(), 1, now);
    PtpEgressStep step;
    ptp_egress_service(&ptp, egress_send_trampoline, &run->out, &step);
    times.add(state, start);
  }
  report(state, run->out.stats);
  times.report(state);
  QuietStderr quiet;
  bridge_finish(*run);
}

BENCHMARK(BM_Plain);
BENCHMARK(BM_PreviewNoClock);
BENCHMARK(BM_PlainPaced)->UseManualTime()->Iterations(3000);
// Paced in real time (1 ms per packet): a fixed count keeps it to 3 s.
BENCHMARK(BM_PreviewQualified)->UseManualTime()->Iterations(3000);

}  // namespace
