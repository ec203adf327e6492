// Repack window engine: anchoring, slot release, refusals, late ticks,
// re-anchoring, merged B legs, the restarted-sender rule, the receive pool
// and the handle table. Every test ends with the pool full again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "repack_pool.h"
#include "repack_table.h"
#include "repack_window.h"

namespace quillon {
namespace {

constexpr uint64_t kT0 = 5'000'000'000'000ull;  // an arbitrary monotonic start
constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kTs0 = 0xFFFFFF00u;         // the grid crosses the 32-bit wrap
constexpr uint32_t kSsrcBase = 0x10000000u;
constexpr uint16_t kSeqBase = 100;

struct In {
  uint32_t channels = 2;
  uint32_t pt = 97;
  bool has_b = false;
};

struct Emitted {
  uint32_t present = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  std::vector<int> first_byte;  // per input: first payload byte, -1 when absent
};

// What a test may change in a datagram before it is handed to the window.
struct Pkt {
  uint32_t ts = kTs0;
  uint16_t seq = 1;
  uint32_t ssrc = 0xAAAA0000u;
  uint8_t fill = 0x11;
  int pt = -1;              // -1: the input's payload type
  int payload_delta = 0;    // bytes added to the right payload length
  uint8_t padding = 0;      // RTP padding bytes appended (P bit set)
  uint8_t version = 2;
  int64_t length = -1;      // -1: the built length
};

class RepackWindowTest : public ::testing::Test {
 public:
  RtpWindowPool pool{};
  RepackWindow* w = nullptr;
  std::vector<Emitted> emitted;
  std::vector<In> inputs;
  uint32_t frames = 48;
  uint32_t bps = 3;

  void make(uint32_t frames_, uint32_t bps_, std::vector<In> ins) {
    frames = frames_;
    bps = bps_;
    inputs = ins;
    RepackWindowConfig c;
    c.frames = frames;
    c.bytes_per_sample = bps;
    c.input_count = static_cast<uint32_t>(ins.size());
    c.ssrc_base = kSsrcBase;
    c.seq_base = kSeqBase;
    for (size_t i = 0; i < ins.size(); ++i) c.inputs[i] = {ins[i].channels, ins[i].pt, ins[i].has_b};
    w = repack_window_create(&c);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(rtp_window_pool_init(&pool, repack_pool_size(w)), 0);
  }

  void TearDown() override {
    repack_window_free(w);
    w = nullptr;
    if (pool.count != 0) {
      EXPECT_EQ(rtp_window_pool_free_count(&pool), pool.count) << "a lease was not returned";
      rtp_window_pool_free(&pool);
    }
  }

  uint32_t free_leases() const { return rtp_window_pool_free_count(&pool); }

  // A datagram of `input` in a pool buffer.
  BufferLease packet(uint32_t input, const Pkt& p) {
    BufferLease l;
    EXPECT_EQ(rtp_window_pool_acquire(&pool, &l), 1);
    const uint64_t payload =
        static_cast<uint64_t>(inputs[input].channels) * frames * bps + p.payload_delta;
    uint8_t* d = l.data;
    d[0] = static_cast<uint8_t>((p.version << 6) | (p.padding ? 0x20 : 0));
    d[1] = static_cast<uint8_t>(p.pt >= 0 ? p.pt : inputs[input].pt);
    d[2] = p.seq >> 8;
    d[3] = p.seq & 0xFF;
    for (int k = 0; k < 4; ++k) d[4 + k] = static_cast<uint8_t>(p.ts >> (24 - 8 * k));
    for (int k = 0; k < 4; ++k) d[8 + k] = static_cast<uint8_t>(p.ssrc >> (24 - 8 * k));
    std::memset(d + 12, p.fill, payload);
    uint64_t len = 12 + payload;
    if (p.padding) {
      std::memset(d + len, 0xEE, p.padding);
      len += p.padding;
      d[len - 1] = p.padding;
    }
    l.length = p.length >= 0 ? static_cast<uint64_t>(p.length) : len;
    return l;
  }

  // `arrival` is the lease's arrival time (0: none, the window takes now).
  void feed(uint32_t input, const Pkt& p, uint64_t now, uint32_t leg = 0, int on_if = 1,
            uint64_t arrival = 0) {
    BufferLease l = packet(input, p);
    l.arrival = arrival;
    repack_window_dispatch(w, input, leg, &l, on_if, now);
    EXPECT_TRUE(lease_empty(l));
  }

  static int record(void* user, const RepackSlotView& v) {
    auto* self = static_cast<RepackWindowTest*>(user);
    Emitted e{v.present, v.timestamp, v.ssrc, v.sequence, {}};
    for (size_t i = 0; i < self->inputs.size(); ++i)
      e.first_byte.push_back((v.present >> i) & 1 ? v.payloads[i].data[0] : -1);
    self->emitted.push_back(e);
    return 0;
  }

  int tick(uint64_t now) { return repack_window_tick(w, now, record, this); }

