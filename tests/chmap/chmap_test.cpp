// Channel-map plans: build, PCM1 and AM24 application, call-level codes and
// per-target statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "chmap.h"

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;

// The sample bytes of the generated input: every byte names its frame,
// channel and position, so a wrong offset or width shows as a wrong byte.
uint8_t sample_byte(uint32_t frame, uint32_t channel, uint32_t index) {
  return static_cast<uint8_t>(0x10 * (index + 1) + channel + 0x80 * (frame & 1)) ^
         static_cast<uint8_t>(frame >> 1);
}

class ChmapTest : public ::testing::Test {
 protected:
  // A config that builds: one input of `channels` channels of `bytes` width.
  static ChannelMapConfig config(uint32_t frames, uint32_t channels, uint32_t bytes) {
    ChannelMapConfig c{};
    c.version = 1;
    c.input_count = 1;
    c.output_count = 0;
    c.rate = 48000;
    c.frames = frames;
    c.input_channels = channels;
    c.input_bytes = bytes;
    return c;
  }
  static void add_output(ChannelMapConfig& c, uint32_t bytes, std::initializer_list<uint32_t> sources) {
    ChannelMapOutputSpec& o = c.outputs[c.output_count++];
    o.bytes = bytes;
    o.channels = static_cast<uint32_t>(sources.size());
    uint32_t i = 0;
    for (uint32_t s : sources) o.source[i++] = s;
  }

  // Interleaved PCM input: frames x channels samples of `bytes` bytes.
  static Bytes pcm_input(uint32_t frames, uint32_t channels, uint32_t bytes) {
    Bytes in;
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t b = 0; b < bytes; ++b) in.push_back(sample_byte(f, c, b));
    return in;
  }
  // AM824 input: a label byte (0x40 + channel) and three sample bytes per channel.
  static Bytes am824_input(uint32_t frames, uint32_t channels) {
    Bytes in;
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c) {
        in.push_back(static_cast<uint8_t>(0x40 + c));
        for (uint32_t b = 0; b < 3; ++b) in.push_back(sample_byte(f, c, b));
      }
    return in;
  }
  // What an output must hold, from the rules: the source's two leading bytes,
  // then for a 3-byte output its third byte or zero for a 2-byte source.
  static Bytes expected(uint32_t frames, uint32_t in_bytes, uint32_t out_bytes,
                        std::initializer_list<uint32_t> sources) {
    Bytes out;
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t s : sources) {
        out.push_back(sample_byte(f, s - 1, 0));
        out.push_back(sample_byte(f, s - 1, 1));
        if (out_bytes == 3) out.push_back(in_bytes == 3 ? sample_byte(f, s - 1, 2) : 0);
      }
    return out;
  }

  static ChannelMapPlan build(const ChannelMapConfig& c) {
    ChannelMapPlan p;
    EXPECT_EQ(chmap_plan_build(&p, &c), 0);
    return p;
  }

  // A target over `buf` whose result fields carry marks, so an untouched
  // target can be told from a written one.
  static ChannelMapTarget target(Bytes& buf, uint64_t capacity = 0) {
    ChannelMapTarget t;
    t.data = buf.data();
    t.capacity = capacity != 0 ? capacity : buf.size();
    t.status = 77;
    t.length = 99;
    return t;
  }
};

// ---------------------------------------------------------------- build ----

