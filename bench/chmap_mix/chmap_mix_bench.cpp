// Per-packet cost of the channel-map apply and the matrix mix apply.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chmap.h"
#include "mix.h"

namespace {

using namespace quillon;

// 8 channels of L24 at 48 frames (1 ms at 48 kHz), reversed, into L24 or L16.
void BM_ChmapApply8chL24(benchmark::State& state) {
  // The argument is the output sample width in bytes: 3 gives L24 out, 2 gives L16 out.
  const uint32_t out_bytes = static_cast<uint32_t>(state.range(0));
  ChannelMapConfig cfg{};
  cfg.version = 1;
  cfg.input_count = 1;
  cfg.output_count = 1;
  cfg.rate = 48000;
  cfg.frames = 48;
  cfg.input_channels = 8;
  cfg.input_bytes = 3;
  cfg.outputs[0].bytes = out_bytes;
  cfg.outputs[0].channels = 8;
  // Sources run 8 down to 1, so the channel order is reversed.
  for (uint32_t c = 0; c < 8; ++c) cfg.outputs[0].source[c] = 8 - c;
  ChannelMapPlan plan;
  if (chmap_plan_build(&plan, &cfg) != 0) {
    state.SkipWithError("build refused");
    return;
  }
  // One packet of input: 8 channels × 3 bytes × 48 frames = 1152 bytes.
  std::vector<uint8_t> input(8 * 3 * 48);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 37);
  std::vector<uint8_t> out(1460);
  for (auto _ : state) {
    // A fresh target each iteration, so every apply writes from the start of the buffer.
    ChannelMapTarget t{out.data(), out.size(), 0, 0};
    const int rc = chmap_apply(&plan, input.data(), input.size(), &t, 1);
    benchmark::DoNotOptimize(rc);
    // These keep the compiler from dropping the apply or its writes.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(out_bytes == 3 ? "L24 out" : "L16 out");
}
BENCHMARK(BM_ChmapApply8chL24)->Arg(3)->Arg(2);

// A full 64 x 64 mix (4096 taps): 32 stereo L24 inputs into 64 L24 channels.
void BM_MixApplyFull64x64(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> channels(32, 2);
  std::string rows;
  // Builds 64 rows separated by ';', each with 64 comma-separated source@weight taps; for example,
  // row 0 starts "1@1025,2@-2048" because (r*64+s) odd picks 1024+s and even picks -(2048+r).
  for (int r = 0; r < 64; ++r) {
    if (r) rows += ';';
    for (int s = 1; s <= 64; ++s) {
      if (s > 1) rows += ',';
      rows += std::to_string(s) + "@" + std::to_string((r * 64 + s) % 2 ? 1024 + s : -(2048 + r));
    }
  }
  auto plan = std::make_unique<MixPlan>();
  // The check treats only 1 as success.
  if (parse_mix_rows(plan.get(), rows.c_str(), channels.data(), 32, 64, frames, 3) != 1) {
    state.SkipWithError("rows refused");
    return;
  }
  std::vector<std::vector<uint8_t>> payloads(32);
  std::vector<MixInput> inputs(32);
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Each input is stereo L24: 2 × 3 × frames bytes, for example 288 at 48 frames.
    payloads[i].resize(2 * 3 * frames);
    for (size_t b = 0; b < payloads[i].size(); ++b) payloads[i][b] = static_cast<uint8_t>(b * 31 + i);
    inputs[i] = MixInput{payloads[i].data(), payloads[i].size()};
  }
  std::vector<uint8_t> out(64 * 3 * frames);
  for (auto _ : state) {
    const uint64_t n = mix_apply(plan.get(), inputs.data(), 32, out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
// Runs at 6 and 48 frames per packet.
BENCHMARK(BM_MixApplyFull64x64)->Arg(6)->Arg(48);

}  // namespace
