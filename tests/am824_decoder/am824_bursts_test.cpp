// ST 337 data-burst detectors: preamble recognition in 16-, 20- and 24-bit
// words, payload skipping and recorded frame ranges, notes, changes,
// conflicts between the detectors of a pair, and resets from the engine.
#include <gtest/gtest.h>

#include <vector>

#include "am824_bursts.h"
#include "am824_decoder.h"
#include "am824_decoder/am824_stream.h"

namespace quillon {
namespace {

// Preamble words as they sit in the 24-bit sample.
constexpr uint32_t kPa24 = 0x96F872, kPb24 = 0xA54E1F;
constexpr uint32_t kPa20 = 0x6F8720, kPb20 = 0x54E1F0;
constexpr uint32_t kPa16 = 0xF87200, kPb16 = 0x4E1F00;

// Pc for a 24-bit word: 16-bit burst info (data mode 2 in bits 5-6) in the
// top 16 bits.
constexpr uint32_t pc24(uint32_t type, uint32_t stream) { return (stream << 13 | 0x40 | type) << 8; }

class BurstDetectorTest : public ::testing::Test {
 protected:
  // Feeds one detector one word per frame, from frame `first` on.
  void feed_frames(uint32_t index, uint64_t first, const std::vector<uint32_t>& words,
                   bool validity = false) {
    for (size_t i = 0; i < words.size(); ++i) {
      burst_detector_feed(pair, index, words[i], validity, first + i, true);
    }
  }
  // Feeds detector 0 two words per frame (subframe 1 first), from frame `first` on.
  void feed_pair_stream(uint64_t first, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
      burst_detector_feed(pair, kBurstPairStream, words[i], false, first + i / 2, i % 2 == 0);
    }
  }
  BurstDetector& d(uint32_t index) { return pair[index]; }