// Every refused build answers 1 and leaves the caller's storage as it was.
TEST_F(ChmapTest, BuildRefusesBadHeaderAndLeavesStorageUntouched) {
  struct Case {
    const char* name;
    std::function<void(ChannelMapConfig&)> mutate;
  };
  const Case cases[] = {
      {"version 0", [](ChannelMapConfig& c) { c.version = 0; }},
      {"version 2", [](ChannelMapConfig& c) { c.version = 2; }},
      {"two inputs", [](ChannelMapConfig& c) { c.input_count = 2; }},
      {"no outputs", [](ChannelMapConfig& c) { c.output_count = 0; }},
      {"nine outputs", [](ChannelMapConfig& c) { c.output_count = 9; }},
      {"rate 96000", [](ChannelMapConfig& c) { c.rate = 96000; }},
      {"frames 0", [](ChannelMapConfig& c) { c.frames = 0; }},
      {"frames 193", [](ChannelMapConfig& c) { c.frames = 193; }},
      {"no input channels", [](ChannelMapConfig& c) { c.input_channels = 0; }},
      {"65 input channels", [](ChannelMapConfig& c) { c.input_channels = 65; }},
      {"input width 1", [](ChannelMapConfig& c) { c.input_bytes = 1; }},
      {"input width 4", [](ChannelMapConfig& c) { c.input_bytes = 4; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ChannelMapConfig c = config(48, 2, 3);
    add_output(c, 3, {1, 2});
    k.mutate(c);
    ChannelMapPlan p;
    std::memset(static_cast<void*>(&p), 0xAB, sizeof p);
    const ChannelMapPlan before = p;
    EXPECT_EQ(chmap_plan_build(&p, &c), 1);
    EXPECT_EQ(chmap_plan_build_am24(&p, &c), 1);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
  }
  ChannelMapConfig c = config(48, 2, 3);
  add_output(c, 3, {1, 2});
  ChannelMapPlan p;
  EXPECT_EQ(chmap_plan_build(nullptr, &c), 1);
  EXPECT_EQ(chmap_plan_build(&p, nullptr), 1);
  EXPECT_EQ(chmap_plan_build_am24(nullptr, &c), 1);
  EXPECT_EQ(chmap_plan_build_am24(&p, nullptr), 1);
}

// Boundary values that must build: 1 and 192 frames, 1 and 64 channels, 8 outputs.
TEST_F(ChmapTest, BuildAcceptsHeaderBoundaries) {
  for (uint32_t frames : {1u, 192u})
    for (uint32_t channels : {1u, 64u}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(channels) + " channels");
      ChannelMapConfig c = config(frames, channels, 2);
      for (int k = 0; k < 8; ++k) add_output(c, 3, {channels});
      ChannelMapPlan p;
      ASSERT_EQ(chmap_plan_build(&p, &c), 0);
      EXPECT_EQ(p.output_count, 8u);
      EXPECT_EQ(p.input_stride, 2u * channels);
      EXPECT_EQ(p.input_packet_bytes, 2u * channels * frames);
      EXPECT_EQ(p.outputs[7].offset[0], 2u * (channels - 1));
    }
}

// An L24 input of 8 channels turns MAP entries into byte offsets of 3 x (n - 1).
TEST_F(ChmapTest, BuildTurnsSourcesIntoByteOffsets) {
  ChannelMapConfig c = config(48, 8, 3);
  add_output(c, 2, {2, 1, 8, 8});
  add_output(c, 3, {5});
  const ChannelMapPlan p = build(c);
  EXPECT_EQ(p.tag, 0x50434D31u);
  EXPECT_EQ(p.output_count, 2u);
  EXPECT_EQ(p.frames, 48u);
  EXPECT_EQ(p.input_bytes, 3u);
  EXPECT_EQ(p.input_stride, 24u);
  EXPECT_EQ(p.input_packet_bytes, 24u * 48);
  EXPECT_EQ(p.outputs[0].status, 0u);
  EXPECT_EQ(p.outputs[0].bytes, 2u);
  EXPECT_EQ(p.outputs[0].channels, 4u);
  EXPECT_EQ(p.outputs[0].packet_bytes, 2u * 48 * 4);
  const uint64_t want0[] = {3, 0, 21, 21};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.outputs[0].offset[i], want0[i]) << i;
  EXPECT_EQ(p.outputs[1].status, 0u);
  EXPECT_EQ(p.outputs[1].packet_bytes, 3u * 48);
  EXPECT_EQ(p.outputs[1].offset[0], 12u);
  // Entries past output_count stay cleared.
  EXPECT_EQ(p.outputs[2].status, 0u);
  EXPECT_EQ(p.outputs[2].channels, 0u);
  EXPECT_EQ(p.outputs[2].packet_bytes, 0u);
}

