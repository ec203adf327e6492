// A/B redundancy merge: ordering, duplicates, mismatches, waiting and
// skipping, jump limits, leg activity, skew record, AM824 pre-check, copy-mode
// header rewriting and lease ownership.
//
// Packets are named by their index n in the stream: sequence number
// kSeq0 + n (mod 2^16) and timestamp kTs0 + 48 n (mod 2^32). Both bases sit
// just below their wrap, so every scenario crosses the wrap of both numbers.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "merge.h"

namespace quillon {
namespace {

constexpr uint8_t kPt = 96;
constexpr uint32_t kFrames = 48;
constexpr uint64_t kPcmBytes = 288;  // 48 frames x 2 channels x 3 bytes (L24)
constexpr uint32_t kSsrc = 0x11223344;
constexpr uint16_t kSeq0 = 65530;
constexpr uint32_t kTs0 = 0xFFFFFF00u;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kT0 = 5'000 * kMs;  // when merge_init ran
constexpr uint32_t A = 0;
constexpr uint32_t B = 1;

uint16_t seq_of(int64_t n) { return static_cast<uint16_t>(kSeq0 + n); }
uint32_t ts_of(int64_t n) { return static_cast<uint32_t>(kTs0 + static_cast<uint64_t>(kFrames) * n); }

struct PacketSpec {
  int64_t n = 0;
  uint32_t ts_offset_frames = 0;  // added to the index's timestamp
  uint32_t ssrc = kSsrc;
  uint8_t pt = kPt;
  bool marker = false;
  uint8_t csrc_count = 0;
  uint16_t extension_words = 0;
  bool extension = false;
  uint8_t padding = 0;
  uint8_t salt = 0;  // changes the payload bytes
  uint64_t payload_bytes = kPcmBytes;
  std::vector<uint8_t> payload;  // when set, used instead of the generated one
};

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x >> 16));
  put16(v, static_cast<uint16_t>(x));
}

std::vector<uint8_t> payload_of(const PacketSpec& s) {
  if (!s.payload.empty()) return s.payload;
  std::vector<uint8_t> p(s.payload_bytes);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(s.n * 7 + i * 13 + s.salt);
  return p;
}

// RFC 3550 section 5.1 layout, written field by field.
std::vector<uint8_t> build(const PacketSpec& s) {
  std::vector<uint8_t> v;
  v.push_back(static_cast<uint8_t>(0x80 | (s.padding ? 0x20 : 0) | (s.extension ? 0x10 : 0) | s.csrc_count));
  v.push_back(static_cast<uint8_t>((s.marker ? 0x80 : 0) | s.pt));
  put16(v, seq_of(s.n));
  put32(v, ts_of(s.n) + s.ts_offset_frames * kFrames);
  put32(v, s.ssrc);
  for (uint8_t i = 0; i < s.csrc_count; ++i) put32(v, 0xC0C0C000u + i);
  if (s.extension) {
    put16(v, 0xBEDE);
    put16(v, s.extension_words);
    for (uint16_t i = 0; i < s.extension_words; ++i) put32(v, 0xE0E0E000u + i);
  }
  const auto payload = payload_of(s);
  v.insert(v.end(), payload.begin(), payload.end());
  if (s.padding) {
    for (uint8_t i = 1; i < s.padding; ++i) v.push_back(0);
    v.push_back(s.padding);
  }
  return v;
}

// Index of a packet handed out, recovered from its timestamp.
int64_t index_of(const uint8_t* data) {
  const uint32_t ts = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
  return static_cast<uint32_t>(ts - kTs0) / kFrames;
}

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, merge_init(m.get(), kPt, kFrames, kPcmBytes, 0, kT0)); }
  void TearDown() override { merge_release_all(m.get()); }

  int feed(uint32_t leg, const PacketSpec& s, uint64_t at) {
    const auto p = build(s);
    return merge_push(m.get(), leg, p.data(), p.size(), at);
  }
  int feed(uint32_t leg, int64_t n, uint64_t at, uint8_t salt = 0) {
    PacketSpec s;
    s.n = n;
    s.salt = salt;
    return feed(leg, s, at);
  }
  int feed_a(int64_t n, uint64_t at) { return feed(A, n, at); }
  int feed_b(int64_t n, uint64_t at) { return feed(B, n, at); }

  // One pop; the index of the packet handed out, with its bytes kept.
  std::optional<int64_t> pop(uint64_t now) {
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (merge_pop(m.get(), now, &data, &length) != 1) return std::nullopt;
    last.assign(data, data + length);
    return index_of(data);
  }
  // Pops until nothing comes; indexes and gaps in order.
  std::vector<std::pair<int64_t, uint64_t>> pop_all(uint64_t now) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    while (auto n = pop(now)) out.emplace_back(*n, m->gap);
    return out;
  }
  const MergeLegCounters& leg(uint32_t i) const { return m->legs[i]; }
  SkewReading skew() const {
    SkewReading r;
    EXPECT_EQ(1, merge_read_skew(m.get(), &r));
    return r;
  }
  MergeStats stats(uint64_t now) const {
    MergeStats s;
    merge_snapshot_stats(m.get(), now, &s);
    return s;
  }

  std::unique_ptr<MergeState> m = std::make_unique<MergeState>();
  std::vector<uint8_t> last;  // bytes of the last packet popped
};