  BurstDetector pair[3];
};

// Detector 1, 24-bit words, data type 1, Pd = 480 bits: 20 payload words are
// skipped and the burst spans Pa's frame to Pa's frame + 23.
TEST_F(BurstDetectorTest, SubframeDetectorRecordsA24BitBurst) {
  feed_frames(kBurstSubframe1, 100, {kPa24, kPb24, pc24(1, 0), 480 << 0});
  const BurstDetector& s = d(kBurstSubframe1);
  EXPECT_EQ(s.bursts, 1u);
  EXPECT_EQ(s.event, kBurstEventRecognised);
  EXPECT_EQ(s.word_bits, 24);
  EXPECT_EQ(s.start, 100u);
  EXPECT_EQ(s.end, 123u);
  EXPECT_EQ(s.skip, 20u);
  EXPECT_EQ(s.pc, pc24(1, 0));
  EXPECT_EQ(s.pd, 480u);
  EXPECT_EQ(s.notes, 0);
  EXPECT_EQ(s.state, kBurstIdle);
  // Payload words that look like Pa are skipped, the 21st word is read.
  feed_frames(kBurstSubframe1, 104, std::vector<uint32_t>(20, kPa24));
  EXPECT_EQ(s.state, kBurstIdle);
  EXPECT_EQ(s.skip, 0u);
  feed_frames(kBurstSubframe1, 124, {kPa24});
  EXPECT_EQ(s.state, kBurstSawPa);
  EXPECT_EQ(s.candidate_start, 124u);
}

// Detector 0 reads two words per frame: the same burst skips 20 words (10
// frames) and spans Pa's frame to Pa's frame + 11.
TEST_F(BurstDetectorTest, PairStreamDetectorRecordsTheSameBurst) {
  feed_pair_stream(100, {kPa24, kPb24, pc24(1, 0), 480});
  const BurstDetector& s = d(kBurstPairStream);
  EXPECT_EQ(s.bursts, 1u);
  EXPECT_EQ(s.start, 100u);
  EXPECT_EQ(s.end, 111u);
  EXPECT_EQ(s.skip, 20u);
  // Pa on a second word of a frame does not open a burst.
  BurstDetector other[3];
  burst_detector_feed(other, kBurstPairStream, 0, false, 5, true);
  burst_detector_feed(other, kBurstPairStream, kPa24, false, 5, false);
  EXPECT_EQ(other[kBurstPairStream].state, kBurstIdle);
}

// 16-bit words: Pa and Pb sit in the top 16 bits with a clean low byte.
TEST_F(BurstDetectorTest, SixteenBitPreambleNeedsACleanLowNibble) {
  const struct {
    const char* name;
    std::vector<uint32_t> words;
    uint8_t state;
    uint64_t failures;
  } rows[] = {
      {"Pa, Pb", {kPa16, kPb16}, kBurstSawPb, 0},
      {"Pa with low bits 0x0F", {kPa16 | 0x0F}, kBurstSawPa, 0},
      {"0xF87210 is no Pa", {0xF87210}, kBurstIdle, 0},
      {"0x4E1F10 for Pb", {kPa16, 0x4E1F10}, kBurstIdle, 1},
      {"24-bit Pb after 16-bit Pa", {kPa16, kPb24}, kBurstIdle, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BurstDetector fresh[3];
    for (size_t i = 0; i < row.words.size(); ++i) {
      burst_detector_feed(fresh, kBurstSubframe2, row.words[i], false, i, true);
    }
    const BurstDetector& s = fresh[kBurstSubframe2];
    EXPECT_EQ(s.state, row.state);
    EXPECT_EQ(s.preamble_failures, row.failures);
    EXPECT_EQ(s.abandoned, row.failures);
    if (row.failures != 0) {
      EXPECT_EQ(s.event, kBurstEventPreambleFailure);
    }
    if (row.state != kBurstIdle) {
      EXPECT_EQ(s.candidate_bits, 16);
    }
  }
}

// Extended data type in 20-bit words after four idle words: Pe and Pf are
// read, Pd counts them, so 2 fewer payload words are skipped; a nonzero Pf
// and the idle run show in the notes.
TEST_F(BurstDetectorTest, ExtendedTypeReadsPeAndPf) {
  // Pc: type 31, data mode 1 (20-bit) -> burst info 0x003F, left-justified.
  const uint32_t pc = 0x003F << 8;
  const uint32_t pd = 400 << 4, pe = 0x1234 << 4, pf = 0x5 << 4;
  feed_frames(kBurstSubframe2, 10, {0, 15, 3, 0, kPa20 | 0x3, kPb20, pc, pd, pe, pf});
  const BurstDetector& s = d(kBurstSubframe2);
  ASSERT_EQ(s.bursts, 1u);
  EXPECT_EQ(s.word_bits, 20);
  EXPECT_EQ(s.pc, 0x003F0u);
  EXPECT_EQ(s.pd, 400u);
  EXPECT_EQ(s.pe, 0x1234u);
  EXPECT_EQ(s.pf, 0x5u);
  EXPECT_EQ(s.notes, kBurstNoteZeroRun | kBurstNoteLowBits);
  EXPECT_EQ(s.start, 14u);
  EXPECT_EQ(s.end, 14u + 20 + 3);  // ceil(400 / 20) payload words
  EXPECT_EQ(s.skip, 18u);

  // Pd below two words cannot hold Pe and Pf: a preamble failure, and the
  // recorded burst is dropped with it.
  feed_frames(kBurstSubframe2, 100, std::vector<uint32_t>(18, 0x100));
  feed_frames(kBurstSubframe2, 118, {kPa20, kPb20, pc, 39 << 4});
  EXPECT_EQ(s.preamble_failures, 1u);
  EXPECT_EQ(s.word_bits, 0);
  EXPECT_EQ(s.event, kBurstEventPreambleFailure);
}

// A burst whose data stream differs from the one before counts a change; a
// V bit on a preamble word and "stream 7 without type 2" are noted.
TEST_F(BurstDetectorTest, ChangesAndNotes) {
  feed_frames(kBurstSubframe1, 0, {kPa24, kPb24, pc24(1, 0), 24});  // one payload word
  feed_frames(kBurstSubframe1, 4, {0});
  EXPECT_EQ(d(kBurstSubframe1).changes, 0u);
  feed_frames(kBurstSubframe1, 5, {kPa24, kPb24, pc24(1, 0), 24});
  EXPECT_EQ(d(kBurstSubframe1).changes, 0u);
  feed_frames(kBurstSubframe1, 9, {0});
  feed_frames(kBurstSubframe1, 10, {kPa24, kPb24});
  feed_frames(kBurstSubframe1, 12, {pc24(1, 7), 24}, true);
  const BurstDetector& s = d(kBurstSubframe1);
  EXPECT_EQ(s.bursts, 3u);
  EXPECT_EQ(s.changes, 1u);
  EXPECT_EQ(s.notes, kBurstNoteValidity | kBurstNoteStreamType);
}

// Detector 1 records a burst, then detector 0 records one over the same
// frames: both end in conflict and count one each; detector 2, idle inside
// detector 0's burst, counts shadowed words instead of looking for Pa.
TEST_F(BurstDetectorTest, OverlappingBurstsConflict) {
  // Per frame the engine feeds detector 1 before detector 0.
  burst_detector_feed(pair, kBurstSubframe1, kPa24, false, 8, true);
  burst_detector_feed(pair, kBurstSubframe1, kPb24, false, 9, true);
  burst_detector_feed(pair, kBurstSubframe1, pc24(1, 0), false, 10, true);
  feed_pair_stream(10, {kPa24, kPb24});
  burst_detector_feed(pair, kBurstSubframe1, 480, false, 11, true);  // 8..31
  EXPECT_EQ(d(kBurstSubframe1).event, kBurstEventRecognised);
  feed_pair_stream(11, {pc24(1, 0), 480});  // 10..21
  for (uint32_t i : {kBurstSubframe1, kBurstPairStream}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d(i).bursts, 1u);
    EXPECT_EQ(d(i).event, kBurstEventConflict);
    EXPECT_EQ(d(i).conflicts, 1u);
  }
  feed_frames(kBurstSubframe2, 12, {kPa24, kPa24});
  EXPECT_EQ(d(kBurstSubframe2).shadowed, 2u);
  EXPECT_EQ(d(kBurstSubframe2).state, kBurstIdle);
  feed_frames(kBurstSubframe2, 22, {kPa24});  // past detector 0's burst
  EXPECT_EQ(d(kBurstSubframe2).state, kBurstSawPa);
}

// Through the engine: subframe 1 carries a burst that detector 1 records
// (frame numbers are the engine's frame counter); a parity error in the
// middle of the next candidate resets all three detectors, and each busy one
// counts an abandoned burst; an engine reset marks them all with event 4.
TEST(Am824EngineBursts, FramesFeedTheDetectorsAndFaultsResetThem) {
  auto engine = std::make_unique<Am824RxEngine>();
  am824_rx_init(engine.get(), 2);
  am824test::StreamBuilder b(2);
  am824test::Packet p = b.next(48);
  const uint32_t burst[] = {kPa24, kPb24, pc24(1, 0), 96};  // 4 payload words
  for (uint32_t i = 0; i < 4; ++i) p.set_sample(10 + i, 0, burst[i]);
  // Next candidate: Pa on subframe 1 at frame 30 and Pb on subframe 2, so
  // detector 1 and detector 0 are busy when frame 31 breaks parity.
  p.set_sample(30, 0, kPa24);
  p.set_sample(30, 1, kPb24);
  p.break_parity(31, 1);

  int releases = 0;
  BufferLease l;
  l.data = p.bytes.data();
  l.length = p.bytes.size();
  l.owner = &releases;
  l.release = [](void* owner, uint64_t) { ++*static_cast<int*>(owner); };
  ASSERT_EQ(am824_rx_process(engine.get(), &l, p.bytes.data(), 48, &am824_ignore_run, nullptr), 1);
  EXPECT_EQ(releases, 1);

  const BurstDetector* pair = engine->detectors[0];
  EXPECT_EQ(pair[kBurstSubframe1].bursts, 1u);
  EXPECT_EQ(pair[kBurstSubframe1].abandoned, 1u);
  // Detector 0: the preamble failure at frame 10 and the reset.
  EXPECT_EQ(pair[kBurstPairStream].abandoned, 2u);
  EXPECT_EQ(pair[kBurstSubframe2].abandoned, 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The fault came after frame 31; later frames leave the event alone.
    EXPECT_EQ(pair[i].event, kBurstEventFaultyFrame);
    EXPECT_EQ(pair[i].word_bits, 0);
  }
  // Detector 0 saw Pa at frame 10 too, but its second word was no Pb.
  EXPECT_EQ(pair[kBurstPairStream].preamble_failures, 1u);
  EXPECT_EQ(engine->parity_errors, 1u);

  am824_rx_reset(engine.get());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(pair[i].event, kBurstEventEngineReset);
}

}  // namespace
}  // namespace quillon