  RepackInputStats stats(uint32_t input, uint64_t now) {
    RepackInputStats s;
    EXPECT_EQ(repack_window_input_stats(w, input, now, &s), 1);
    return s;
  }
};

// Creation accepts the three standard packet sizes with their span, interval
// and latency, and refuses every configuration outside the rules.
TEST_F(RepackWindowTest, CreationChecksConfiguration) {
  struct Row {
    const char* name;
    uint32_t frames, bps, count, channels, pt;
    bool ok;
  } rows[] = {
      {"6 frames L16", 6, 2, 2, 2, 96, true},       {"12 frames 40ch L24", 12, 3, 1, 40, 127, true},
      {"6 frames 64ch L24", 6, 3, 1, 64, 96, true},
      {"48 frames 10ch L24", 48, 3, 32, 10, 100, true},
      {"24 frames", 24, 3, 1, 2, 96, false},         {"4-byte samples", 48, 4, 1, 2, 96, false},
      {"no input", 48, 3, 0, 2, 96, false},          {"33 inputs", 48, 3, 33, 2, 96, false},
      {"0 channels", 48, 3, 1, 0, 96, false},        {"65 channels", 6, 2, 1, 65, 96, false},
      {"PT 95", 48, 3, 1, 2, 95, false},             {"PT 128", 48, 3, 1, 2, 128, false},
      {"1584-byte payload", 48, 3, 1, 11, 96, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RepackWindowConfig c;
    c.frames = r.frames;
    c.bytes_per_sample = r.bps;
    c.input_count = r.count;
    for (auto& in : c.inputs) in = {r.channels, r.pt, false};
    RepackWindow* x = repack_window_create(&c);
    EXPECT_EQ(x != nullptr, r.ok);
    if (x != nullptr) {
      EXPECT_EQ(x->slot_count * x->frames, 1536u);
      EXPECT_EQ(repack_packet_interval(x), r.frames * 1'000'000ull / 48);
      EXPECT_EQ(x->latency_ns, 10 * kMs);
      EXPECT_EQ(repack_pool_size(x), x->slot_count * r.count + 1);
    }
    repack_window_free(x);
  }
  // A B leg lengthens the latency and adds a merge's 256 places to the pool.
  RepackWindowConfig c;
  c.frames = 6;
  c.bytes_per_sample = 2;
  c.input_count = 3;
  for (auto& in : c.inputs) in = {2, 96, false};
  c.inputs[1].has_b = true;
  RepackWindow* x = repack_window_create(&c);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->latency_ns, 28 * kMs);
  EXPECT_EQ(repack_pool_size(x), 256u * 3 + 256 + 1);
  repack_window_free(x);
  // The variants: AM824 stereo and 96 kHz stereo, one input only.
  c.inputs[1].has_b = false;
  c.input_count = 1;
  c.frames = 48;
  c.bytes_per_sample = 4;
  x = repack_window_create_am824(&c);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->slot_count, 32u);
  repack_window_free(x);
  c.frames = 96;
  c.bytes_per_sample = 3;
  x = repack_window_create_96k(&c);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->slot_count, 32u);
  EXPECT_EQ(repack_packet_interval(x), 1'000'000u);
  repack_window_free(x);
  c.input_count = 2;
  EXPECT_EQ(repack_window_create_96k(&c), nullptr);
}

// Inputs 1..n before input 0 are dropped uncounted; input 0 anchors and the
// first slot is released exactly 10 ms later with the bases unchanged.
TEST_F(RepackWindowTest, InputZeroAnchorsTheWindow) {
  make(48, 3, {{}, {}});
  feed(1, {.fill = 0x22}, kT0);
  EXPECT_EQ(repack_window_deadline(w), 0u);
  RepackInputStats s1 = stats(1, kT0);
  EXPECT_EQ(s1.received, 1u);
  EXPECT_EQ(s1.accepted, 0u);
  EXPECT_EQ(s1.rejected, 0u);

  feed(0, {.fill = 0x01}, kT0 + 1 * kMs);
  feed(1, {.fill = 0x02}, kT0 + 1 * kMs);
  EXPECT_EQ(repack_window_deadline(w), kT0 + 11 * kMs);
  EXPECT_EQ(repack_window_due(w, kT0 + 11 * kMs - 1), 0);
  EXPECT_EQ(tick(kT0 + 11 * kMs - 1), 0);
  EXPECT_EQ(tick(kT0 + 11 * kMs), 1);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].present, 0b11u);
  EXPECT_EQ(emitted[0].timestamp, kTs0);
  EXPECT_EQ(emitted[0].ssrc, kSsrcBase);
  EXPECT_EQ(emitted[0].sequence, kSeqBase);
  EXPECT_EQ(emitted[0].first_byte, (std::vector<int>{0x01, 0x02}));
  EXPECT_EQ(stats(1, kT0).accepted, 1u);
}

// Consecutive slots come out one interval apart, across the timestamp wrap;
// an input absent from a slot leaves its bit clear and counts missing once.
TEST_F(RepackWindowTest, ReleasesSlotsWithPresenceMask) {
  make(48, 2, {{}, {}, {}});
  const uint32_t t1 = kTs0 + 48 * 5;  // past the 32-bit wrap
  feed(0, {.ts = kTs0, .fill = 1}, kT0);
  feed(1, {.ts = kTs0, .fill = 2}, kT0);
  feed(0, {.ts = kTs0 + 48, .fill = 3}, kT0 + kMs);
  feed(2, {.ts = kTs0 + 48, .fill = 4}, kT0 + kMs);
  feed(2, {.ts = t1, .fill = 5}, kT0 + kMs);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(tick(kT0 + 10 * kMs + k * kMs), 1);
  ASSERT_EQ(emitted.size(), 6u);
  EXPECT_EQ(emitted[0].present, 0b011u);
  EXPECT_EQ(emitted[1].present, 0b101u);
  EXPECT_EQ(emitted[1].first_byte, (std::vector<int>{3, -1, 4}));
  EXPECT_EQ(emitted[1].timestamp, kTs0 + 48);
  EXPECT_EQ(emitted[1].sequence, kSeqBase + 1);
  EXPECT_EQ(emitted[4].present, 0u);  // empty slots are emitted too
  EXPECT_EQ(emitted[5].present, 0b100u);
  EXPECT_EQ(emitted[5].timestamp, t1);
  EXPECT_EQ(stats(0, kT0).missing, 4u);
  EXPECT_EQ(stats(1, kT0).missing, 5u);
  EXPECT_EQ(stats(2, kT0).missing, 4u);
}