// A bad output spec is kept as "not built" (status 2) while the build succeeds.
TEST_F(ChmapTest, BuildMarksBadOutputSpecsNotBuilt) {
  struct Case {
    const char* name;
    uint32_t bytes;
    std::vector<uint32_t> sources;  // channels = size, unless `channels` set
    uint32_t channels;
    uint32_t status, kept_bytes, kept_channels;
  };
  const Case cases[] = {
      {"good", 3, {4, 1}, 0, 0, 3, 2},
      {"width 1", 1, {1}, 0, 2, 0, 0},
      {"width 4", 4, {1}, 0, 2, 0, 0},
      {"no channels", 2, {}, 0, 2, 0, 0},
      {"65 channels", 2, {1}, 65, 2, 0, 0},
      {"source 0", 2, {1, 0, 2}, 0, 2, 2, 3},
      {"source above input channels", 3, {5}, 0, 2, 3, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ChannelMapConfig c = config(48, 4, 3);
    c.output_count = 1;
    c.outputs[0].bytes = k.bytes;
    c.outputs[0].channels = k.channels != 0 ? k.channels : static_cast<uint32_t>(k.sources.size());
    for (size_t i = 0; i < k.sources.size(); ++i) c.outputs[0].source[i] = k.sources[i];
    ChannelMapPlan p;
    ASSERT_EQ(chmap_plan_build(&p, &c), 0);
    EXPECT_EQ(p.outputs[0].status, k.status);
    EXPECT_EQ(p.outputs[0].bytes, k.kept_bytes);
    EXPECT_EQ(p.outputs[0].channels, k.kept_channels);
  }
}

// AM24 plans read the sample just behind each quadlet's label byte.
TEST_F(ChmapTest, BuildAm24ReadsBehindTheLabel) {
  ChannelMapConfig c = config(48, 2, 3);
  add_output(c, 3, {2, 1});
  ChannelMapPlan p;
  ASSERT_EQ(chmap_plan_build_am24(&p, &c), 0);
  EXPECT_EQ(p.tag, 0x414D3234u);
  EXPECT_EQ(p.input_bytes, 3u);
  EXPECT_EQ(p.input_stride, 8u);
  EXPECT_EQ(p.input_packet_bytes, 8u * 48);
  EXPECT_EQ(p.outputs[0].offset[0], 5u);
  EXPECT_EQ(p.outputs[0].offset[1], 1u);

  ChannelMapConfig l16 = config(48, 2, 2);
  add_output(l16, 3, {1});
  EXPECT_EQ(chmap_plan_build_am24(&p, &l16), 1);
}

// ---------------------------------------------------------------- apply ----

// Width conversions and channel selection, one target per case.
TEST_F(ChmapTest, ApplyCopiesSelectedChannelsInOutputWidth) {
  struct Case {
    const char* name;
    uint32_t in_bytes, in_channels, out_bytes;
    std::initializer_list<uint32_t> sources;
  };
  const Case cases[] = {
      {"L24 to L24, reordered", 3, 4, 3, {4, 3, 2, 1}},
      {"L24 to L16 truncates", 3, 2, 2, {1, 2}},
      {"L16 to L24 appends a zero byte", 2, 2, 3, {2, 1}},
      {"L16 to L16", 2, 3, 2, {3}},
      {"one channel repeated", 3, 8, 3, {5, 5, 5}},
      {"mono widened to 64 channels", 2, 1, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t frames = 12;
    ChannelMapConfig c = config(frames, k.in_channels, k.in_bytes);
    add_output(c, k.out_bytes, k.sources);
    const ChannelMapPlan p = build(c);
    const Bytes in = pcm_input(frames, k.in_channels, k.in_bytes);
    const Bytes want = expected(frames, k.in_bytes, k.out_bytes, k.sources);
    Bytes out(want.size() + 5, 0xEE);
    ChannelMapTarget t = target(out);
    ASSERT_EQ(chmap_apply(&p, in.data(), in.size(), &t, 1), 0);
    EXPECT_EQ(t.status, 0);
    ASSERT_EQ(t.length, want.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the payload";
  }
}

// The literal samples: L24 12 34 56 -> L16 12 34; L16 AB CD -> L24 AB CD 00.
TEST_F(ChmapTest, ApplyWidthChangeLiteralSamples) {
  {
    ChannelMapConfig c = config(1, 1, 3);
    add_output(c, 2, {1});
    const ChannelMapPlan p = build(c);
    const Bytes in = {0x12, 0x34, 0x56};
    Bytes out(2);
    ChannelMapTarget t = target(out);
    ASSERT_EQ(chmap_apply(&p, in.data(), in.size(), &t, 1), 0);
    EXPECT_EQ(out, (Bytes{0x12, 0x34}));
  }
  {
    ChannelMapConfig c = config(1, 1, 2);
    add_output(c, 3, {1});
    const ChannelMapPlan p = build(c);
    const Bytes in = {0xAB, 0xCD};
    Bytes out(3);
    ChannelMapTarget t = target(out);
    ASSERT_EQ(chmap_apply(&p, in.data(), in.size(), &t, 1), 0);
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD, 0x00}));
  }
}

