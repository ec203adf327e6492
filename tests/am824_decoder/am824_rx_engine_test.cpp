// AM824 receive engine: lease handling, run reports, hold-back of undecided
// frames, delivery in arrival order, gaps and resets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <vector>

#include "am824_decoder.h"
#include "am824_decoder/am824_stream.h"

namespace quillon {
namespace {

using am824test::Packet;
using am824test::professional_block;
using am824test::StreamBuilder;

struct RunReport {
  const uint8_t* data;
  uint32_t frames;
  bool valid;
  bool has_info;
  Am824StreamInfo info;
  bool operator==(const RunReport& o) const {
    return data == o.data && frames == o.frames && valid == o.valid && has_info == o.has_info;
  }
};

struct Delivered {
  const uint8_t* data;
  uint64_t valid;
  bool operator==(const Delivered& o) const { return data == o.data && valid == o.valid; }
};

std::ostream& operator<<(std::ostream& os, const RunReport& r) {
  return os << "{" << static_cast<const void*>(r.data) << ", " << r.frames << ", " << r.valid << "}";
}
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "{" << static_cast<const void*>(d.data) << ", " << std::hex << d.valid << "}";
}

class Am824RxEngineTest : public ::testing::Test {
 protected:
  void init(uint32_t channels, bool with_on_packet) {
    am824_rx_init(engine.get(), channels);
    ASSERT_EQ(engine->channels, channels);
    if (with_on_packet) {
      engine->on_packet = &Am824RxEngineTest::on_packet;
      engine->on_packet_user = this;
    }
  }

  // A lease over `p` whose release is counted per packet.
  BufferLease lease_of(Packet& p) {
    BufferLease l;
    l.data = p.bytes.data();
    l.length = p.bytes.size();
    l.owner = &releases[p.bytes.data()];
    l.release = [](void* owner, uint64_t) { ++*static_cast<int*>(owner); };
    return l;
  }

  int process(Packet& p) {
    BufferLease l = lease_of(p);
    const int r = am824_rx_process(engine.get(), &l, p.bytes.data(), p.frames, &on_run, this);
    EXPECT_TRUE(lease_empty(l)) << "the engine takes the lease over either way";
    return r;
  }

  int process_with_info(Packet& p, const Am824StreamInfo* info) {
    BufferLease l = lease_of(p);
    return am824_rx_process_with_info(engine.get(), &l, p.bytes.data(), p.frames, info,
                                      &on_run_info, this);
  }

  static void on_run(void* user, const uint8_t* data, uint32_t frames, bool valid) {
    static_cast<Am824RxEngineTest*>(user)->runs.push_back({data, frames, valid, false, {}});
  }
  static void on_run_info(void* user, const uint8_t* data, uint32_t frames, bool valid,
                          const Am824StreamInfo* info) {
    static_cast<Am824RxEngineTest*>(user)->runs.push_back(
        {data, frames, valid, info != nullptr, info != nullptr ? *info : Am824StreamInfo{}});
  }
  // Leaves the lease with the engine, which must release it.
  static void on_packet(void* user, BufferLease* lease, uint64_t valid) {
    static_cast<Am824RxEngineTest*>(user)->delivered.push_back({lease->data, valid});
  }

  static const uint8_t* frame_at(const Packet& p, uint32_t frame) {
    return p.bytes.data() + size_t{frame} * p.channels * 4;
  }

