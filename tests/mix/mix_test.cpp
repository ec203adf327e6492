// Matrix mix: ROWS parsing, plan building and the per-packet mix with its
// rounding and clamping at both output widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mix.h"

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int32_t>;  // interleaved, frame after frame

// Big-endian PCM of `bytes` width from signed sample values.
Bytes encode(const Samples& s, uint32_t bytes) {
  Bytes out;
  for (int32_t v : s) {
    const uint32_t u = static_cast<uint32_t>(v);
    if (bytes == 3) out.push_back(static_cast<uint8_t>(u >> 16));
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u));
  }
  return out;
}

Samples decode(const Bytes& b, uint32_t bytes) {
  Samples out;
  for (size_t i = 0; i + bytes <= b.size(); i += bytes) {
    int32_t v = bytes == 3 ? (b[i] << 16) | (b[i + 1] << 8) | b[i + 2] : (b[i] << 8) | b[i + 1];
    if (bytes == 3 && v >= 0x800000) v -= 0x1000000;
    if (bytes == 2 && v >= 0x8000) v -= 0x10000;
    out.push_back(v);
  }
  return out;
}

class MixTest : public ::testing::Test {
 protected:
  MixTest() : plan(std::make_unique<MixPlan>()) {}

  // Parses ROWS for inputs of the given channel counts, all of width `bytes`.
  int parse(const char* rows, std::vector<uint32_t> channels, uint32_t outputs, uint32_t bytes = 3,
            uint32_t frames = 6) {
    return parse_mix_rows(plan.get(), rows, channels.data(), static_cast<uint32_t>(channels.size()),
                          outputs, frames, bytes);
  }

  // Mixes one packet from per-input sample lists; the output as samples.
  Samples mix(const std::vector<Samples>& inputs, uint32_t in_bytes) {
    std::vector<Bytes> payloads;
    std::vector<MixInput> views;
    for (const Samples& s : inputs) payloads.push_back(encode(s, in_bytes));
    for (const Bytes& p : payloads) views.push_back(MixInput{p.data(), p.size()});
    Bytes out(plan->output_count * plan->frames * plan->bytes + 3, 0xEE);
    const uint64_t n = mix_apply(plan.get(), views.data(), static_cast<uint32_t>(views.size()),
                                 out.data(), out.size());
    EXPECT_EQ(n, out.size() - 3);
    EXPECT_EQ(out[n], 0xEE) << "wrote past the payload";
    out.resize(n);
    return decode(out, plan->bytes);
  }

  std::unique_ptr<MixPlan> plan;
};

// ------------------------------------------------------------- parsing ----

