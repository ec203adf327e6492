// Cost of the A/B merge per packet in copy mode: 48-frame L24 stereo packets
// (288-byte payload). "BothLegs" pushes every packet on A and, 100 us later,
// its identical copy on B, then pops once: the bridge's steady state with
// redundancy. "OneLeg" is the same stream with leg B silent.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "merge.h"

namespace {

using namespace quillon;

constexpr uint32_t kFrames = 48;
constexpr uint64_t kPayload = 288;
constexpr uint64_t kStep = 1'000'000;  // 1 ms packet time
constexpr uint64_t kT0 = 1'000'000'000;

struct Stream {
  std::vector<uint8_t> packet = std::vector<uint8_t>(12 + kPayload);
  uint16_t seq = 0;
  uint32_t ts = 0;
  Stream() {
    packet[0] = 0x80;
    packet[1] = 96;
    packet[8] = 0x12, packet[9] = 0x34, packet[10] = 0x56, packet[11] = 0x78;
    for (size_t i = 12; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 31);
  }
  void advance() {
    ++seq;
    ts += kFrames;
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    packet[4] = static_cast<uint8_t>(ts >> 24);
    packet[5] = static_cast<uint8_t>(ts >> 16);
    packet[6] = static_cast<uint8_t>(ts >> 8);
    packet[7] = static_cast<uint8_t>(ts);
    packet[12] = static_cast<uint8_t>(seq);  // content changes per packet
  }
};

void run(benchmark::State& state, bool both_legs) {
  auto m = std::make_unique<MergeState>();
  if (merge_init(m.get(), 96, kFrames, kPayload, 0, kT0) != 0) {
    state.SkipWithError("merge_init failed");
    return;
  }
  Stream s;
  uint64_t now = kT0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    s.advance();
    now += kStep;
    merge_push(m.get(), 0, s.packet.data(), s.packet.size(), now);
    if (both_legs) merge_push(m.get(), 1, s.packet.data(), s.packet.size(), now + 100'000);
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (merge_pop(m.get(), now + 100'000, &data, &length) == 1) bytes += length;
    benchmark::DoNotOptimize(data);
  }
  if (m->legs[0].accepted != static_cast<uint64_t>(state.iterations()) ||
      (both_legs && m->legs[1].duplicates != static_cast<uint64_t>(state.iterations()))) {
    state.SkipWithError("packets were not merged as expected");
  }
  state.counters["popped_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
  merge_release_all(m.get());
}

void BM_MergeBothLegs(benchmark::State& state) { run(state, true); }
void BM_MergeOneLeg(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_MergeBothLegs);
BENCHMARK(BM_MergeOneLeg);

}  // namespace
