// Fuzzes the "--mix" ROWS reader. The first bytes choose the input layout,
// the output channel count, the sample width and the frame count; the rest
// is the text. Every accepted text must give a plan whose apply writes
// exactly rows x frames x width bytes from inputs of the declared lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  if (size < 4) return 0;
  static const uint32_t kFrames[] = {6, 12, 48};
  const uint32_t input_count = 1 + data[0] % 8;
  const uint32_t output_count = 1 + data[1] % 70;  // past 64 on purpose
  const uint32_t bytes = 2 + (data[2] & 1);
  const uint32_t frames = kFrames[(data[2] >> 1) % 3];
  const uint32_t channel_seed = data[3];
  data += 4;
  size -= 4;
  uint32_t channels[8];
  for (uint32_t i = 0; i < input_count; ++i) channels[i] = 1 + (channel_seed + 7 * i) % 12;

  std::vector<char> text(data, data + size);
  text.push_back('\0');
  auto plan = std::make_unique<MixPlan>();
  if (parse_mix_rows(plan.get(), text.data(), channels, input_count, output_count, frames, bytes) != 1)
    return 0;
  if (plan->tag != kMixTag || plan->output_count != output_count) abort();

  std::vector<std::vector<uint8_t>> payloads(input_count);
  std::vector<MixInput> inputs(input_count);
  for (uint32_t i = 0; i < input_count; ++i) {
    payloads[i].assign(size_t{channels[i]} * bytes * frames, static_cast<uint8_t>(0x80 + i));
    inputs[i] = MixInput{payloads[i].data(), payloads[i].size()};
  }
  const uint64_t need = uint64_t{output_count} * frames * bytes;
  std::vector<uint8_t> out(need);
  if (mix_apply(plan.get(), inputs.data(), input_count, out.data(), out.size()) != need) abort();
  return 0;
}