// Every defect is counted once in the input's `rejected` and its lease comes
// straight back to the pool.
TEST_F(RepackWindowTest, RefusesBadPackets) {
  struct Row {
    const char* name;
    std::function<void(RepackWindowTest&)> before;  // valid traffic first, if any
    Pkt p;
    int on_if;
  } rows[] = {
      {"wrong payload type", nullptr, {.pt = 98}, 1},
      {"payload one byte short", nullptr, {.payload_delta = -1}, 1},
      {"payload one byte long", nullptr, {.payload_delta = 1}, 1},
      {"off the 48-frame grid", nullptr, {.ts = kTs0 + 1}, 1},
      {"behind the release point", nullptr, {.ts = kTs0 - 48}, 1},
      {"32 slots ahead", nullptr, {.ts = kTs0 + 32 * 48}, 1},
      {"RTP version 1", nullptr, {.version = 1}, 1},
      {"1473 bytes long", nullptr, {.length = 1473}, 1},
      {"arrived on another interface", nullptr, {}, 0},
      {"second packet for one slot", [](RepackWindowTest& t) { t.feed(1, {}, kT0); }, {}, 1},
      {"SSRC changed",
       [](RepackWindowTest& t) { t.feed(1, {.ssrc = 7}, kT0); },
       {.ts = kTs0 + 48, .ssrc = 8},
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    make(48, 3, {{}, {}});
    feed(0, {}, kT0);
    if (r.before) r.before(*this);
    const RepackInputStats before = stats(1, kT0);
    feed(1, r.p, kT0 + kMs, 0, r.on_if);
    const RepackInputStats after = stats(1, kT0);
    EXPECT_EQ(after.received, before.received + 1);
    EXPECT_EQ(after.rejected, before.rejected + 1);
    EXPECT_EQ(after.accepted, before.accepted);
    EXPECT_EQ(free_leases(), pool.count - 1 - before.accepted);
    TearDown();
  }
}

// The last in-span slot (31 ahead) is still taken, and a padded datagram's
// payload view stops before its padding.
TEST_F(RepackWindowTest, AcceptsEdgeOfSpanAndPaddedPayload) {
  make(48, 3, {{}});
  feed(0, {.ts = kTs0, .padding = 4}, kT0);
  feed(0, {.ts = kTs0 + 31 * 48}, kT0);
  EXPECT_EQ(stats(0, kT0).accepted, 2u);
  const RepackSlot& first = w->slots[0];
  EXPECT_EQ(first.payloads[0].length, 2u * 48 * 3);
  EXPECT_EQ(first.payloads[0].data, first.leases[0].data + 12);
}

// A tick 3.5 intervals late drops three slots uncounted and emits the fourth
// with its sequence number three above the one that would have followed.
TEST_F(RepackWindowTest, LateTickDropsWholeIntervals) {
  make(48, 3, {{}, {}});
  for (uint32_t k = 0; k < 6; ++k) feed(0, {.ts = kTs0 + 48 * k, .fill = uint8_t(k)}, kT0);
  ASSERT_EQ(tick(kT0 + 10 * kMs), 1);
  const uint16_t next = static_cast<uint16_t>(emitted[0].sequence + 1);
  ASSERT_EQ(tick(kT0 + 11 * kMs + 3 * kMs + kMs / 2), 1);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].sequence, static_cast<uint16_t>(next + 3));
  EXPECT_EQ(emitted[1].timestamp, kTs0 + 4 * 48);
  EXPECT_EQ(emitted[1].first_byte[0], 4);
  EXPECT_EQ(stats(1, kT0).missing, 2u);  // emitted slots only
  EXPECT_EQ(stats(0, kT0).missing, 0u);
  EXPECT_EQ(repack_window_deadline(w), kT0 + 15 * kMs);
  EXPECT_EQ(free_leases(), pool.count - 1);  // only slot 5 still waits
}

// A pass held up 3.5 intervals catches up before it hands its datagrams
// over: the three overdue slots go uncounted, the slot now due stays, so a
// packet for it that waited out the hold-up is taken and leaves with it, one
// for a dropped slot is refused, and one a whole span beyond the old release
// point fits. The tick that follows emits the due slot with its sequence
// number three above the one that would have followed.
TEST_F(RepackWindowTest, CatchUpDropsOverdueSlotsAndKeepsTheDueOne) {
  make(48, 3, {{}});
  feed(0, {.ts = kTs0, .fill = 0}, kT0);
  feed(0, {.ts = kTs0 + 48, .fill = 1}, kT0);
  ASSERT_EQ(tick(kT0 + 10 * kMs), 1);
  const uint16_t next = static_cast<uint16_t>(emitted[0].sequence + 1);
  const uint64_t held = kT0 + 11 * kMs + 3 * kMs + kMs / 2;
  EXPECT_EQ(repack_window_catch_up(w, kT0 + 11 * kMs + kMs / 2), 0);
  EXPECT_EQ(repack_window_deadline(w), kT0 + 11 * kMs) << "less than an interval: nothing dropped";
  EXPECT_EQ(repack_window_catch_up(w, held), 0);
  EXPECT_EQ(repack_window_deadline(w), kT0 + 14 * kMs);
  EXPECT_EQ(emitted.size(), 1u) << "the due slot is not released by a catch-up";
  feed(0, {.ts = kTs0 + 2 * 48, .fill = 2}, held);   // its slot was dropped
  feed(0, {.ts = kTs0 + 4 * 48, .fill = 4}, held);   // the slot now due
  feed(0, {.ts = kTs0 + 35 * 48, .fill = 35}, held);  // 31 slots ahead of it
  EXPECT_EQ(stats(0, held).rejected, 1u);
  EXPECT_EQ(stats(0, held).accepted, 4u);
  ASSERT_EQ(tick(held), 1);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].sequence, static_cast<uint16_t>(next + 3));
  EXPECT_EQ(emitted[1].timestamp, kTs0 + 4 * 48);
  EXPECT_EQ(emitted[1].first_byte[0], 4);
  EXPECT_EQ(stats(0, held).missing, 0u) << "dropped slots count nothing";
  EXPECT_EQ(repack_window_deadline(w), kT0 + 15 * kMs);
}

