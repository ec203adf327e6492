// Cost of one 1 ms packet through the resampler stage: one push (which runs
// the library on the previous block) and the pulls it makes possible.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "resampler.h"

namespace {

// Times one 1 ms packet per iteration: a push, then every pull it allows, so each iteration also
// counts the pulls the push made possible.
void BM_StageOneMillisecond(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const auto in_rate = static_cast<uint32_t>(state.range(1));
  const auto out_rate = static_cast<uint32_t>(state.range(2));
  // Frames per millisecond by integer division: 48000 Hz gives 48 input frames, 96000 Hz gives 96
  // output frames.
  const uint32_t in_frames = in_rate / 1000;
  const uint32_t out_frames = out_rate / 1000;

  quillon::ResamplerStage* stage = nullptr;
  if (quillon::resampler_create(&stage, channels, in_rate, out_rate, out_frames) != 0) {
    state.SkipWithError("resampler_create failed");
    return;
  }
  std::vector<float> packet(static_cast<size_t>(in_frames) * channels);
  // Interleaved frame by frame (frame i, channel c at i * channels + c), the same 1 kHz sine at
  // amplitude 0.5 on every channel.
  for (uint32_t i = 0; i < in_frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      packet[i * channels + c] = 0.5f * std::sin(6.283185307f * 1000.0f * static_cast<float>(i) /
                                                  static_cast<float>(in_rate));
    }
  }
  std::vector<float> out(static_cast<size_t>(out_frames) * channels);
  // Stamps in ns advance by 1'000'000 per iteration, matching the packet's 1 ms length.
  uint64_t now = 1'000'000'000;
  uint64_t index = 0;
  for (auto _ : state) {
    if (quillon::resampler_push(stage, packet.data(), in_frames, now) != 0) {
      state.SkipWithError("push failed");
      break;
    }
    // Pulls until the stage returns nonzero, draining every block that push made ready.
    while (quillon::resampler_pull(stage, out.data(), out_frames, &index) == 0) {
      benchmark::DoNotOptimize(out.data());
    }
    now += 1'000'000;
  }
  quillon::resampler_destroy(stage);
}

// Up and down conversion between 48 and 96 kHz, each at 2 and 8 channels.
BENCHMARK(BM_StageOneMillisecond)
    ->ArgNames({"channels", "in_hz", "out_hz"})
    ->Args({2, 48000, 96000})
    ->Args({8, 48000, 96000})
    ->Args({2, 96000, 48000})
    ->Args({8, 96000, 48000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