// Texts the reader accepts, with the taps they must produce.
TEST_F(MixTest, ParseAcceptsRowsAndOrdersTapsBySource) {
  struct Tap {
    int32_t gain;
    uint8_t input;
    uint16_t offset;
  };
  struct Case {
    const char* rows;
    std::vector<uint32_t> channels;
    uint32_t outputs;
    std::vector<uint16_t> row_start;  // output_count + 1 entries
    std::vector<Tap> taps;
  };
  const Case cases[] = {
      {"1@65536", {2}, 1, {0, 1}, {{65536, 0, 0}}},
      {"1@-262144", {2}, 1, {0, 1}, {{-262144, 0, 0}}},
      {"1@262144", {1}, 1, {0, 1}, {{262144, 0, 0}}},
      {"1@000065536", {1}, 1, {0, 1}, {{65536, 0, 0}}},
      {"3@65536,1@65536", {2, 2}, 1, {0, 2}, {{65536, 0, 0}, {65536, 1, 0}}},
      {"-;2@-65536", {2}, 2, {0, 0, 1}, {{-65536, 0, 3}}},
      {"1@65536,3@65536;2@65536,4@65536", {2, 2}, 2, {0, 2, 4},
       {{65536, 0, 0}, {65536, 1, 0}, {65536, 0, 3}, {65536, 1, 3}}},
      {"2@1;2@-1;-", {1, 1, 1}, 3, {0, 1, 2, 2}, {{1, 1, 0}, {-1, 1, 0}}},
      {"64@7", {60, 4}, 1, {0, 1}, {{7, 1, 9}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rows);
    ASSERT_EQ(parse(k.rows, k.channels, k.outputs), 1);
    EXPECT_EQ(plan->tag, 0x4D495831u);
    EXPECT_EQ(plan->output_count, k.outputs);
    EXPECT_EQ(plan->input_count, k.channels.size());
    for (size_t r = 0; r < k.row_start.size(); ++r) EXPECT_EQ(plan->row_start[r], k.row_start[r]) << r;
    for (size_t t = 0; t < k.taps.size(); ++t) {
      EXPECT_EQ(plan->taps[t].gain, k.taps[t].gain) << t;
      EXPECT_EQ(plan->taps[t].input, k.taps[t].input) << t;
      EXPECT_EQ(plan->taps[t].bytes, 3) << t;
      EXPECT_EQ(plan->taps[t].offset, k.taps[t].offset) << t;
    }
  }
}

// Texts the reader refuses; a refusal before the build leaves the plan as it was.
TEST_F(MixTest, ParseRefusesMalformedRows) {
  struct Case {
    const char* rows;
    uint32_t outputs;
  };
  // Two stereo inputs: four input channels.
  const Case cases[] = {
      {"+1@65536", 1},
      {"01@65536", 1},
      {"1@+65536", 1},
      {"1@0", 1},
      {"1@-0", 1},
      {"1@262145", 1},
      {"1@-262145", 1},
      {"1@65536,1@65536", 1},
      {"1@65536,1@-65536", 1},
      {"1 @65536", 1},
      {"1@65536 ", 1},
      {"1@65536;", 1},
      {"1@65536;2@65536", 1},
      {"1@65536", 2},
      {"5@65536", 1},
      {"0@65536", 1},
      {"1@", 1},
      {"@65536", 1},
      {"1@-", 1},
      {"1@--5", 1},
      {"1@2@3", 1},
      {"1", 1},
      {"1@65536,", 1},
      {"1@65536,,2@1", 1},
      {"1@65536,01@1", 1},
      {"", 1},
      {"-;", 1},
      {"--", 1},
      {"-1@65536", 1},
      {"-;;-", 2},
      {"1@65536;;2@1", 2},
      {"1@6.5", 1},
      {"1@0x10", 1},
      // Numbers past their range are refused, not read modulo 2^64 or 2^32.
      {"18446744073709551617@65536", 1},
      {"4294967297@65536", 1},
      {"1@4295032832", 1},
      {"1@18446744073709617152", 1},
      {"1@-4294901760", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("\"") + k.rows + "\" for " + std::to_string(k.outputs) + " rows");
    std::memset(static_cast<void*>(plan.get()), 0x5A, sizeof(MixPlan));
    EXPECT_EQ(parse(k.rows, {2, 2}, k.outputs), 0);
    EXPECT_EQ(plan->tag, 0x5A5A5A5Au);
  }
}

// Layout refusals: more outputs than input channels (by the build, which
// clears the tag), over 64 input channels, bad widths and missing arguments.
TEST_F(MixTest, ParseRefusesImpossibleLayouts) {
  ASSERT_EQ(parse("1@65536", {2}, 1), 1);
  EXPECT_EQ(parse("1@65536;2@65536;1@1;2@1", {1, 1}, 4), 0);
  EXPECT_EQ(plan->tag, 0u);
  EXPECT_EQ(parse("1@65536", {60, 5}, 1), 0);
  EXPECT_EQ(parse("1@65536", {64}, 1), 1);
  EXPECT_EQ(parse("1@65536", {2}, 1, 4), 0);
  EXPECT_EQ(parse("1@65536", {2}, 1, 3, 193), 0);
  EXPECT_EQ(parse("1@65536", {0, 2}, 1), 0);
  const uint32_t two = 2;
  EXPECT_EQ(parse_mix_rows(nullptr, "1@65536", &two, 1, 1, 6, 3), 0);
  EXPECT_EQ(parse_mix_rows(plan.get(), nullptr, &two, 1, 1, 6, 3), 0);
  EXPECT_EQ(parse_mix_rows(plan.get(), "1@65536", nullptr, 1, 1, 6, 3), 0);
  EXPECT_EQ(parse_mix_rows(plan.get(), "1@65536", &two, 0, 1, 6, 3), 0);
  std::vector<uint32_t> many(65, 1);
  EXPECT_EQ(parse_mix_rows(plan.get(), "1@65536", many.data(), 65, 1, 6, 3), 0);
  std::string rows65 = "1@1";
  for (int i = 1; i < 65; ++i) rows65 += ";1@1";
  EXPECT_EQ(parse_mix_rows(plan.get(), rows65.c_str(), many.data(), 64, 65, 6, 3), 0);
}

// ---------------------------------------------------------------- build ----

// A config built directly: gain bounds, taps beyond the inputs, input widths.
TEST_F(MixTest, BuildChecksGainsAndLayout) {
  auto cfg = std::make_unique<MixConfig>();
  cfg->input_count = 2;
  cfg->output_count = 2;
  cfg->frames = 48;
  cfg->bytes = 2;
  cfg->inputs[0] = {1, 2};
  cfg->inputs[1] = {2, 3};
  cfg->gains[0][2] = 65536;   // second input, second channel
  cfg->gains[1][0] = -262144;
  cfg->gains[1][1] = 262144;
  ASSERT_EQ(mix_plan_build(plan.get(), cfg.get()), 1);
  EXPECT_EQ(plan->input_stride[0], 2u);
  EXPECT_EQ(plan->input_stride[1], 6u);
  EXPECT_EQ(plan->row_start[0], 0u);
  EXPECT_EQ(plan->row_start[1], 1u);
  EXPECT_EQ(plan->row_start[2], 3u);
  EXPECT_EQ(plan->taps[0].input, 1);
  EXPECT_EQ(plan->taps[0].bytes, 3);
  EXPECT_EQ(plan->taps[0].offset, 3);
  EXPECT_EQ(plan->taps[1].bytes, 2);
  EXPECT_EQ(plan->taps[2].offset, 0);
  EXPECT_EQ(plan->tap_channel[0], 2);
  EXPECT_EQ(plan->tap_channel[1], 0);
  EXPECT_EQ(plan->tap_channel[2], 1);

  struct Case {
    const char* name;
    void (*mutate)(MixConfig&);
  };
  const Case refused[] = {
      {"gain above 4", [](MixConfig& c) { c.gains[0][0] = 262145; }},
      {"gain below -4", [](MixConfig& c) { c.gains[1][2] = -262145; }},
      {"tap past the input channels", [](MixConfig& c) { c.gains[0][3] = 1; }},
      {"tap on channel 64", [](MixConfig& c) { c.gains[1][63] = 1; }},
      {"input width 4", [](MixConfig& c) { c.inputs[1].bytes = 4; }},
      {"input without channels", [](MixConfig& c) { c.inputs[0].channels = 0; }},
      {"input channels past 64", [](MixConfig& c) { c.inputs[1].channels = 64; }},
      {"outputs above input channels", [](MixConfig& c) { c.output_count = 4; }},
      {"no inputs", [](MixConfig& c) { c.input_count = 0; }},
      {"65 inputs", [](MixConfig& c) { c.input_count = 65; }},
      {"no outputs", [](MixConfig& c) { c.output_count = 0; }},
      {"frames 0", [](MixConfig& c) { c.frames = 0; }},
      {"output width 1", [](MixConfig& c) { c.bytes = 1; }},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    MixConfig bad = *cfg;
    k.mutate(bad);
    ASSERT_EQ(mix_plan_build(plan.get(), cfg.get()), 1);
    EXPECT_EQ(mix_plan_build(plan.get(), &bad), 0);
    EXPECT_EQ(plan->tag, 0u) << "a refused build leaves no usable plan";
  }
  // A gain in a row past output_count is not looked at.
  MixConfig extra = *cfg;
  extra.gains[5][0] = 999999;
  EXPECT_EQ(mix_plan_build(plan.get(), &extra), 1);
  EXPECT_EQ(mix_plan_build(nullptr, cfg.get()), 0);
  EXPECT_EQ(mix_plan_build(plan.get(), nullptr), 0);
  EXPECT_EQ(plan->tag, 0u);
}

// ---------------------------------------------------------------- apply ----

// Known answers worked out by hand: sums, inversion, rounding halves away
// from zero and clamping, at both widths.
TEST_F(MixTest, ApplyKnownAnswers) {
  struct Case {
    const char* name;
    const char* rows;
    std::vector<uint32_t> channels;
    uint32_t outputs, bytes, frames;
    std::vector<Samples> inputs;
    Samples want;
  };
  const Case cases[] = {
      // Channel-wise sums of two stereo inputs; 8388607 + 8388607 clamps.
      {"sum of two stereo inputs", "1@65536,3@65536;2@65536,4@65536", {2, 2}, 2, 3, 2,
       {{100, -200, 8388607, -8388608}, {1000, 50, 8388607, -1}},
       {1100, -150, 8388607, -8388608}},
      // Muted row and inversion; -(-8388608) = 8388608 clamps to 8388607.
      {"mute and invert", "-;2@-65536", {2}, 2, 3, 2, {{5, 1234, 5, -8388608}}, {0, -1234, 0, 8388607}},
      // 3 x 0.5 = 1.5 -> 2; -1.5 -> -2; 0.5 -> 1; -0.5 -> -1; 2 x 0.5 = 1.
      {"halves away from zero, L24", "1@32768", {1}, 1, 3, 5, {{3, -3, 1, -1, 2}}, {2, -2, 1, -1, 1}},
      // L16 in, L16 out: 1 x 256 x 98304 / 2^24 = 1.5 -> 2; -1.5 -> -2.
      {"halves away from zero, L16", "1@98304", {1}, 1, 2, 2, {{1, -1}}, {2, -2}},
      // Unity passes L16 through; x4 clamps at both ends of the 16-bit range.
      {"L16 unity and clamp", "1@65536;2@262144", {2}, 2, 2, 3,
       {{-32768, -32768, 32767, 32767, 8192, 8192}}, {-32768, -32768, 32767, 32767, 8192, 32767}},
      // x -4 on the 24-bit extremes clamps both ways.
      {"L24 clamp", "1@-262144", {1}, 1, 3, 2, {{8388607, -8388608}}, {-8388608, 8388607}},
      // Sixty-four inputs at a gain of 1/65536 each: 64 x 65536 / 65536 = 64.
      {"tiny gains accumulate before rounding", "", {}, 1, 3, 1, {}, {64}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.channels.empty()) {  // the 64-input case, written out here
      std::vector<uint32_t> ones(64, 1);
      std::string rows;
      // Appended piece by piece: "," + to_string(i) as one expression makes
      // GCC 12 at -O2 and above warn (-Wrestrict) about a memcpy that cannot
      // overlap.
      for (int i = 1; i <= 64; ++i) {
        if (i > 1) rows += ',';
        rows += std::to_string(i);
        rows += "@1";
      }
      ASSERT_EQ(parse_mix_rows(plan.get(), rows.c_str(), ones.data(), 64, 1, 1, 3), 1);
      EXPECT_EQ(mix(std::vector<Samples>(64, Samples{65536}), 3), k.want);
      continue;
    }
    ASSERT_EQ(parse(k.rows, k.channels, k.outputs, k.bytes, k.frames), 1);
    EXPECT_EQ(mix(k.inputs, k.bytes), k.want);
  }
}

// Mixed widths through a built config: an L16 input lands on the 24-bit
// scale, an L24 input into an L16 output drops its low byte with rounding.
TEST_F(MixTest, ApplyAcrossWidths) {
  auto cfg = std::make_unique<MixConfig>();
  cfg->input_count = 2;
  cfg->output_count = 2;
  cfg->frames = 1;
  cfg->bytes = 3;
  cfg->inputs[0] = {1, 2};
  cfg->inputs[1] = {1, 3};
  cfg->gains[0][0] = 65536;
  cfg->gains[1][1] = 65536;
  ASSERT_EQ(mix_plan_build(plan.get(), cfg.get()), 1);
  Bytes a = {0x12, 0x34}, b = {0x65, 0x43, 0x21};
  MixInput in[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  Bytes out(6);
  ASSERT_EQ(mix_apply(plan.get(), in, 2, out.data(), out.size()), 6u);
  EXPECT_EQ(out, (Bytes{0x12, 0x34, 0x00, 0x65, 0x43, 0x21}));

  // L16 output: 0x123456 -> 0x1234 (0x56/256 < 0.5); 0x123480 -> 0x1235
  // (exactly a half, away from zero); -0x123480 -> -0x1235.
  cfg->bytes = 2;
  cfg->inputs[0] = {3, 3};
  cfg->input_count = 1;
  cfg->output_count = 3;
  cfg->gains[0][0] = 65536;
  cfg->gains[1][0] = 0;
  cfg->gains[1][1] = 65536;
  cfg->gains[2][2] = 65536;
  ASSERT_EQ(mix_plan_build(plan.get(), cfg.get()), 1);
  EXPECT_EQ(mix({{0x123456, 0x123480, -0x123480}}, 3), (Samples{0x1234, 0x1235, -0x1235}));
}

// Every frame is mixed from its own input frame.
TEST_F(MixTest, ApplyAdvancesThroughFrames) {
  ASSERT_EQ(parse("2@65536,3@131072;1@-65536", {1, 2}, 2, 3, 48), 1);
  Samples a, b, want;
  for (int f = 0; f < 48; ++f) {
    a.push_back(f * 1000 - 7);
    b.push_back(-f * 3);
    b.push_back(f + 11);
    want.push_back(-f * 3 + 2 * (f + 11));
    want.push_back(-(f * 1000 - 7));
  }
  EXPECT_EQ(mix({a, b}, 3), want);
}

// Random mixes of every frame count the apply treats differently, against
// the sum written out directly from its definition: the sample on the 24-bit
// scale times the gain, summed in 64 bits, divided with halves away from
// zero, clamped.
TEST_F(MixTest, ApplyMatchesTheDefinitionAcrossFrameCounts) {
  uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&seed](uint32_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<uint32_t>(seed % bound);
  };
  for (uint32_t frames : {1u, 5u, 6u, 12u, 16u, 17u, 48u, 192u}) {
    for (uint32_t out_bytes : {2u, 3u}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, output width " + std::to_string(out_bytes));
      auto cfg = std::make_unique<MixConfig>();
      cfg->input_count = 1 + next(6);
      cfg->frames = frames;
      cfg->bytes = out_bytes;
      uint32_t total = 0;
      for (uint32_t i = 0; i < cfg->input_count; ++i) {
        cfg->inputs[i] = {1 + next(10), 2 + next(2)};
        total += cfg->inputs[i].channels;
      }
      cfg->output_count = 1 + next(total);
      for (uint32_t r = 0; r < cfg->output_count; ++r)
        for (uint32_t g = 0; g < total; ++g)
          if (next(3) != 0) cfg->gains[r][g] = static_cast<int32_t>(next(2 * 262144 + 1)) - 262144;
      ASSERT_EQ(mix_plan_build(plan.get(), cfg.get()), 1);

      // Random payloads, and each input's samples on the 24-bit scale.
      std::vector<Bytes> payloads(cfg->input_count);
      std::vector<MixInput> views;
      std::vector<std::vector<int64_t>> scaled(total);  // by global channel, then frame
      uint32_t g0 = 0;
      for (uint32_t i = 0; i < cfg->input_count; ++i) {
        const MixInputLayout in = cfg->inputs[i];
        for (uint32_t f = 0; f < frames; ++f)
          for (uint32_t c = 0; c < in.channels; ++c) {
            int64_t v = 0;
            for (uint32_t b = 0; b < 3; ++b) {
              const uint8_t byte = b < in.bytes ? static_cast<uint8_t>(next(256)) : 0;
              if (b < in.bytes) payloads[i].push_back(byte);
              v = v * 256 + byte;
            }
            if (v >= 0x800000) v -= 0x1000000;
            scaled[g0 + c].push_back(v);
          }
        g0 += in.channels;
        views.push_back(MixInput{payloads[i].data(), payloads[i].size()});
      }
      Samples want;
      const int64_t d = out_bytes == 3 ? 65536 : 16777216;
      const int64_t hi = out_bytes == 3 ? 8388607 : 32767;
      for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t r = 0; r < cfg->output_count; ++r) {
          int64_t sum = 0;
          for (uint32_t g = 0; g < total; ++g) sum += int64_t{cfg->gains[r][g]} * scaled[g][f];
          int64_t v = sum >= 0 ? (sum + d / 2) / d : (sum - d / 2) / d;
          want.push_back(static_cast<int32_t>(std::max(-hi - 1, std::min(hi, v))));
        }
      Bytes out(cfg->output_count * frames * out_bytes);
      ASSERT_EQ(mix_apply(plan.get(), views.data(), cfg->input_count, out.data(), out.size()),
                out.size());
      EXPECT_EQ(decode(out, out_bytes), want);
    }
  }
}