using Pops = std::vector<std::pair<int64_t, uint64_t>>;

// ---------------------------------------------------------------- init

// Every argument limit of merge_init, on both sides of the limit.
TEST(MergeInit, AcceptsAndRefusesArguments) {
  struct Row {
    const char* name;
    uint32_t pt, frames;
    uint64_t bytes;
    uint32_t am824;
    uint64_t now;
    int expected;
  };
  const Row rows[] = {
      {"pcm ok", 96, 48, 288, 0, kT0, 0},
      {"largest pt and frames", 127, 96, 1, 0, 1, 0},
      {"pt 128", 128, 48, 288, 0, kT0, -1},
      {"frames 0", 96, 0, 288, 0, kT0, -1},
      {"frames 97", 96, 97, 288, 0, kT0, -1},
      {"payload 0", 96, 48, 0, 0, kT0, -1},
      {"payload 65523", 96, 48, 65523, 0, kT0, 0},
      {"payload 65524", 96, 48, 65524, 0, kT0, -1},
      {"time 0", 96, 48, 288, 0, 0, -1},
      {"am824 2ch", 97, 48, 48 * 2 * 4, 2, kT0, 0},
      {"am824 64 frames", 97, 64, 64 * 2 * 4, 2, kT0, 0},
      {"am824 65 frames", 97, 65, 65 * 2 * 4, 2, kT0, -1},
      {"am824 64ch", 97, 6, 6 * 64 * 4, 64, kT0, 0},
      {"am824 66ch", 97, 6, 6 * 66 * 4, 66, kT0, -1},
      {"am824 odd channels", 97, 48, 48 * 3 * 4, 3, kT0, -1},
      {"am824 length off", 97, 48, 48 * 2 * 4 + 1, 2, kT0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = std::make_unique<MergeState>();
    ASSERT_EQ(r.expected, merge_init(m.get(), r.pt, r.frames, r.bytes, r.am824, r.now));
    if (r.expected == 0) {
      EXPECT_NE(nullptr, m->buffers);
      EXPECT_EQ(r.bytes + 12, m->slot_bytes);
      EXPECT_EQ(r.now, m->start_time);
      EXPECT_EQ(r.am824, m->am824_channels);
      EXPECT_FALSE(m->started);
    } else {
      EXPECT_EQ(nullptr, m->buffers);
    }
    merge_release_all(m.get());
    EXPECT_EQ(nullptr, m->buffers);
  }
  EXPECT_EQ(-1, merge_init(nullptr, 96, 48, 288, 0, kT0));
}

// ---------------------------------------------------------------- order

// In-order delivery on one leg is handed out at once, across both wraps.
TEST_F(MergeTest, InOrderPacketsPassStraightThrough) {
  for (int64_t n = 0; n < 12; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(1, feed_a(n, kT0 + n * kMs));
    EXPECT_EQ(Pops({{n, 0}}), pop_all(kT0 + n * kMs));
  }
  EXPECT_EQ(256u + 11, m->highest);
  EXPECT_EQ(12u, leg(A).accepted);
  EXPECT_EQ(0, merge_has_releasable(m.get()));
}

// The first packet is filed as 256 and released at once; a packet up to 255
// behind it is late, one 256 or more behind is a sequence reject (late too).
TEST_F(MergeTest, PacketsBehindTheFirst) {
  struct Row {
    int64_t behind;
    uint64_t late, rejects;
  };
  const Row rows[] = {{1, 1, 0}, {255, 1, 0}, {256, 1, 1}, {300, 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.behind);
    merge_release_all(m.get());
    ASSERT_EQ(0, merge_init(m.get(), kPt, kFrames, kPcmBytes, 0, kT0));
    ASSERT_EQ(1, feed_a(1000, kT0 + kMs));
    EXPECT_EQ(256u, m->highest);
    EXPECT_EQ(0, feed_a(1000 - r.behind, kT0 + 2 * kMs));
    EXPECT_EQ(r.late, leg(A).late);
    EXPECT_EQ(r.rejects, m->sequence_rejects);
    EXPECT_EQ(Pops({{1000, 0}}), pop_all(kT0 + 2 * kMs));
  }
}

// Packet 5 missing while 6 and 7 wait: nothing until the earlier of them is
// 20 ms old, then 6 (gap 1) and 7; the straggler 5 is late afterwards.
TEST_F(MergeTest, MissingPacketIsWaitedForThenSkipped) {
  for (int64_t n = 0; n < 5; ++n) ASSERT_EQ(1, feed_a(n, kT0 + n * kMs));
  ASSERT_EQ(5u, pop_all(kT0 + 5 * kMs).size());
  const uint64_t t6 = kT0 + 10 * kMs;
  ASSERT_EQ(1, feed_b(7, t6 - kMs / 2));  // 7 arrived first
  ASSERT_EQ(1, feed_a(6, t6));
  EXPECT_EQ(1, merge_has_releasable(m.get()));
  EXPECT_EQ(Pops{}, pop_all(t6 - kMs / 2 + 20 * kMs - 1));
  EXPECT_EQ(Pops({{6, 1}, {7, 0}}), pop_all(t6 - kMs / 2 + 20 * kMs));
  EXPECT_EQ(0, merge_has_releasable(m.get()));

  EXPECT_EQ(0, feed_b(5, t6 + 21 * kMs));
  EXPECT_EQ(1u, leg(B).late);
  EXPECT_EQ(Pops{}, pop_all(t6 + 50 * kMs));
}

// A missing packet that arrives within the wait closes the gap: no skip.
TEST_F(MergeTest, MissingPacketArrivingInTimeKeepsOrder) {
  ASSERT_EQ(1, feed_a(0, kT0));
  ASSERT_EQ(1, feed_a(2, kT0 + 2 * kMs));
  ASSERT_EQ(1, feed_a(3, kT0 + 3 * kMs));
  EXPECT_EQ(Pops({{0, 0}}), pop_all(kT0 + 3 * kMs));
  ASSERT_EQ(1, feed_b(1, kT0 + 15 * kMs));
  EXPECT_EQ(Pops({{1, 0}, {2, 0}, {3, 0}}), pop_all(kT0 + 15 * kMs));
  EXPECT_EQ(0u, leg(B).late);
}

// ---------------------------------------------------------------- jumps

// Forward jumps after the previous packet was handed out: allowed only after a
// quiet pause (or within the window), with the step taken from the timestamp
// when it agrees with the sequence number modulo 2^16.
TEST_F(MergeTest, ForwardJumps) {
  struct Row {
    const char* name;
    uint64_t pause;
    int64_t jump;
    uint32_t ts_extra_frames;
    bool filed;
    uint64_t gap, rejects, mismatches;
  };
  const Row rows[] = {
      {"1000 after 20 ms", 20 * kMs, 1000, 0, true, 999, 0, 0},
      {"1000 just before 20 ms", 20 * kMs - 1, 1000, 0, false, 0, 1, 0},
      {"5000 after 10 ms", 10 * kMs, 5000, 0, false, 0, 1, 0},
      {"5000 after 20 ms", 20 * kMs, 5000, 0, true, 4999, 0, 0},
      {"200 after 10 ms (inside window)", 10 * kMs, 200, 0, true, 199, 0, 0},
      {"70000 lost after 20 ms", 20 * kMs, 70000, 0, true, 69999, 0, 0},
      {"66536 lost, sequence says 1000", 20 * kMs, 66536, 0, true, 66535, 0, 0},
      {"timestamp one frame off", 20 * kMs, 1000, 1, false, 0, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    merge_release_all(m.get());
    ASSERT_EQ(0, merge_init(m.get(), kPt, kFrames, kPcmBytes, 0, kT0));
    ASSERT_EQ(1, feed_a(0, kT0 + kMs));
    ASSERT_EQ(1u, pop_all(kT0 + kMs).size());

    PacketSpec s;
    s.n = r.jump;
    s.ts_offset_frames = r.ts_extra_frames;
    const uint64_t at = kT0 + kMs + r.pause;
    EXPECT_EQ(r.filed ? 1 : 0, feed(A, s, at));
    EXPECT_EQ(r.rejects, m->sequence_rejects);
    EXPECT_EQ(r.rejects, leg(A).late);
    EXPECT_EQ(r.mismatches, m->mismatches);
    if (r.filed) {
      EXPECT_EQ(Pops({{r.jump, r.gap}}), pop_all(at + 20 * kMs));
      // The stream carries on from the new position.
      ASSERT_EQ(1, feed_a(r.jump + 1, at + 21 * kMs));
      EXPECT_EQ(Pops({{r.jump + 1, 0}}), pop_all(at + 21 * kMs));
    } else {
      EXPECT_EQ(Pops{}, pop_all(at + 20 * kMs));
    }
  }
}

// A jump of 5000 while a packet still waits is refused, however long ago the
// last packet came.
TEST_F(MergeTest, JumpWhilePacketsWaitIsRejected) {
  ASSERT_EQ(1, feed_a(0, kT0));
  ASSERT_EQ(1, feed_a(2, kT0 + 2 * kMs));  // waits for 1
  EXPECT_EQ(Pops({{0, 0}}), pop_all(kT0 + 2 * kMs));
  EXPECT_EQ(0, feed_a(5002, kT0 + 30 * kMs));
  EXPECT_EQ(0, feed_a(300, kT0 + 30 * kMs));  // within 4096 but beyond the window
  EXPECT_EQ(2u, m->sequence_rejects);
  EXPECT_EQ(2u, leg(A).late);
  EXPECT_EQ(Pops({{2, 1}}), pop_all(kT0 + 30 * kMs));
}

// ---------------------------------------------------------------- copies

// Second copies of one packet: duplicate counting, lateness, and the skew
// published for the first cross-leg pair.
TEST_F(MergeTest, DuplicatesAndSkew) {
  struct Row {
    const char* name;
    uint32_t first_leg, second_leg;
    int64_t delay;  // second copy's arrival - first's
    bool late, skew_valid;
    int64_t skew_ns;
    bool skew_written;
  };
  const Row rows[] = {
      {"B 3 ms after A", A, B, 3 * kMs, false, true, 3 * kMs, true},
      {"A 3 ms after B", B, A, 3 * kMs, false, true, -static_cast<int64_t>(3 * kMs), true},
      {"B exactly 20 ms after A", A, B, 20 * kMs, false, true, 20 * kMs, true},
      {"B 20 ms + 1 ns after A", A, B, 20 * kMs + 1, true, false, 0, true},
      {"B 25 ms after A", A, B, 25 * kMs, true, false, 0, true},
      {"B before A", A, B, -1, true, false, 0, true},
      {"A twice", A, A, 1 * kMs, false, false, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    merge_release_all(m.get());
    ASSERT_EQ(0, merge_init(m.get(), kPt, kFrames, kPcmBytes, 0, kT0));
    const uint64_t t = kT0 + 100 * kMs;
    ASSERT_EQ(1, feed(r.first_leg, 0, t));
    const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(t) + r.delay);
    EXPECT_EQ(0, feed(r.second_leg, 0, at));
    EXPECT_EQ(1u, leg(r.second_leg).duplicates);
    EXPECT_EQ(r.late ? 1u : 0u, leg(r.second_leg).late);
    EXPECT_EQ(1u, leg(r.first_leg).accepted);
    // A late copy does not show its leg alive.
    EXPECT_EQ(r.late ? (r.first_leg == r.second_leg ? t : 0) : at, leg(r.second_leg).last_arrival);
    const SkewReading s = skew();
    EXPECT_EQ(r.skew_valid, s.valid);
    EXPECT_EQ(r.skew_ns, s.skew_ns);
    EXPECT_EQ(r.skew_valid ? at : 0, s.measured_at);
    EXPECT_EQ(r.skew_written ? 2u : 0u, s.generation);
    EXPECT_EQ(Pops({{0, 0}}), pop_all(at + kMs));
  }
}

// A resumed stream (quiet pause, step of 2 or more) pairs no copy from before
// the pause: packet 1 filled a gap late, so its B twin is still within 20 ms
// of it, but it was filed before the pause and yields no skew.
TEST_F(MergeTest, ResyncStopsSkewAcrossThePause) {
  ASSERT_EQ(1, feed_a(0, kT0));
  ASSERT_EQ(1, feed_a(2, kT0 + 1 * kMs));  // the reference
  ASSERT_EQ(1, feed_a(1, kT0 + 5 * kMs));  // fills the gap, not the reference
  EXPECT_EQ(3u, pop_all(kT0 + 5 * kMs).size());
  ASSERT_EQ(1, feed_a(5, kT0 + 21 * kMs));  // 20 ms after the reference: resync
  const uint64_t generation = skew().generation;
  EXPECT_EQ(0, feed_b(1, kT0 + 23 * kMs));
  EXPECT_EQ(1u, leg(B).duplicates);
  EXPECT_EQ(0u, leg(B).late);
  const SkewReading s = skew();
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(generation, s.generation);
  // After the resync, pairs are measured again.
  EXPECT_EQ(0, feed_b(5, kT0 + 24 * kMs));
  EXPECT_EQ(static_cast<int64_t>(3 * kMs), skew().skew_ns);
}

// Only the first cross-leg pair of a packet is measured; a third copy, even
// one arriving after the packet was handed out, is just a duplicate.
TEST_F(MergeTest, ThirdCopyIsNotMeasuredAgain) {
  ASSERT_EQ(1, feed_a(0, kT0));
  EXPECT_EQ(Pops({{0, 0}}), pop_all(kT0));
  ASSERT_EQ(0, feed_b(0, kT0 + 3 * kMs));
  ASSERT_EQ(0, feed_b(0, kT0 + 5 * kMs));
  ASSERT_EQ(0, feed_a(0, kT0 + 6 * kMs));
  EXPECT_EQ(2u, leg(B).duplicates);
  EXPECT_EQ(1u, leg(A).duplicates);
  const SkewReading s = skew();
  EXPECT_EQ(2u, s.generation);
  EXPECT_EQ(static_cast<int64_t>(3 * kMs), s.skew_ns);
}

// A second copy that differs from the first (payload, extension, marker) is
// a mismatch on its leg; the first copy is the one handed out, and the pair
// yields no skew even when an equal copy follows.
TEST_F(MergeTest, MismatchingCopies) {
  struct Row {
    const char* name;
    std::function<void(PacketSpec&)> change;
  };
  const Row rows[] = {
      {"payload", [](PacketSpec& s) { s.salt = 1; }},
      {"extension added", [](PacketSpec& s) { s.extension = true; }},
      {"marker", [](PacketSpec& s) { s.marker = true; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    merge_release_all(m.get());
    ASSERT_EQ(0, merge_init(m.get(), kPt, kFrames, kPcmBytes, 0, kT0));
    PacketSpec first;
    first.n = 0;
    ASSERT_EQ(1, feed(A, first, kT0));
    PacketSpec other = first;
    r.change(other);
    EXPECT_EQ(0, feed(B, other, kT0 + kMs));
    EXPECT_EQ(1u, m->mismatches);
    EXPECT_EQ(1u, leg(B).invalid);
    EXPECT_EQ(0u, leg(B).duplicates);
    EXPECT_EQ(0, feed(B, first, kT0 + 2 * kMs));
    EXPECT_EQ(1u, leg(B).duplicates);
    EXPECT_FALSE(skew().valid);
    EXPECT_EQ(Pops({{0, 0}}), pop_all(kT0 + 2 * kMs));
    EXPECT_EQ(build(first), last);
  }
}

// A packet whose timestamp does not advance by 48 frames per sequence step is
// a mismatch even with no stored copy, and is not filed.
TEST_F(MergeTest, TimestampOffTheGridIsAMismatch) {
  ASSERT_EQ(1, feed_a(0, kT0));
  PacketSpec s;
  s.n = 1;
  s.ts_offset_frames = 1;
  EXPECT_EQ(0, feed(A, s, kT0 + kMs));
  EXPECT_EQ(1u, m->mismatches);
  EXPECT_EQ(1u, leg(A).invalid);
  ASSERT_EQ(1, feed_b(1, kT0 + 2 * kMs));  // the right copy still goes in
  EXPECT_EQ(Pops({{0, 0}, {1, 0}}), pop_all(kT0 + 2 * kMs));
}

// ---------------------------------------------------------------- checks

// Datagrams refused by the header checks count as invalid on their leg and
// never reach a slot.
TEST_F(MergeTest, HeaderChecks) {
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  const Row rows[] = {
      {"version 1", [](auto& p) { p[0] = (p[0] & 0x3F) | 0x40; }},
      {"11 bytes", [](auto& p) { p.resize(11); }},
      {"payload type 97", [](auto& p) { p[1] = 97; }},
      {"payload one byte short", [](auto& p) { p.pop_back(); }},
      {"payload one byte long", [](auto& p) { p.push_back(0); }},
      {"other SSRC", [](auto& p) { p[11] ^= 1; }},
      {"CSRC list past the end", [](auto& p) { p[0] |= 0x0F; p.resize(60); }},
      {"padding count 0", [](auto& p) { p[0] |= 0x20; p.back() = 0; }},
      {"extension past the end", [](auto& p) { p[0] |= 0x10; p[14] = 0xFF; }},
      {"no payload", [](auto& p) { p.resize(12); }},
  };
  ASSERT_EQ(1, feed_a(0, kT0));  // fixes the SSRC
  uint64_t invalid = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PacketSpec s;
    s.n = 1;
    auto p = build(s);
    r.change(p);
    EXPECT_EQ(0, merge_push(m.get(), B, p.data(), p.size(), kT0 + kMs));
    EXPECT_EQ(++invalid, leg(B).invalid);
  }
  EXPECT_EQ(invalid, leg(B).packets);
  EXPECT_EQ(0u, leg(B).accepted);
  EXPECT_EQ(0u, m->mismatches);
  EXPECT_EQ(Pops({{0, 0}}), pop_all(kT0 + 50 * kMs));
}

// A leg other than 0 or 1, an arrival of 0 or an absent record change nothing;
// merge_count_invalid counts a caller's refusal on the leg.
TEST_F(MergeTest, IgnoredCallsAndCallerRefusals) {
  const auto p = build(PacketSpec{});
  EXPECT_EQ(0, merge_push(m.get(), 2, p.data(), p.size(), kT0));
  EXPECT_EQ(0, merge_push(m.get(), A, p.data(), p.size(), 0));
  EXPECT_EQ(0, merge_push(nullptr, A, p.data(), p.size(), kT0));
  merge_count_invalid(m.get(), 2);
  for (uint32_t l : {A, B}) {
    EXPECT_EQ(0u, leg(l).packets);
    EXPECT_EQ(0u, leg(l).invalid);
  }
  EXPECT_FALSE(m->started);
  merge_count_invalid(m.get(), B);
  EXPECT_EQ(1u, leg(B).packets);
  EXPECT_EQ(1u, leg(B).invalid);
  EXPECT_EQ(0u, leg(A).packets);
}

// Copy mode stores a plain 12-byte header (CSRCs, extension and padding
// dropped; marker, payload type, sequence, timestamp and SSRC kept) and the
// payload.
TEST_F(MergeTest, CopyModeStripsHeaderExtras) {
  PacketSpec s;
  s.n = 3;
  s.marker = true;
  s.csrc_count = 2;
  s.extension = true;
  s.extension_words = 2;
  s.padding = 4;
  const auto p = build(s);
  ASSERT_EQ(12u + 8 + 4 + 8 + 288 + 4, p.size());
  ASSERT_EQ(1, merge_push(m.get(), A, p.data(), p.size(), kT0));
  ASSERT_EQ(Pops({{3, 0}}), pop_all(kT0));

  PacketSpec plain;
  plain.n = 3;
  plain.marker = true;
  EXPECT_EQ(build(plain), last);
  EXPECT_EQ(0x80, last[0]);
  EXPECT_EQ(0x80 | kPt, last[1]);
}

// ---------------------------------------------------------------- legs

// Leg activity lasts 2 s from the leg's last live packet; both_inputs_down
// needs 2 s since merge_init and no active leg.
TEST_F(MergeTest, LegActivityAndBothInputsDown) {
  struct Row {
    const char* name;
    uint64_t now;
    bool a_active, both_down;
  };
  const uint64_t t = kT0 + 100 * kMs;
  const uint64_t two_s = 2000 * kMs;
  // Before anything arrives.
  const Row quiet[] = {
      {"at init", kT0, false, false},
      {"clock before init", kT0 - 1, false, false},
      {"2 s - 1 ns after init", kT0 + two_s - 1, false, false},
      {"2 s after init", kT0 + two_s, false, true},
  };
  for (const Row& r : quiet) {
    SCOPED_TRACE(r.name);
    const MergeStats s = stats(r.now);
    EXPECT_FALSE(s.legs[A].active);
    EXPECT_FALSE(s.legs[B].active);
    EXPECT_EQ(r.both_down, s.both_inputs_down);
  }

  ASSERT_EQ(1, feed_a(0, t));
  ASSERT_EQ(0, feed_b(0, t + 25 * kMs));  // late copy: B stays silent
  const Row live[] = {
      {"now before the packet", t - 1, false, false},
      {"at the packet", t, true, false},
      {"2 s - 1 ns later", t + two_s - 1, true, false},
      {"2 s later", t + two_s, false, true},
  };
  for (const Row& r : live) {
    SCOPED_TRACE(r.name);
    const MergeStats s = stats(r.now);
    EXPECT_EQ(r.a_active, s.legs[A].active);
    EXPECT_FALSE(s.legs[B].active);
    EXPECT_EQ(r.both_down, s.both_inputs_down);
    EXPECT_EQ(1u, s.legs[A].accepted);
    EXPECT_EQ(1u, s.legs[B].duplicates);
    EXPECT_EQ(1u, s.legs[B].late);
  }

  // A timely copy on B shows B alive although it is never accepted.
  ASSERT_EQ(1, feed_a(1, t + 30 * kMs));
  ASSERT_EQ(0, feed_b(1, t + 33 * kMs));
  const MergeStats s = stats(t + 33 * kMs + two_s - 1);
  EXPECT_TRUE(s.legs[B].active);
  EXPECT_EQ(0u, s.legs[B].accepted);
  EXPECT_EQ(2u, s.legs[B].packets);
}

// ---------------------------------------------------------------- skew record

// The sequence-counter record: a write in progress (odd generation) reads as
// nothing; at the end of the generation range the record switches itself off
// until the merge is cleared.
TEST_F(MergeTest, SkewRecordGenerations) {
  SkewReading r;
  ASSERT_EQ(1, merge_read_skew(m.get(), &r));
  EXPECT_EQ(0u, r.generation);
  EXPECT_FALSE(r.valid);

  m->skew_generation = 7;
  EXPECT_EQ(0, merge_read_skew(m.get(), &r));

  m->skew_generation = std::numeric_limits<uint64_t>::max() - 3;
  ASSERT_EQ(1, feed_a(0, kT0));
  ASSERT_EQ(0, feed_b(0, kT0 + kMs));  // last write that fits
  ASSERT_EQ(1, merge_read_skew(m.get(), &r));
  EXPECT_EQ(std::numeric_limits<uint64_t>::max() - 1, r.generation);
  EXPECT_TRUE(r.valid);
  ASSERT_EQ(1, feed_a(1, kT0 + 2 * kMs));
  ASSERT_EQ(0, feed_b(1, kT0 + 3 * kMs));  // would wrap: disables instead
  EXPECT_TRUE(m->skew_disabled);
  EXPECT_EQ(0, merge_read_skew(m.get(), &r));

  merge_release_all(m.get());
  merge_clear(m.get());
  EXPECT_EQ(kT0, m->start_time);
  ASSERT_EQ(1, merge_read_skew(m.get(), &r));
  EXPECT_EQ(0u, r.generation);
}

// ---------------------------------------------------------------- AM824

// AM824 pre-check: label masks and subframe parity, one pair changed per row.
class MergeAm824Test : public MergeTest {
 protected:
  static constexpr uint32_t kChannels = 2;
  static constexpr uint64_t kBytes = kFrames * kChannels * 4;
  void SetUp() override {
    ASSERT_EQ(0, merge_init(m.get(), kPt, kFrames, kBytes, kChannels, kT0));
  }
  // A quadlet with its label's P bit (0x08) chosen so that the low four label
  // bits and the 24 sample bits have even parity, unless `odd` asks otherwise.
  static void quadlet(uint8_t* q, uint8_t label, uint32_t sample, bool odd = false) {
    sample &= 0xFFFFFF;
    const int ones = std::popcount(static_cast<unsigned>(label & 0x07)) + std::popcount(sample);
    label = static_cast<uint8_t>((label & ~0x08) | (((ones & 1) != odd) ? 0x08 : 0));
    q[0] = label;
    q[1] = static_cast<uint8_t>(sample >> 16);
    q[2] = static_cast<uint8_t>(sample >> 8);
    q[3] = static_cast<uint8_t>(sample);
  }
  static std::vector<uint8_t> payload(uint8_t label1, uint8_t label2, bool odd1, bool odd2) {
    std::vector<uint8_t> p(kBytes);
    for (uint32_t f = 0; f < kFrames; ++f) {
      const bool changed = f == 17;
      const uint32_t sample = 0x012345u * (f + 1);
      quadlet(&p[f * 8], changed ? label1 : 0x10, sample, changed && odd1);
      quadlet(&p[f * 8 + 4], changed ? label2 : 0x00, sample ^ 0xABCDEF, changed && odd2);
    }
    return p;
  }
};

TEST_F(MergeAm824Test, LabelAndParityChecks) {
  struct Row {
    const char* name;
    uint8_t label1, label2;
    bool odd1, odd2, ok;
  };
  const Row rows[] = {
      {"plain pair", 0x10, 0x00, false, false, true},
      {"block start", 0x30, 0x00, false, false, true},
      {"C and U bits set", 0x16, 0x06, false, false, true},
      {"first label without subframe-1 bit", 0x00, 0x00, false, false, false},
      {"first label top bit", 0x90, 0x00, false, false, false},
      {"first label bit 6", 0x50, 0x00, false, false, false},
      {"first subframe invalid", 0x11, 0x00, false, false, false},
      {"second label with PAC", 0x10, 0x10, false, false, false},
      {"second subframe invalid", 0x10, 0x01, false, false, false},
      {"odd parity in subframe 1", 0x10, 0x00, true, false, false},
      {"odd parity in subframe 2", 0x10, 0x00, false, true, false},
  };
  int64_t n = 0;
  uint64_t invalid = 0, accepted = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PacketSpec s;
    s.n = n++;
    s.payload = payload(r.label1, r.label2, r.odd1, r.odd2);
    EXPECT_EQ(r.ok ? 1 : 0, feed(A, s, kT0 + s.n * kMs));
    (r.ok ? accepted : invalid) += 1;
    EXPECT_EQ(accepted, leg(A).accepted);
    EXPECT_EQ(invalid, leg(A).invalid);
    EXPECT_EQ(accepted + invalid, leg(A).packets);
  }
  // A wrong length is refused by the pre-check as well.
  PacketSpec s;
  s.n = n;
  s.payload = payload(0x10, 0x00, false, false);
  s.payload.resize(kBytes - 8);
  EXPECT_EQ(0, feed(A, s, kT0 + n * kMs));
  EXPECT_EQ(invalid + 1, leg(A).invalid);
}

// ---------------------------------------------------------------- restart

// A sender restart (new SSRC, new numbering) is refused as invalid until the
// stream is forgotten; then it is taken from its first packet with no gap,
// the counters keep counting up and the buffer area stays.
TEST_F(MergeTest, ForgottenStreamTakesTheRestartedSender) {
  ASSERT_EQ(1, feed_a(0, kT0));
  ASSERT_EQ(1, feed_a(1, kT0 + kMs));
  ASSERT_EQ((Pops{{0, 0}, {1, 0}}), pop_all(kT0 + kMs));

  PacketSpec restarted;
  restarted.n = 5000;  // far away in sequence and time
  restarted.ssrc = kSsrc + 1;
  EXPECT_EQ(0, feed(A, restarted, kT0 + 2 * kMs));
  EXPECT_EQ(1u, leg(A).invalid);

  uint8_t* const area = m->buffers;
  merge_forget_stream(m.get());
  EXPECT_FALSE(m->started);
  EXPECT_EQ(area, m->buffers);
  EXPECT_EQ(3u, leg(A).packets);
  EXPECT_EQ(2u, leg(A).accepted);

  EXPECT_EQ(1, feed(A, restarted, kT0 + 3 * kMs));
  restarted.n = 5001;
  EXPECT_EQ(1, feed(A, restarted, kT0 + 4 * kMs));
  EXPECT_EQ((Pops{{5000, 0}, {5001, 0}}), pop_all(kT0 + 4 * kMs));
  EXPECT_EQ(kSsrc + 1, m->ssrc);
  EXPECT_EQ(4u, leg(A).accepted);
}

// ---------------------------------------------------------------- leases

// A pool that lends each datagram in its own buffer and counts every release.
struct LeasePool {
  struct Entry {
    std::vector<uint8_t> bytes;
    int releases = 0;
    uint64_t released_length = 0;
  };
  std::deque<Entry> entries;

  static void give_back(void* owner, uint64_t length) {
    auto* e = static_cast<Entry*>(owner);
    e->releases += 1;
    e->released_length = length;
  }
  BufferLease lend(std::vector<uint8_t> bytes, uint64_t arrival) {
    Entry& e = entries.emplace_back();
    e.bytes = std::move(bytes);
    BufferLease l;
    l.data = e.bytes.data();
    l.length = e.bytes.size();
    l.owner = &e;
    l.release = &give_back;
    l.arrival = arrival;
    return l;
  }
};

// Lease mode as the repack window prepares it: no buffer area, every lease
// either handed out or given back exactly once, whatever its path.
class MergeLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    merge_clear(m.get());
    m->payload_type = kPt;
    m->frames = kFrames;
    m->payload_bytes = kPcmBytes;
  }
  void TearDown() override { merge_release_all(m.get()); }

  // Pushes packet n on the leg; returns the pool entry and the result.
  std::pair<LeasePool::Entry*, int> push(uint32_t leg, const PacketSpec& s, uint64_t at) {
    BufferLease l = pool.lend(build(s), at);
    LeasePool::Entry* e = &pool.entries.back();
    const int filed = merge_push_lease(m.get(), leg, &l, l.arrival);
    EXPECT_TRUE(lease_empty(l));
    return {e, filed};
  }
  std::pair<LeasePool::Entry*, int> push(uint32_t leg, int64_t n, uint64_t at) {
    PacketSpec s;
    s.n = n;
    return push(leg, s, at);
  }

  std::unique_ptr<MergeState> m = std::make_unique<MergeState>();
  LeasePool pool;
};

