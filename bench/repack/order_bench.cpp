// The repack receive's hand-over order, two ways: a sort of the pass's
// (stamp, leg) pairs, which the receive uses, against a heap of legs keyed
// on each leg's next stamp (std::push_heap / std::pop_heap), which hands out
// one datagram per pop. Arguments: legs, datagrams per leg in the pass (at
// full rate a leg holds about one datagram per 125 us pass; a late pass
// holds more). Stamps interleave across legs as arrivals would, with a
// little jitter, each leg's own in order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Turn {
  uint64_t stamp;
  uint32_t leg;
};

struct Pass {
  uint32_t legs = 0;
  uint32_t per_leg = 0;
  std::vector<uint64_t> stamps;  // leg-major: stamps[leg * per_leg + i]
};

Pass make_pass(uint32_t legs, uint32_t per_leg) {
  Pass p{legs, per_leg, std::vector<uint64_t>(size_t(legs) * per_leg)};
  std::mt19937_64 rng(42);
  for (uint32_t l = 0; l < legs; ++l)
    for (uint32_t i = 0; i < per_leg; ++i)
      p.stamps[size_t(l) * per_leg + i] = 1'000'000'000 + i * 125'000 + rng() % 120'000;
  for (uint32_t l = 0; l < legs; ++l)
    std::sort(p.stamps.begin() + l * per_leg, p.stamps.begin() + (l + 1) * per_leg);
  return p;
}

void BM_SortedPairs(benchmark::State& state) {
  const Pass p = make_pass(uint32_t(state.range(0)), uint32_t(state.range(1)));
  std::vector<Turn> turns(p.stamps.size());
  uint64_t sum = 0;
  for (auto _ : state) {
    size_t n = 0;
    for (uint32_t l = 0; l < p.legs; ++l)
      for (uint32_t i = 0; i < p.per_leg; ++i) turns[n++] = Turn{p.stamps[size_t(l) * p.per_leg + i], l};
    std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
      return a.stamp != b.stamp ? a.stamp < b.stamp : a.leg < b.leg;
    });
    for (const Turn& t : turns) sum += t.leg;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.stamps.size()));
}

void BM_HeapOfLegs(benchmark::State& state) {
  const Pass p = make_pass(uint32_t(state.range(0)), uint32_t(state.range(1)));
  std::vector<uint32_t> heap(p.legs);
  std::vector<uint32_t> next(p.legs);
  uint64_t sum = 0;
  for (auto _ : state) {
    const auto head = [&](uint32_t l) { return p.stamps[size_t(l) * p.per_leg + next[l]]; };
    // std's heaps are max-heaps: "less" is "comes later".
    const auto later = [&](uint32_t a, uint32_t b) {
      const uint64_t sa = head(a), sb = head(b);
      return sa != sb ? sa > sb : a > b;
    };
    for (uint32_t l = 0; l < p.legs; ++l) {
      next[l] = 0;
      heap[l] = l;
    }
    size_t size = p.legs;
    std::make_heap(heap.begin(), heap.begin() + size, later);
    while (size > 0) {
      std::pop_heap(heap.begin(), heap.begin() + size, later);
      const uint32_t l = heap[size - 1];
      sum += l;
      if (++next[l] < p.per_leg) {
        std::push_heap(heap.begin(), heap.begin() + size, later);
      } else {
        --size;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.stamps.size()));
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int legs : {8, 32, 64})
    for (int per_leg : {1, 2, 8}) b->Args({legs, per_leg});
}

BENCHMARK(BM_SortedPairs)->Apply(Shapes);
BENCHMARK(BM_HeapOfLegs)->Apply(Shapes);

}  // namespace