// After 100 ms without a placed packet the window forgets everything and the
// next anchoring sends with SSRC S - 0x61C88647 and sequence Q - 25033.
TEST_F(RepackWindowTest, ReanchorsAfterIdleWithNextBases) {
  make(12, 2, {{}, {}});
  feed(0, {.ts = kTs0, .ssrc = 1}, kT0);
  feed(1, {.ts = kTs0 + 12, .ssrc = 2}, kT0);
  ASSERT_EQ(tick(kT0 + 10 * kMs), 1);
  repack_window_evict_idle(w, kT0 + 100 * kMs - 1);
  EXPECT_NE(repack_window_deadline(w), 0u);
  repack_window_evict_idle(w, kT0 + 100 * kMs);
  EXPECT_EQ(repack_window_deadline(w), 0u);
  EXPECT_EQ(free_leases(), pool.count);

  // Both senders restarted with new SSRCs and a new timestamp base.
  const uint64_t t = kT0 + 200 * kMs;
  feed(0, {.ts = 12345 * 12, .ssrc = 3}, t);
  feed(1, {.ts = 12345 * 12, .ssrc = 4}, t);
  ASSERT_EQ(tick(t + 10 * kMs), 1);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].ssrc, kSsrcBase - 0x61C88647u);
  EXPECT_EQ(emitted[1].sequence, static_cast<uint16_t>(kSeqBase - 25033));
  EXPECT_EQ(emitted[1].timestamp, 12345u * 12);
  EXPECT_EQ(emitted[1].present, 0b11u);
  EXPECT_EQ(w->anchor_count, 2u);
}