// Several outputs of one plan are written independently; an unbuilt one
// reports 2 with length 0 and leaves its buffer alone.
TEST_F(ChmapTest, ApplyWritesEachTargetAndReportsUnbuiltOnes) {
  const uint32_t frames = 48;
  ChannelMapConfig c = config(frames, 8, 3);
  add_output(c, 3, {8, 7, 6, 5, 4, 3, 2, 1});
  add_output(c, 2, {1, 9});  // 9 is not an input channel
  add_output(c, 2, {3, 3});
  const ChannelMapPlan p = build(c);
  const Bytes in = pcm_input(frames, 8, 3);
  Bytes a(1460, 0xEE), b(1460, 0xEE), d(1460, 0xEE);
  ChannelMapTarget t[3] = {target(a), target(b), target(d)};
  ASSERT_EQ(chmap_apply(&p, in.data(), in.size(), t, 3), 0);
  const Bytes want_a = expected(frames, 3, 3, {8, 7, 6, 5, 4, 3, 2, 1});
  const Bytes want_d = expected(frames, 3, 2, {3, 3});
  EXPECT_EQ(t[0].status, 0);
  EXPECT_EQ(t[0].length, want_a.size());
  EXPECT_EQ(Bytes(a.begin(), a.begin() + want_a.size()), want_a);
  EXPECT_EQ(t[1].status, 2);
  EXPECT_EQ(t[1].length, 0u);
  EXPECT_EQ(b, Bytes(1460, 0xEE));
  EXPECT_EQ(t[2].status, 0);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + want_d.size()), want_d);
}

// AM24 over 2 channels with sources [2, 1] reads bytes 5-7 then 1-3 of each
// 8-byte frame, for the caller's frame count only.
TEST_F(ChmapTest, ApplyAm24ReadsQuadletSamples) {
  ChannelMapConfig c = config(48, 2, 3);
  add_output(c, 3, {2, 1});
  add_output(c, 2, {1});
  ChannelMapPlan p;
  ASSERT_EQ(chmap_plan_build_am24(&p, &c), 0);
  for (uint32_t frames : {1u, 6u, 48u}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    const Bytes in = am824_input(frames, 2);
    Bytes wide(300, 0xEE), narrow(300, 0xEE);
    ChannelMapTarget t[2] = {target(wide), target(narrow)};
    ASSERT_EQ(chmap_apply_am24(&p, in.data(), in.size(), frames, t, 2), 0);
    Bytes want_wide, want_narrow;
    for (uint32_t f = 0; f < frames; ++f) {
      const uint8_t* fr = in.data() + 8 * f;
      want_wide.insert(want_wide.end(), {fr[5], fr[6], fr[7], fr[1], fr[2], fr[3]});
      want_narrow.insert(want_narrow.end(), {fr[1], fr[2]});
    }
    EXPECT_EQ(t[0].status, 0);
    EXPECT_EQ(t[1].status, 0);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + t[0].length), want_wide);
    EXPECT_EQ(Bytes(narrow.begin(), narrow.begin() + t[1].length), want_narrow);
  }
}