// A fixture for refused applies: one stereo L24 input, one output row.
class MixApplyRefusalTest : public MixTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(parse("1@65536,2@65536", {2}, 1, 3, 4), 1);
    input = Bytes(24, 0x11);
    out = Bytes(64, 0xEE);
    view = MixInput{input.data(), input.size()};
  }
  uint64_t apply(uint8_t* o, uint64_t cap) { return mix_apply(plan.get(), &view, 1, o, cap); }
  Bytes input, out;
  MixInput view;
};

// Every refusal answers 0 and writes nothing.
TEST_F(MixApplyRefusalTest, RefusedAppliesWriteNothing) {
  EXPECT_EQ(apply(out.data(), 12), 12u) << "the setup itself must mix";
  out.assign(64, 0xEE);

  MixPlan* const p = plan.get();
  EXPECT_EQ(mix_apply(nullptr, &view, 1, out.data(), 64), 0u);
  EXPECT_EQ(mix_apply(p, nullptr, 1, out.data(), 64), 0u);
  EXPECT_EQ(mix_apply(p, &view, 2, out.data(), 64), 0u);
  EXPECT_EQ(mix_apply(p, &view, 1, nullptr, 64), 0u);
  EXPECT_EQ(apply(out.data(), 11), 0u) << "capacity one byte short";
  EXPECT_EQ(apply(reinterpret_cast<uint8_t*>(UINTPTR_MAX - 7), 64), 0u) << "output wraps";
  EXPECT_EQ(apply(reinterpret_cast<uint8_t*>(&view), 64), 0u) << "output over the input array";
  EXPECT_EQ(apply(reinterpret_cast<uint8_t*>(&p->taps[100]), 64), 0u) << "output over the plan";
  EXPECT_EQ(apply(input.data() + 20, 64), 0u) << "output over an input";

  const MixInput bad_inputs[] = {
      {nullptr, 24},
      {input.data(), 23},
      {input.data(), 25},
      {reinterpret_cast<const uint8_t*>(UINTPTR_MAX - 7), 24},
      {out.data() + 11, 24},
  };
  for (const MixInput& bad : bad_inputs) {
    SCOPED_TRACE(testing::Message() << "input length " << bad.length);
    EXPECT_EQ(mix_apply(p, &bad, 1, out.data(), 12), 0u);
  }

  p->tag = 0;
  EXPECT_EQ(apply(out.data(), 64), 0u) << "untagged plan";
  EXPECT_EQ(out, Bytes(64, 0xEE));
}