// Forgetting the stream gives back every lease it holds, waiting or handed
// out, exactly once.
TEST_F(MergeLeaseTest, ForgettingReleasesHeldLeasesOnce) {
  auto [e0, f0] = push(A, 0, kT0);
  auto [e2, f2] = push(A, 2, kT0 + kMs);  // waits for packet 1
  ASSERT_EQ(1, f0);
  ASSERT_EQ(1, f2);
  const uint8_t* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(1, merge_pop(m.get(), kT0 + kMs, &data, &length));  // packet 0 held
  merge_forget_stream(m.get());
  EXPECT_EQ(1, e0->releases);
  EXPECT_EQ(1, e2->releases);
  EXPECT_TRUE(lease_empty(m->held));
  merge_release_all(m.get());
  EXPECT_EQ(1, e0->releases);
  EXPECT_EQ(1, e2->releases);
}

TEST_F(MergeLeaseTest, EveryLeaseIsReleasedExactlyOnce) {
  // Filed leases stay with the merge.
  auto [e0, f0] = push(A, 0, kT0);
  auto [e1, f1] = push(A, 1, kT0 + kMs);
  ASSERT_EQ(1, f0);
  ASSERT_EQ(1, f1);
  EXPECT_EQ(0, e0->releases);

  // Refused leases come back at once: duplicate, mismatch, bad header, late,
  // sequence reject.
  PacketSpec other;
  other.n = 1;
  other.salt = 9;
  PacketSpec wrong_pt;
  wrong_pt.n = 2;
  wrong_pt.pt = 99;
  for (auto [e, filed] : {push(B, 0, kT0 + 2 * kMs), push(B, other, kT0 + 2 * kMs),
                          push(B, wrong_pt, kT0 + 2 * kMs), push(B, -1, kT0 + 2 * kMs),
                          push(B, -300, kT0 + 2 * kMs)}) {
    EXPECT_EQ(0, filed);
    EXPECT_EQ(1, e->releases);
    EXPECT_EQ(e->bytes.size(), e->released_length);
  }
  EXPECT_EQ(1u, m->legs[B].duplicates);
  EXPECT_EQ(1u, m->mismatches);
  EXPECT_EQ(2u, m->legs[B].invalid);
  EXPECT_EQ(2u, m->legs[B].late);
  EXPECT_EQ(1u, m->sequence_rejects);

  // Taken without copying; the taker releases it.
  BufferLease taken;
  ASSERT_EQ(1, merge_take_next(m.get(), kT0 + 3 * kMs, &taken));
  EXPECT_EQ(e0->bytes.data(), taken.data);
  EXPECT_EQ(kT0, taken.arrival);
  lease_release(taken);

  // Popped: held until the next pop.
  const uint8_t* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(1, merge_pop(m.get(), kT0 + 3 * kMs, &data, &length));
  EXPECT_EQ(e1->bytes.data(), data);
  EXPECT_EQ(e1->bytes.size(), length);
  EXPECT_EQ(0, e1->releases);
  auto [e2, f2] = push(A, 2, kT0 + 4 * kMs);
  ASSERT_EQ(1, f2);
  ASSERT_EQ(1, merge_pop(m.get(), kT0 + 4 * kMs, &data, &length));
  EXPECT_EQ(1, e1->releases);
  EXPECT_EQ(0, e2->releases);

  // Still waiting, plus the held one: given back by merge_release_all.
  ASSERT_EQ(1, push(A, 4, kT0 + 5 * kMs).second);
  ASSERT_EQ(1, push(B, 5, kT0 + 5 * kMs).second);
  merge_release_all(m.get());
  merge_release_all(m.get());  // a second call finds nothing left
  for (const auto& e : pool.entries) {
    EXPECT_EQ(1, e.releases);
    EXPECT_EQ(e.bytes.size(), e.released_length);
  }

  // A lease pushed into no merge is given back too.
  BufferLease l = pool.lend(build(PacketSpec{}), kT0);
  EXPECT_EQ(0, merge_push_lease(nullptr, A, &l, kT0));
  EXPECT_EQ(1, pool.entries.back().releases);
}

}  // namespace
}  // namespace quillon