// --------------------------------------------------- call-level refusals ----

// A fixture for call-level codes: a two-output L24 plan of 4 frames, an input
// of the right length and two marked targets.
class ChmapCallTest : public ChmapTest {
 protected:
  void SetUp() override {
    ChannelMapConfig c = config(kFrames, 2, 3);
    add_output(c, 3, {1, 2});
    add_output(c, 2, {2});
    plan = build(c);
    ChannelMapConfig a = c;
    ASSERT_EQ(chmap_plan_build_am24(&am24, &a), 0);
    input = pcm_input(kFrames, 2, 3);
    reset_targets();
  }
  void reset_targets() {
    buf0.assign(64, 0xEE);
    buf1.assign(64, 0xEE);
    targets[0] = target(buf0);
    targets[1] = target(buf1);
  }
  // Neither target record nor buffer was touched.
  void expect_untouched() {
    for (const ChannelMapTarget& t : targets) {
      EXPECT_EQ(t.status, 77);
      EXPECT_EQ(t.length, 99u);
    }
    EXPECT_EQ(buf0, Bytes(64, 0xEE));
    EXPECT_EQ(buf1, Bytes(64, 0xEE));
  }

 public:  // the case tables below reach these through the fixture
  static constexpr uint32_t kFrames = 4;
  ChannelMapPlan plan, am24;
  Bytes input, buf0, buf1;
  ChannelMapTarget targets[2];
};

// Each faulty call gets the code of the first failing check, in check order.
TEST_F(ChmapCallTest, FaultyCallsAnswerTheirCodeAndTouchNothing) {
  const uintptr_t top = UINTPTR_MAX;
  auto* const wrapping_targets = reinterpret_cast<ChannelMapTarget*>(top - 15);
  auto* const wrapping_input = reinterpret_cast<const uint8_t*>(top - 7);
  struct Case {
    const char* name;
    std::function<int(ChmapCallTest&)> call;
    int code;
  };
  const Case cases[] = {
      {"no plan", [](ChmapCallTest& t) { return chmap_apply(nullptr, t.input.data(), t.input.size(), t.targets, 2); }, 1},
      {"AM24 plan through the PCM apply", [](ChmapCallTest& t) { return chmap_apply(&t.am24, t.input.data(), t.input.size(), t.targets, 2); }, 1},
      {"PCM plan through the AM24 apply", [](ChmapCallTest& t) { return chmap_apply_am24(&t.plan, t.input.data(), t.input.size(), kFrames, t.targets, 2); }, 1},
      {"AM24 frame count 0", [](ChmapCallTest& t) { return chmap_apply_am24(&t.am24, t.input.data(), t.input.size(), 0, t.targets, 2); }, 1},
      {"AM24 frame count above the plan's", [](ChmapCallTest& t) { return chmap_apply_am24(&t.am24, t.input.data(), 8 * (kFrames + 1), kFrames + 1, t.targets, 2); }, 1},
      {"no targets counted", [](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), t.input.size(), t.targets, 0); }, 1},
      {"nine targets", [](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), t.input.size(), t.targets, 9); }, 1},
      {"target array missing", [](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), t.input.size(), nullptr, 2); }, 1},
      {"target count differs from the plan", [](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), t.input.size(), t.targets, 1); }, 1},
      {"count mismatch wins over missing input", [](ChmapCallTest& t) { return chmap_apply(&t.plan, nullptr, 0, t.targets, 1); }, 1},
      {"target array wraps the address space", [=](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), t.input.size(), wrapping_targets, 2); }, 5},
      {"wrapping array wins over missing input", [=](ChmapCallTest& t) { return chmap_apply(&t.plan, nullptr, 0, wrapping_targets, 2); }, 5},
      {"input missing", [](ChmapCallTest& t) { return chmap_apply(&t.plan, nullptr, t.input.size(), t.targets, 2); }, 3},
      {"input length 0", [](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), 0, t.targets, 2); }, 3},
      {"input wraps the address space", [=](ChmapCallTest& t) { return chmap_apply(&t.plan, wrapping_input, t.input.size(), t.targets, 2); }, 3},
      {"input one byte short", [](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), t.input.size() - 1, t.targets, 2); }, 3},
      {"input one byte long", [](ChmapCallTest& t) { return chmap_apply(&t.plan, t.input.data(), t.input.size() + 1, t.targets, 2); }, 3},
      {"AM24 input sized for PCM", [](ChmapCallTest& t) { return chmap_apply_am24(&t.am24, t.input.data(), t.input.size(), kFrames, t.targets, 2); }, 3},
      {"input over the target array", [](ChmapCallTest& t) { return chmap_apply(&t.plan, reinterpret_cast<const uint8_t*>(t.targets), t.input.size(), t.targets, 2); }, 5},
      {"target buffer over the target array", [](ChmapCallTest& t) {
         t.targets[1].data = reinterpret_cast<uint8_t*>(&t.targets[0].length);
         t.targets[1].capacity = 8;
         return chmap_apply(&t.plan, t.input.data(), t.input.size(), t.targets, 2); }, 5},
      {"short input wins over a buffer over the array", [](ChmapCallTest& t) {
         t.targets[1].data = reinterpret_cast<uint8_t*>(&t.targets[0].length);
         t.targets[1].capacity = 8;
         return chmap_apply(&t.plan, t.input.data(), t.input.size() - 1, t.targets, 2); }, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reset_targets();
    EXPECT_EQ(k.call(*this), k.code);
    ChannelMapTarget* const moved = &targets[1];
    if (moved->data != buf1.data()) {  // the case pointed it elsewhere: restore before checking
      EXPECT_EQ(moved->status, 77);
      moved->data = buf1.data();
    }
    expect_untouched();
  }
}