// A merged input: the B copy of the same datagram is a duplicate, a B copy
// with other bytes a mismatch counted as rejected; packets reach the window
// through the drain, and the first slot waits 28 ms.
TEST_F(RepackWindowTest, MergedInputDeduplicatesAndCountsMismatches) {
  make(48, 3, {{.has_b = true}});
  feed(0, {.ts = kTs0, .seq = 10, .fill = 5}, kT0, 0);
  feed(0, {.ts = kTs0, .seq = 10, .fill = 5}, kT0 + kMs, 1);
  feed(0, {.ts = kTs0 + 48, .seq = 11, .fill = 6}, kT0 + kMs, 0);
  feed(0, {.ts = kTs0 + 48, .seq = 11, .fill = 9}, kT0 + kMs, 1);
  EXPECT_EQ(stats(0, kT0).accepted, 0u);  // still in the merge
  repack_window_drain(w, 0, kT0 + kMs);
  EXPECT_EQ(repack_window_deadline(w), kT0 + kMs + 28 * kMs);

  const RepackInputStats s = stats(0, kT0 + kMs);
  EXPECT_EQ(s.received, 4u);
  EXPECT_EQ(s.accepted, 2u);
  EXPECT_EQ(s.rejected, 1u);
  ASSERT_EQ(s.leg_count, 2u);
  EXPECT_EQ(s.legs[0].received, 2u);
  EXPECT_EQ(s.legs[1].received, 2u);
  EXPECT_EQ(s.legs[1].duplicates, 1u);
  EXPECT_EQ(s.legs[1].rejected, 1u);
  EXPECT_EQ(s.legs[0].rejected, 0u);
  EXPECT_TRUE(s.legs[0].active);
  EXPECT_TRUE(s.legs[1].active);
  EXPECT_FALSE(stats(0, kT0 + kMs + 2'000'000'001).legs[0].active);

  ASSERT_EQ(tick(kT0 + 29 * kMs), 1);
  EXPECT_EQ(emitted[0].first_byte[0], 5);

  // Going idle clears the merge; its counts and the legs' activity carry over.
  repack_window_evict_idle(w, kT0 + 200 * kMs);
  ASSERT_EQ(repack_window_deadline(w), 0u);
  const RepackInputStats idle = stats(0, kT0 + 200 * kMs);
  EXPECT_EQ(idle.legs[1].received, 2u);
  EXPECT_EQ(idle.legs[1].duplicates, 1u);
  EXPECT_EQ(idle.legs[1].rejected, 1u);
  EXPECT_TRUE(idle.legs[0].active);
  EXPECT_TRUE(idle.legs[1].active);
}

// A datagram that is too long or off-interface on a merged leg counts as
// invalid on that leg and as rejected on the input.
TEST_F(RepackWindowTest, MergedLegRefusalsCountOnTheLeg) {
  make(48, 3, {{.has_b = true}});
  feed(0, {.length = 1473}, kT0, 1);
  feed(0, {}, kT0, 0, 0);
  const RepackInputStats s = stats(0, kT0);
  EXPECT_EQ(s.rejected, 2u);
  EXPECT_EQ(s.legs[0].rejected, 1u);
  EXPECT_EQ(s.legs[1].rejected, 1u);
  EXPECT_EQ(s.legs[0].received, 1u);
  EXPECT_EQ(s.legs[1].received, 1u);
}

// The merge holds packets behind a missing one for 20 ms; a drain releases
// them when that time has passed, even with no new datagram.
TEST_F(RepackWindowTest, DrainReleasesHeldPacketsAfterWait) {
  make(48, 3, {{.has_b = true}});
  feed(0, {.ts = kTs0, .seq = 1}, kT0, 0);
  feed(0, {.ts = kTs0 + 96, .seq = 3}, kT0 + 2 * kMs, 1);
  repack_window_drain(w, 0, kT0 + 2 * kMs);
  EXPECT_EQ(stats(0, kT0).accepted, 1u);
  repack_window_drain(w, 0, kT0 + 22 * kMs - 1);
  EXPECT_EQ(stats(0, kT0).accepted, 1u);
  repack_window_drain(w, 0, kT0 + 22 * kMs);
  EXPECT_EQ(stats(0, kT0).accepted, 2u);
}

// A datagram carries its arrival time into the window, which a late pass
// may follow by a long way: the legs' activity and the merge's skew go by
// when the copies arrived, the anchoring by when the window placed them.
TEST_F(RepackWindowTest, ArrivalTimesDriveActivityAndSkew) {
  make(48, 3, {{}, {.has_b = true}});
  const uint64_t pass = kT0 + 1'000 * kMs;  // the pass that reads them all
  feed(0, {.ts = kTs0, .seq = 1}, pass, 0, 1, kT0);
  feed(1, {.ts = kTs0, .seq = 1}, pass, 0, 1, kT0 + 1 * kMs);
  feed(1, {.ts = kTs0, .seq = 1}, pass, 1, 1, kT0 + 4 * kMs);
  repack_window_drain(w, 1, pass);
  EXPECT_EQ(repack_window_deadline(w), pass + 28 * kMs);
  EXPECT_EQ(stats(1, pass).accepted, 1u);

  SkewReading skew;
  ASSERT_EQ(merge_read_skew(w->inputs[1].merge, &skew), 1);
  EXPECT_TRUE(skew.valid);
  EXPECT_EQ(skew.skew_ns, 3 * static_cast<int64_t>(kMs)) << "B came 3 ms after A";

  // 2.5 s after they arrived, 1.5 s after the pass: every leg is quiet.
  const uint64_t later = kT0 + 2'500 * kMs;
  EXPECT_FALSE(stats(0, later).legs[0].active);
  EXPECT_FALSE(stats(1, later).legs[0].active);
  EXPECT_FALSE(stats(1, later).legs[1].active);
  EXPECT_TRUE(stats(0, kT0 + 1'900 * kMs).legs[0].active);
}

// Input 1's sender restarts with a new SSRC while input 0 keeps the window
// anchored: it is refused for 2 s, then its SSRC (and merge) are forgotten
// and it is taken again.
class RestartedSender : public RepackWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartedSender, IsTakenAgainAfterTwoSecondsOfRefusals) {
  const bool merged = GetParam();
  make(48, 2, {{}, {.has_b = merged}});
  uint16_t seq1 = 40000;
  uint64_t switched_at = 0, retaken_at = 0;
  uint64_t accepted_before = 0;
  for (uint32_t k = 0; k < 2600; ++k) {
    const uint64_t now = kT0 + k * kMs;
    const uint32_t ts = kTs0 + 48 * k;
    const bool restarted = k >= 300;
    if (k == 300) {
      switched_at = now;
      accepted_before = stats(1, now).accepted;
      seq1 = 7;  // a new sequence base too
    }
    feed(0, {.ts = ts, .seq = uint16_t(k)}, now);
    feed(1, {.ts = ts, .seq = seq1++, .ssrc = restarted ? 0xBEEFu : 0xCAFEu}, now, 0);
    if (merged) repack_window_drain(w, 1, now);
    if (restarted && retaken_at == 0 && stats(1, now).accepted > accepted_before) retaken_at = now;
    while (tick(now) == 1) {
    }
  }
  ASSERT_NE(retaken_at, 0u);
  EXPECT_GE(retaken_at - switched_at, 2'000 * kMs);
  EXPECT_LE(retaken_at - switched_at, 2'030 * kMs);  // plus the merge's hold, when merged
  EXPECT_EQ(repack_window_deadline(w) != 0, true);
  EXPECT_GT(stats(1, kT0 + 2600 * kMs).accepted, accepted_before + 290);  // the last 300 ms again
  if (merged) {
    EXPECT_EQ(stats(1, kT0 + 2600 * kMs).legs[0].received, 2600u);  // carried over the reset
  }
}

INSTANTIATE_TEST_SUITE_P(Window, RestartedSender, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Merged" : "Plain"; });

// The pool hands out each buffer once and takes back only its own entries.
TEST(RtpWindowPool, LendsEachBufferOnceAndChecksReturns) {
  RtpWindowPool pool{};
  ASSERT_EQ(rtp_window_pool_init(&pool, 3), 0);
  BufferLease a, b, c, d;
  ASSERT_EQ(rtp_window_pool_acquire(&pool, &a), 1);
  ASSERT_EQ(rtp_window_pool_acquire(&pool, &b), 1);
  ASSERT_EQ(rtp_window_pool_acquire(&pool, &c), 1);
  EXPECT_EQ(rtp_window_pool_acquire(&pool, &d), 0);
  EXPECT_EQ(a.length, 1473u);
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(rtp_window_pool_free_count(&pool), 0u);
  lease_release(b);
  EXPECT_EQ(rtp_window_pool_free_count(&pool), 1u);
  ASSERT_EQ(rtp_window_pool_acquire(&pool, &d), 1);
  EXPECT_EQ(d.data, pool.buffers + 1473);  // b's buffer came back

  RtpWindowPoolEntry foreign{&pool, kPoolLent};
  EXPECT_DEATH(rtp_window_pool_release(&foreign, 0), "e >= p->entry");
  BufferLease copy = a;
  lease_release(a);
  EXPECT_DEATH(lease_release(copy), "returned twice");
  lease_release(c);
  lease_release(d);
  EXPECT_EQ(rtp_window_pool_free_count(&pool), 3u);
  rtp_window_pool_free(&pool);
}

// The handle table: attach takes the window over, handles are checked by
// index, table and serial, and a failed emit takes the window out of work.
class RepackEngineTest : public RepackWindowTest {
 protected:
  RepackEngine* table = nullptr;
  RepackHandle h;
  int emit_result = 0;
  std::function<void()> inside_emit;

  static int emit(void* user, const RepackSlotView& v) {
    auto* self = static_cast<RepackEngineTest*>(user);
    record(static_cast<RepackWindowTest*>(self), v);
    if (self->inside_emit) self->inside_emit();
    return self->emit_result;
  }

  void attach() {
    table = repack_engine_create(2, 77);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(repack_engine_attach(table, &w, emit, this, &h), 1);
    EXPECT_EQ(w, nullptr);
  }

  void TearDown() override {
    repack_engine_free(table);
    RepackWindowTest::TearDown();
  }

  // Frees the table with its window, and the pool once every lease is back
  // in it, so that the next row of a table of cases starts afresh.
  void start_over() {
    repack_engine_free(table);
    table = nullptr;
    w = nullptr;
    emitted.clear();
    EXPECT_EQ(free_leases(), pool.count);
    rtp_window_pool_free(&pool);
    pool = RtpWindowPool{};
  }

  int dispatch(RepackHandle handle, uint32_t input, const Pkt& p, uint64_t now,
               uint64_t arrival = 0) {
    BufferLease l = packet(input, p);
    l.arrival = arrival;
    const int rc = repack_engine_dispatch(table, handle, input, 0, &l, 1, now);
    EXPECT_TRUE(lease_empty(l));
    return rc;
  }
};

TEST_F(RepackEngineTest, ChecksHandlesAndTakesWindowsOver) {
  EXPECT_EQ(repack_engine_create(0, 1), nullptr);
  EXPECT_EQ(repack_engine_create(33, 1), nullptr);
  EXPECT_EQ(repack_engine_create(1, 0), nullptr);
  make(48, 3, {{}});
  RepackWindow* kept = w;
  attach();
  EXPECT_EQ(repack_engine_attach(table, &kept, emit, this, &h), 0);  // already attached

  RepackHandle wrong_serial = h, wrong_table = h, wrong_index = h;
  wrong_serial.serial += 1;
  wrong_table.table_id = 78;
  wrong_index.index = 1;
  for (RepackHandle bad : {wrong_serial, wrong_table, wrong_index, RepackHandle{}}) {
    EXPECT_EQ(dispatch(bad, 0, {}, kT0), 0);
    EXPECT_EQ(repack_engine_drain(table, bad, 0, kT0), 0);
    EXPECT_EQ(repack_engine_detach(table, bad), nullptr);
  }
  EXPECT_EQ(free_leases(), pool.count);
  EXPECT_EQ(dispatch(h, 0, {}, kT0), 1);
  EXPECT_EQ(repack_engine_next_deadline(table), kT0 + 10 * kMs);
  EXPECT_EQ(repack_engine_tick(table, kT0 + 10 * kMs, kT0 + 10 * kMs), 1u);

  w = repack_engine_detach(table, h);
  EXPECT_EQ(w, kept);
  EXPECT_EQ(repack_engine_detach(table, h), nullptr);
  // Re-attached, the same window gets a new serial; the old handle stays dead.
  RepackHandle again;
  ASSERT_EQ(repack_engine_attach(table, &w, emit, this, &again), 1);
  EXPECT_NE(again.serial, h.serial);
  EXPECT_EQ(dispatch(h, 0, {}, kT0), 0);
}

// An emit failure fails the tick, marks the window failed for good and stops
// its deadline, dispatches and drains; its statistics stay readable.
TEST_F(RepackEngineTest, EmitFailureFailsTheWindow) {
  make(48, 3, {{}});
  attach();
  ASSERT_EQ(dispatch(h, 0, {}, kT0), 1);
  emit_result = -1;
  EXPECT_EQ(repack_engine_tick(table, kT0 + 10 * kMs, kT0 + 10 * kMs), 1ull << 32);
  EXPECT_EQ(repack_engine_is_failed(table, h), 1);
  EXPECT_EQ(repack_engine_next_deadline(table), 0u);
  EXPECT_EQ(dispatch(h, 0, {.ts = kTs0 + 48}, kT0 + 11 * kMs), 0);
  EXPECT_EQ(repack_engine_tick(table, kT0 + 20 * kMs, kT0 + 20 * kMs), 0u);
  RepackInputStats s;
  EXPECT_EQ(repack_engine_input_stats(table, h, 0, kT0, &s), 1);
  EXPECT_EQ(s.accepted, 1u);
}

// The window goes idle by arrivals: the next datagram re-anchors when it
// arrived 100 ms or more after the packet placed last arrived, whatever the
// times of the passes that took them; a release judges it at its reach,
// up to which every arrival has been dispatched. Each case places input
// 0's first packet (arrival 0) in a pass 0.5 ms later.
TEST_F(RepackEngineTest, IdleIsJudgedByArrival) {
  constexpr uint64_t kUs = 1'000;
  struct Case {
    const char* name;
    bool by_release;   // judged by a release at `pass` with reach `at`
    uint64_t at;       // the next datagram's arrival, or the release's reach
    uint64_t pass;     // the pass that dispatches it, or releases
    bool reanchored;
  };
  const Case cases[] = {
      {"datagram 99.999 ms later, taken 100.9 ms after", false, 99'999 * kUs, 100'900 * kUs, false},
      {"datagram 100.000 ms later, taken 100.5 ms after", false, 100'000 * kUs, 100'500 * kUs, true},
      {"datagram 2 ms later, taken 150 ms after", false, 2 * kMs, 150 * kMs, false},
      {"release reaching 99.999 ms", true, 99'999 * kUs, 100'500 * kUs, false},
      {"release reaching 100.000 ms", true, 100'000 * kUs, 100'500 * kUs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(48, 3, {{}, {}});
    attach();
    const RepackWindow* window = table->entries[h.index].window;
    ASSERT_EQ(dispatch(h, 0, {}, kT0 + 500 * kUs, kT0), 1);
    if (c.by_release) {
      RepackReleaseHold hold;
      EXPECT_EQ(repack_engine_release(table, hold, kT0 + c.pass, kT0 + c.at),
                c.reanchored ? 0u : 1u);
      EXPECT_EQ(window->deadline == 0, c.reanchored);
      // The next packet anchors afresh only after an idle release.
      ASSERT_EQ(dispatch(h, 0, {.ts = kTs0 + 48 * 101}, kT0 + c.pass, kT0 + c.at + 1), 1);
    } else {
      ASSERT_EQ(dispatch(h, 0, {.ts = kTs0 + 48}, kT0 + c.pass, kT0 + c.at), 1);
      EXPECT_EQ(window->inputs[0].accepted, 2u);
    }
    EXPECT_EQ(window->anchor_count, c.reanchored ? 2u : 1u);
    start_over();
  }
}

// A datagram the system did not stamp (arrival 0, unknown) judges no
// idleness on its own: queued behind stamped ones and taken by a pass
// 150 ms after they arrived, it keeps the anchoring and is placed, and
// then stands at that pass's time, so the release's reach at that pass
// finds the window busy. A stamped datagram from as long after re-anchors.
TEST_F(RepackEngineTest, DatagramWithoutStampNeverEndsAPauseOnItsOwn) {
  for (const bool stamped : {false, true}) {
    SCOPED_TRACE(stamped ? "stamped 150 ms later" : "without a stamp");
    make(48, 3, {{}});
    attach();
    const RepackWindow* window = table->entries[h.index].window;
    const uint64_t pass = kT0 + 150 * kMs;
    // Three packets arrived 1 ms apart; a pass 150 ms later takes them, and
    // the unstamped (or late-stamped) fourth behind them.
    for (uint16_t k = 0; k < 3; ++k)
      ASSERT_EQ(dispatch(h, 0, {.ts = kTs0 + 48u * k, .seq = uint16_t(1 + k)}, pass, kT0 + k * kMs),
                1);
    ASSERT_EQ(dispatch(h, 0, {.ts = kTs0 + 48 * 3, .seq = 4}, pass, stamped ? pass : 0), 1);
    EXPECT_EQ(window->anchor_count, stamped ? 2u : 1u);
    EXPECT_EQ(window->inputs[0].accepted, 4u);
    RepackReleaseHold hold;
    EXPECT_EQ(repack_engine_release(table, hold, pass + 10 * kMs, pass + 10 * kMs), 1u);
    EXPECT_EQ(window->anchor_count, stamped ? 2u : 1u) << "re-anchored by the release";
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].timestamp, stamped ? kTs0 + 48 * 3 : kTs0);
    start_over();
  }
}

// Idleness runs from the newest arrival placed: a merged input's packet that
// its merge held for a missing one reaches the window after a newer packet
// of input 1, and must not move the start of a pause back. Input 2's held
// packet arrived at 1 ms, input 1's latest at 15 ms; a datagram at 114.9 ms
// keeps the anchoring (99.9 ms after the newest), one at 115 ms re-anchors.
TEST_F(RepackEngineTest, IdleRunsFromTheNewestArrivalPlaced) {
  for (const uint64_t next_us : {114'900ull, 115'000ull}) {
    SCOPED_TRACE(next_us);
    make(48, 3, {{}, {.has_b = true}});
    attach();
    const RepackWindow* window = table->entries[h.index].window;
    auto input_two = [&](uint16_t seq, uint64_t arrival, uint64_t now) {
      BufferLease l = packet(1, {.ts = kTs0 + 48u * (seq - 1u), .seq = seq, .ssrc = 0xBBBB0000u});
      l.arrival = arrival;
      ASSERT_EQ(repack_engine_dispatch(table, h, 1, 0, &l, 1, now), 1);
      ASSERT_EQ(repack_engine_drain(table, h, 1, now), 1);
    };
    ASSERT_EQ(dispatch(h, 0, {.ts = kTs0, .seq = 1}, kT0 + 1 * kMs, kT0), 1);
    input_two(1, kT0, kT0 + 1 * kMs);
    input_two(3, kT0 + 1 * kMs, kT0 + 2 * kMs);  // 2 is missing: the merge holds 3 for 20 ms
    ASSERT_EQ(dispatch(h, 0, {.ts = kTs0 + 48, .seq = 2}, kT0 + 16 * kMs, kT0 + 15 * kMs), 1);
    ASSERT_EQ(repack_engine_drain(table, h, 1, kT0 + 22 * kMs), 1);
    ASSERT_EQ(window->inputs[1].accepted, 2u) << "the held packet was not placed";
    EXPECT_EQ(window->last_insert, kT0 + 15 * kMs);
    ASSERT_EQ(dispatch(h, 0, {.ts = kTs0 + 96, .seq = 3}, kT0 + 116 * kMs, kT0 + next_us * 1'000),
              1);
    EXPECT_EQ(window->anchor_count, next_us < 115'000 ? 1u : 2u);
    start_over();
  }
}

// A release held back for a leg's backlog keeps its pass's time: the pass
// that works the backlog off, more than an interval past the slot's
// deadline, neither drops the held slot as overdue nor releases a later one
// first. Six frames: one slot every 125 us.
TEST_F(RepackEngineTest, ReleaseHeldForABacklogIsNotDropped) {
  constexpr uint64_t kUs = 1'000;
  make(6, 2, {{}});
  attach();
  ASSERT_EQ(dispatch(h, 0, {.fill = 0x31}, kT0, kT0), 1);
  ASSERT_EQ(dispatch(h, 0, {.ts = kTs0 + 6, .seq = 2, .fill = 0x32}, kT0, kT0), 1);
  const uint64_t due = kT0 + 10 * kMs;
  ASSERT_EQ(repack_engine_next_deadline(table), due);
  RepackReleaseHold hold;

  // The first pass finds slot 0 due, but its reach stops short of it.
  uint64_t pass = due + 100 * kUs;
  EXPECT_EQ(repack_engine_catch_up(table, repack_release_time(hold, pass)), 0u);
  EXPECT_EQ(repack_engine_release(table, hold, pass, due - 1), 0u);
  EXPECT_EQ(hold.at, pass);
  // The backlog is worked off 30 us after a whole interval had gone by.
  pass = due + 155 * kUs;
  EXPECT_EQ(repack_engine_catch_up(table, repack_release_time(hold, pass)), 0u);
  EXPECT_EQ(repack_engine_release(table, hold, pass, pass), 1u);
  EXPECT_EQ(hold.at, due + 125 * kUs) << "the hold moves on to slot 1's deadline";
  // Slot 1, due meanwhile, follows in the next pass.
  pass += 5 * kUs;
  EXPECT_EQ(repack_engine_catch_up(table, repack_release_time(hold, pass)), 0u);
  EXPECT_EQ(repack_engine_release(table, hold, pass, pass), 1u);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].timestamp, kTs0);
  EXPECT_EQ(emitted[0].first_byte, std::vector<int>{0x31}) << "the held slot lost its audio";
  EXPECT_EQ(emitted[1].timestamp, kTs0 + 6);
  EXPECT_EQ(emitted[1].first_byte, std::vector<int>{0x32});
}

// The passes that work a backlog off take time of their own: slots that
// come due meanwhile are released after the held one, one per pass and
// each as of its own deadline, though the next pass comes more than a
// whole interval after them; once a pass finds the next slot less than an
// interval overdue it goes by its own time, and a pass the machine held
// later drops what is overdue as before. Six frames with a B leg: one slot
// every 125 us, 28 ms of latency in a 32 ms span.
TEST_F(RepackEngineTest, SlotsThatCameDueWhileABacklogWasWorkedOffAreNotDropped) {
  constexpr uint64_t kUs = 1'000;
  make(6, 2, {{.has_b = true}});
  attach();
  for (uint16_t k = 0; k < 6; ++k) {
    BufferLease l =
        packet(0, {.ts = kTs0 + 6u * k, .seq = uint16_t(1 + k), .fill = uint8_t(0x40 + k)});
    l.arrival = kT0;
    ASSERT_EQ(repack_engine_dispatch(table, h, 0, 0, &l, 1, kT0), 1);
    ASSERT_EQ(repack_engine_drain(table, h, 0, kT0), 1);
  }
  const uint64_t due = kT0 + 28 * kMs;
  ASSERT_EQ(repack_engine_next_deadline(table), due);
  RepackReleaseHold hold;
  // One pass: its catch-up, then its release with the given reach.
  auto pass = [&](uint64_t at, uint64_t reach) {
    EXPECT_EQ(repack_engine_catch_up(table, repack_release_time(hold, at)) >> 32, 0u);
    return repack_engine_release(table, hold, at, reach);
  };
  EXPECT_EQ(pass(due + 100 * kUs, due - 1), 0u);          // held for a backlog
  EXPECT_EQ(pass(due + 155 * kUs, due + 155 * kUs), 1u);  // slot 0; slot 1 due at +125
  EXPECT_EQ(pass(due + 400 * kUs, due + 400 * kUs), 1u);  // slot 1, 275 us overdue
  EXPECT_EQ(pass(due + 405 * kUs, due + 405 * kUs), 1u);  // slot 2, 155 us overdue
  EXPECT_EQ(pass(due + 410 * kUs, due + 410 * kUs), 1u);  // slot 3, 35 us: its own time
  EXPECT_EQ(hold.at, 0u);
  // Held 200 us by the machine: slot 4 is a whole interval overdue and goes.
  EXPECT_EQ(pass(due + 700 * kUs, due + 700 * kUs), 1u);
  std::vector<uint32_t> slots;
  for (const Emitted& e : emitted) {
    slots.push_back((e.timestamp - kTs0) / 6);
    EXPECT_EQ(e.first_byte[0], int(0x40 + slots.back()))
        << "slot " << slots.back() << " lost its audio";
  }
  EXPECT_EQ(slots, (std::vector<uint32_t>{0, 1, 2, 3, 5}));
}

// A hold moved on past the held slot lasts only while it trails the pass by
// less than the window's room beyond its latency (32 - 28 - 0.125 ms with a
// B leg): packets arriving later would not fit the span. A pass 5 ms after
// the held slot's release goes by its own time and drops what is overdue.
TEST_F(RepackEngineTest, AHoldTrailingByMoreThanTheRoomGivesWay) {
  constexpr uint64_t kUs = 1'000;
  make(6, 2, {{.has_b = true}});
  attach();
  BufferLease l = packet(0, {.fill = 0x40});
  l.arrival = kT0;
  ASSERT_EQ(repack_engine_dispatch(table, h, 0, 0, &l, 1, kT0), 1);
  ASSERT_EQ(repack_engine_drain(table, h, 0, kT0), 1);
  const uint64_t due = kT0 + 28 * kMs;
  RepackReleaseHold hold;
  EXPECT_EQ(repack_engine_release(table, hold, due + 100 * kUs, due - 1), 0u);
  EXPECT_EQ(repack_engine_release(table, hold, due + 155 * kUs, due + 155 * kUs), 1u);
  const uint64_t next = due + 125 * kUs;
  EXPECT_EQ(repack_release_time(hold, next + 3'874 * kUs), next);
  const uint64_t late = next + 3'875 * kUs;
  EXPECT_EQ(repack_release_time(hold, late), late);
  EXPECT_EQ(repack_engine_catch_up(table, repack_release_time(hold, late)), 0u);
  EXPECT_EQ(repack_engine_next_deadline(table), due + 32 * 125 * kUs) << "31 overdue slots dropped";
}

// Table operations from inside an emit are refused: the table is busy.
TEST_F(RepackEngineTest, RefusesReentryFromEmit) {
  make(48, 3, {{}});
  attach();
  ASSERT_EQ(dispatch(h, 0, {}, kT0), 1);
  int nested = -1;
  uint64_t nested_deadline = 1;
  inside_emit = [&] {
    nested = dispatch(h, 0, {.ts = kTs0 + 48}, kT0);
    nested_deadline = repack_engine_next_deadline(table);
  };
  EXPECT_EQ(repack_engine_tick(table, kT0 + 10 * kMs, kT0 + 10 * kMs), 1u);
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(nested_deadline, 0u);
  EXPECT_EQ(repack_engine_is_failed(table, h), 0);
}

}  // namespace
}  // namespace quillon