  std::unique_ptr<Am824RxEngine> engine = std::make_unique<Am824RxEngine>();
  std::map<const uint8_t*, int> releases;
  std::vector<RunReport> runs;
  std::vector<Delivered> delivered;
};

// Packets the engine cannot take are refused with 0 and their lease is
// released at once (a lease without a release operation is just emptied).
TEST_F(Am824RxEngineTest, RefusesUnusablePacketsAndReleasesThem) {
  StreamBuilder b(2);
  Packet p = b.next(48);
  const struct {
    const char* name;
    uint32_t channels;
    uint32_t frames;
    size_t frame_offset;      // frame data = packet data + this
    size_t lease_offset;      // lease data = packet data + this
    int64_t length_change;    // added to the lease length
    bool release;
    bool run;
    int releases;
  } rows[] = {
      {"uninitialised", 0, 48, 0, 0, 0, true, true, 1},
      {"no run operation", 2, 48, 0, 0, 0, true, false, 1},
      {"3 frames", 2, 3, 0, 0, 0, true, true, 1},
      {"65 frames", 2, 65, 0, 0, 0, true, true, 1},
      {"frames before lease data", 2, 4, 0, 8, -8, true, true, 1},
      {"one byte short", 2, 48, 0, 0, -1, true, true, 1},
      {"offset leaves too little", 2, 48, 8, 0, 0, true, true, 1},
      {"no release operation", 2, 48, 0, 0, 0, false, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    am824_rx_init(engine.get(), row.channels);
    releases.clear();
    BufferLease l = lease_of(p);
    l.data += row.lease_offset;
    l.length = static_cast<uint64_t>(static_cast<int64_t>(l.length) + row.length_change);
    if (!row.release) l.release = nullptr;
    EXPECT_EQ(am824_rx_process(engine.get(), &l, p.bytes.data() + row.frame_offset, row.frames,
                               row.run ? &on_run : nullptr, this),
              0);
    EXPECT_TRUE(lease_empty(l));
    EXPECT_EQ(releases[p.bytes.data()], row.releases);
    EXPECT_EQ(engine->pending_count, 0u);
    EXPECT_TRUE(runs.empty());
  }
  init(2, false);
  EXPECT_EQ(am824_rx_process(engine.get(), nullptr, p.bytes.data(), 48, &on_run, this), 0);
  BufferLease l = lease_of(p);
  EXPECT_EQ(am824_rx_process(nullptr, &l, p.bytes.data(), 48, &on_run, this), 0);
  EXPECT_EQ(releases[p.bytes.data()], 1);
}

// Emitted frames are reported in runs of one verdict and contiguous data; a
// packet nobody waits on is released as soon as its frames are out.
TEST_F(Am824RxEngineTest, ReportsRunsOfOneVerdict) {
  init(2, false);
  StreamBuilder b(2);
  Packet p = b.next(64);
  p.set_validity(30, 0);
  ASSERT_EQ(process(p), 1);
  const std::vector<RunReport> want = {{frame_at(p, 0), 30, true, false, {}},
                                 {nullptr, 1, false, false, {}},
                                 {frame_at(p, 31), 33, true, false, {}}};
  EXPECT_EQ(runs, want);
  EXPECT_EQ(releases[p.bytes.data()], 1);
  EXPECT_EQ(engine->validity_set, 1u);
}

// 64-frame packets whose blocks start at frame 46: each such packet leaves 18
// frames waiting for the decision at block frame 18, and the next packet adds
// a whole 64 on top. Packets come out in arrival order with their masks; the
// all-valid mask of a 64-frame packet is every bit of the word. A reset hands
// on an unfinished packet with only its emitted frames marked valid.
TEST_F(Am824RxEngineTest, HoldsEighteenFramesPlusAWholePacket) {
  init(2, true);
  StreamBuilder b(2, professional_block(), 146);
  Packet a = b.next(64), c = b.next(64), d = b.next(64), e = b.next(64);

  ASSERT_EQ(process(a), 1);
  EXPECT_EQ(engine->pending_count, 18u);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(runs, (std::vector<RunReport>{{nullptr, 46, false, false, {}}}));

  runs.clear();
  ASSERT_EQ(process(c), 1);
  EXPECT_EQ(engine->pending_count, 0u);
  EXPECT_EQ(runs, (std::vector<RunReport>{{frame_at(a, 46), 18, true, false, {}},
                                    {frame_at(c, 0), 64, true, false, {}}}));
  ASSERT_EQ(process(d), 1);
  ASSERT_EQ(process(e), 1);
  EXPECT_EQ(engine->pending_count, 18u);
  const std::vector<Delivered> in_order = {{a.bytes.data(), ~uint64_t{0} << 46},
                                           {c.bytes.data(), ~uint64_t{0}},
                                           {d.bytes.data(), ~uint64_t{0}}};
  EXPECT_EQ(delivered, in_order);
  for (const Packet* p : {&a, &c, &d}) EXPECT_EQ(releases[p->bytes.data()], 1);
  EXPECT_EQ(releases[e.bytes.data()], 0);

  am824_rx_reset(engine.get());
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[3], (Delivered{e.bytes.data(), (uint64_t{1} << 46) - 1}));
  EXPECT_EQ(releases[e.bytes.data()], 1);
  EXPECT_EQ(engine->pending_count, 0u);
  EXPECT_EQ(engine->resets, 1u);
  EXPECT_EQ(engine->frame_counter, 0u);
  EXPECT_FALSE(engine->synced[0]);
  EXPECT_EQ(engine->crcc_matches, 2u);  // counters survive a reset
}

// Missing frame data: held frames are reported invalid, the engine resets,
// and the gap itself is one invalid run.
TEST_F(Am824RxEngineTest, GapReportsHeldFramesThenTheGap) {
  init(2, false);
  StreamBuilder b(2);
  Packet p = b.next(4);  // block frames 0-3: all undecided
  ASSERT_EQ(process(p), 1);
  EXPECT_EQ(engine->pending_count, 4u);
  EXPECT_EQ(releases[p.bytes.data()], 0);

  ASSERT_EQ(am824_rx_process(engine.get(), nullptr, nullptr, 48, &on_run, this), 1);
  EXPECT_EQ(runs, (std::vector<RunReport>{{nullptr, 4, false, false, {}}, {nullptr, 48, false, false, {}}}));
  EXPECT_EQ(releases[p.bytes.data()], 1);
  EXPECT_EQ(engine->pending_count, 0u);
  EXPECT_EQ(engine->resets, 1u);
}

// A usable stream-info record travels with each run of its packet, carrying
// the run's first frame; an unusable one is not kept.
TEST_F(Am824RxEngineTest, StreamInfoTravelsWithItsRuns) {
  init(2, false);
  StreamBuilder b(2);
  Packet p = b.next(64);
  p.set_validity(30, 1);
  Am824StreamInfo info;
  info.stream_id = 7;
  info.sample_rate = 48000;
  info.channels = 2;
  info.frames = 64;
  ASSERT_EQ(process_with_info(p, &info), 1);
  ASSERT_EQ(runs.size(), 3u);
  const uint32_t firsts[] = {0, 30, 31};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(runs[i].has_info);
    EXPECT_EQ(runs[i].info.stream_id, 7u);
    EXPECT_EQ(runs[i].info.first_frame, firsts[i]);
  }

  const struct {
    const char* name;
    void (*spoil)(Am824StreamInfo&);
  } rows[] = {
      {"44.1 kHz", [](Am824StreamInfo& i) { i.sample_rate = 44100; }},
      {"frame count", [](Am824StreamInfo& i) { i.frames = 48; }},
      {"first frame set", [](Am824StreamInfo& i) { i.first_frame = 1; }},
      {"unusable flag", [](Am824StreamInfo& i) { i.flags = 0x80; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Am824StreamInfo spoilt = info;
    row.spoil(spoilt);
    runs.clear();
    Packet q = b.next(64);
    ASSERT_EQ(process_with_info(q, &spoilt), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].has_info);
  }
}

}  // namespace
}  // namespace quillon