// A target array lying inside the plan's memory is refused with 5.
TEST_F(ChmapCallTest, TargetArrayOverlappingThePlanIsRefused) {
  // One block holds the plan and, over its unused last output entry, the
  // target array.
  struct alignas(8) Block {
    ChannelMapPlan plan;
    uint8_t tail[2 * sizeof(ChannelMapTarget)];
  };
  auto block = std::make_unique<Block>();
  block->plan = plan;
  auto* inside = reinterpret_cast<ChannelMapTarget*>(reinterpret_cast<uint8_t*>(&block->plan) +
                                                     sizeof(ChannelMapPlan) - sizeof(ChannelMapTarget));
  inside[0] = target(buf0);
  inside[1] = target(buf1);
  EXPECT_EQ(chmap_apply(&block->plan, input.data(), input.size(), inside, 2), 5);
  EXPECT_EQ(inside[0].status, 77);
  EXPECT_EQ(inside[1].length, 99u);
  EXPECT_EQ(buf0, Bytes(64, 0xEE));
}

// A plan its build could not have produced (an offset past the input frame)
// is a bad call, not a read outside the input.
TEST_F(ChmapCallTest, DamagedPlanIsABadCall) {
  ChannelMapPlan damaged = plan;
  damaged.outputs[1].offset[0] = damaged.input_stride;
  EXPECT_EQ(chmap_apply(&damaged, input.data(), input.size(), targets, 2), 1);
  damaged = plan;
  damaged.input_packet_bytes += 1;
  EXPECT_EQ(chmap_apply(&damaged, input.data(), input.size(), targets, 2), 1);
  damaged = plan;
  damaged.outputs[0].status = 3;
  EXPECT_EQ(chmap_apply(&damaged, input.data(), input.size(), targets, 2), 1);
  expect_untouched();
}

// ----------------------------------------------------- per-target status ----