// A plan its build could not have produced never reads outside the inputs.
TEST_F(MixApplyRefusalTest, DamagedPlanIsRefused) {
  struct Case {
    const char* name;
    void (*damage)(MixPlan&);
  };
  const Case cases[] = {
      {"tap on a channel no input has", [](MixPlan& p) { p.tap_channel[1] = 2; }},
      {"input width 4", [](MixPlan& p) { p.input_bytes[0] = 4; }},
      {"input channels beyond its stride", [](MixPlan& p) { p.input_channels[0] = 3; }},
      {"input stride beyond its channels", [](MixPlan& p) { p.input_stride[0] = 9; }},
      {"gain above 4", [](MixPlan& p) { p.taps[0].gain = INT32_MAX; }},
      {"gain below -4", [](MixPlan& p) { p.taps[1].gain = -262145; }},
      {"rows out of order", [](MixPlan& p) { p.row_start[1] = 0; p.row_start[0] = 1; }},
      {"tap count past the table", [](MixPlan& p) { p.row_start[1] = 5000; }},
      {"frames past 192", [](MixPlan& p) { p.frames = 200; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto damaged = std::make_unique<MixPlan>(*plan);
    k.damage(*damaged);
    EXPECT_EQ(mix_apply(damaged.get(), &view, 1, out.data(), out.size()), 0u);
    EXPECT_EQ(out, Bytes(64, 0xEE));
  }
}

}  // namespace
}  // namespace quillon