// Buffer checks per target: capacity bounds, missing data, overlap with the
// input or the plan; the call itself still answers 0.
TEST_F(ChmapCallTest, TargetStatusesFollowTheirBuffers) {
  const uint64_t need0 = 2 * kFrames * 3;  // output 0: 2 channels of L24
  struct Case {
    const char* name;
    std::function<void(ChmapCallTest&)> arrange;
    int status0;
  };
  const Case cases[] = {
      {"exact capacity", [=](ChmapCallTest& t) { t.targets[0].capacity = need0; }, 0},
      {"one byte too small", [=](ChmapCallTest& t) { t.targets[0].capacity = need0 - 1; }, 4},
      {"capacity 0", [](ChmapCallTest& t) { t.targets[0].capacity = 0; }, 4},
      // A real buffer of that size: a capacity larger than its buffer could
      // reach over the target array, which fails the whole call instead.
      {"capacity above 36864", [](ChmapCallTest& t) { t.buf0.assign(36865, 0xEE); t.targets[0].data = t.buf0.data(); t.targets[0].capacity = 36865; }, 4},
      {"capacity 36864", [](ChmapCallTest& t) { t.buf0.assign(36864, 0xEE); t.targets[0].data = t.buf0.data(); t.targets[0].capacity = 36864; }, 0},
      {"no data", [](ChmapCallTest& t) { t.targets[0].data = nullptr; }, 4},
      {"buffer wraps the address space", [](ChmapCallTest& t) { t.targets[0].data = reinterpret_cast<uint8_t*>(UINTPTR_MAX - 15); t.targets[0].capacity = 32; }, 4},
      {"buffer over the input", [](ChmapCallTest& t) { t.targets[0].data = t.input.data() + 1; t.targets[0].capacity = 40; }, 5},
      {"buffer over the plan", [](ChmapCallTest& t) { t.targets[0].data = reinterpret_cast<uint8_t*>(&t.plan.outputs[7]); t.targets[0].capacity = 64; }, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reset_targets();
    const Bytes input_before = input;
    const ChannelMapPlan plan_before = plan;
    k.arrange(*this);
    ASSERT_EQ(chmap_apply(&plan, input.data(), input.size(), targets, 2), 0);
    EXPECT_EQ(targets[0].status, k.status0);
    EXPECT_EQ(targets[0].length, k.status0 == 0 ? need0 : 0u);
    EXPECT_EQ(targets[1].status, 0) << "the other target is unaffected";
    EXPECT_EQ(targets[1].length, kFrames * 2u);
    EXPECT_EQ(input, input_before);
    EXPECT_EQ(std::memcmp(&plan, &plan_before, sizeof plan), 0);
  }
}

// Targets that share memory: both usable and built get 5 and stay unwritten;
// an unusable one neither counts nor loses its own status.
TEST_F(ChmapCallTest, OverlappingTargets) {
  // Same buffer twice.
  targets[1].data = buf0.data() + 4;
  targets[1].capacity = 16;
  ASSERT_EQ(chmap_apply(&plan, input.data(), input.size(), targets, 2), 0);
  EXPECT_EQ(targets[0].status, 5);
  EXPECT_EQ(targets[1].status, 5);
  EXPECT_EQ(targets[0].length, 0u);
  EXPECT_EQ(buf0, Bytes(64, 0xEE));

  // A capacity above the limit makes target 0 unusable, so target 1 inside
  // it does not clash and is written.
  reset_targets();
  Bytes big(36865, 0xEE);
  targets[0].data = big.data();
  targets[0].capacity = big.size();
  targets[1].data = big.data() + 100;
  targets[1].capacity = 16;
  ASSERT_EQ(chmap_apply(&plan, input.data(), input.size(), targets, 2), 0);
  EXPECT_EQ(targets[0].status, 4);
  EXPECT_EQ(targets[1].status, 0);
  EXPECT_EQ(targets[1].length, kFrames * 2u);

  // An unbuilt entry's buffer still counts: the built target over it gets 5,
  // the unbuilt one keeps 2.
  ChannelMapConfig c = config(kFrames, 2, 3);
  add_output(c, 3, {1, 7});
  add_output(c, 2, {2});
  const ChannelMapPlan half = build(c);
  reset_targets();
  targets[1].data = buf0.data();
  ASSERT_EQ(chmap_apply(&half, input.data(), input.size(), targets, 2), 0);
  EXPECT_EQ(targets[0].status, 2);
  EXPECT_EQ(targets[1].status, 5);
  EXPECT_EQ(buf0, Bytes(64, 0xEE));
}

}  // namespace
}  // namespace quillon
