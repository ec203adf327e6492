// AM824 decoder: channel-status qualification, frame checks, CRCC verdicts,
// stream continuity and float conversion, on streams built by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "am824_decoder/am824_stream.h"
#include "am824_decoder.h"

namespace quillon {
namespace {

using am824test::consumer_block;
using am824test::CsBlock;
using am824test::Packet;
using am824test::professional_block;
using am824test::reference_crcc;
using am824test::seal;
using am824test::signed24;
using am824test::StreamBuilder;

class Am824DecoderTest : public ::testing::Test {
 protected:
  void init(uint32_t channels) { ASSERT_EQ(am824_decoder_init(dec.get(), channels), 0); }

  int push(const Packet& p) {
    return am824_decoder_push(dec.get(), p.bytes.data(), p.bytes.size(), p.sequence, p.timestamp,
                              p.ssrc, out.data(), 48, &frames);
  }

  // One character per push: '0' block ready, '1' no block, 'E' -1, 'L' -2.
  static char code(int r) { return r == 0 ? '0' : r == 1 ? '1' : r == -1 ? 'E' : r == -2 ? 'L' : '?'; }

  std::string push_packets(const std::vector<Packet>& packets) {
    std::string s;
    for (const Packet& p : packets) s += code(push(p));
    return s;
  }

  static std::vector<Packet> make(StreamBuilder& b, int count) {
    std::vector<Packet> v;
    for (int i = 0; i < count; ++i) v.push_back(b.next());
    return v;
  }

  // The floats and RTP fields of the block just taken are those of `p`.
  void expect_block_of(const Packet& p) {
    ASSERT_EQ(frames, 48u);
    EXPECT_EQ(dec->block_sequence, p.sequence);
    EXPECT_EQ(dec->block_timestamp, p.timestamp);
    EXPECT_EQ(dec->block_ssrc, p.ssrc);
    for (uint32_t f = 0; f < 48; ++f) {
      for (uint32_t ch = 0; ch < p.channels; ++ch) {
        const float want = static_cast<float>(signed24(p.sample(f, ch)) / 8388608.0);
        ASSERT_EQ(out[f * p.channels + ch], want) << "frame " << f << " channel " << ch;
      }
    }
  }

  const Am824RxEngine& engine() const { return dec->engine; }

  // The decoder's bytes, padding included, for "nothing changed" checks.
  std::vector<unsigned char> snapshot() const {
    std::vector<unsigned char> bytes(sizeof *dec);
    std::memcpy(bytes.data(), static_cast<const void*>(dec.get()), sizeof *dec);
    return bytes;
  }

  std::unique_ptr<Am824Decoder> dec = std::make_unique<Am824Decoder>();
  std::vector<float> out = std::vector<float>(64 * 48);
  uint32_t frames = 99;
};

// The CRCC agrees with an independent shift-register model of the AES3
// generator, and with the well-known value 0xFE of the standard block.
TEST(Am824Crcc, MatchesShiftRegisterModel) {
  CsBlock standard = professional_block();
  EXPECT_EQ(standard[23], 0xFE);
  EXPECT_EQ(am824_cs_crcc(standard.data(), 23), 0xFE);

  CsBlock ones;
  ones.fill(0xFF);
  CsBlock counting;
  for (int i = 0; i < 24; ++i) counting[i] = static_cast<uint8_t>(i * 37 + 1);
  CsBlock only_pro{};
  only_pro[0] = 0x01;
  const struct {
    const char* name;
    CsBlock block;
  } rows[] = {{"zeros", CsBlock{}}, {"ones", ones}, {"counting", counting}, {"pro bit", only_pro}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(am824_cs_crcc(row.block.data(), 23), reference_crcc(row.block.data(), 23));
  }
  // A block followed by its own CRCC leaves the register at zero, the
  // receiver's classic check.
  EXPECT_EQ(am824_cs_crcc(standard.data(), 24), 0x00);
}

TEST_F(Am824DecoderTest, InitAcceptsEvenCountsUpTo64) {
  const struct {
    uint32_t channels;
    int result;
  } rows[] = {{0, -1}, {1, -1}, {2, 0}, {3, -1}, {6, 0}, {64, 0}, {65, -1}, {66, -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.channels);
    EXPECT_EQ(am824_decoder_init(dec.get(), row.channels), row.result);
    EXPECT_EQ(engine().channels, row.result == 0 ? row.channels : 0u);
  }
  EXPECT_EQ(am824_decoder_init(nullptr, 2), -1);
}

// A stream that starts on a block start with the standard professional block
// gives every packet's block on its own push; each finished block's CRCC
// matches, two blocks per subframe after eight packets.
TEST_F(Am824DecoderTest, AlignedProfessionalStreamPassesEveryPacket) {
  for (uint32_t channels : {2u, 6u}) {
    SCOPED_TRACE(channels);
    init(channels);
    StreamBuilder b(channels);
    for (int i = 0; i < 8; ++i) {
      Packet p = b.next();
      ASSERT_EQ(push(p), 0) << "packet " << i;
      expect_block_of(p);
      if (i == 3) {
        EXPECT_EQ(engine().crcc_matches, channels);
      }
    }
    EXPECT_EQ(engine().crcc_matches, 2u * channels);
    EXPECT_EQ(engine().crcc_mismatches + engine().crcc_absent + engine().consumer_blocks, 0u);
    EXPECT_EQ(engine().label_errors + engine().parity_errors + engine().sync_errors, 0u);
    for (uint32_t ch = 0; ch < channels; ++ch) {
      EXPECT_EQ(engine().trackers[ch].status, kAm824CsCrccOk);
      EXPECT_EQ(engine().trackers[ch].blocks, 2u);
      EXPECT_EQ(engine().trackers[ch].crcc, 0xFE);
    }
    // Frames 0-17 of each block wait for the decision at frame 18.
    EXPECT_EQ(engine().undecided_frames, 2u * 18 * channels);
    EXPECT_EQ(am824_decoder_next_block(dec.get(), out.data(), 48, &frames), 1);
  }
}

// Starting at block position 100: packets 0 and 1 hold frames before the
// first block start and are dropped; the block starts at frame 44 of packet
// 1, decides at frame 14 of packet 2, and from packet 2 on every packet
// passes. A packet whose tail starts a block (5) waits for the next push,
// which then finishes two packets: the older comes first.
TEST_F(Am824DecoderTest, MidBlockStartWaitsForTheFirstBlockStart) {
  init(2);
  StreamBuilder b(2, professional_block(), 100);
  std::vector<Packet> packets = make(b, 7);
  EXPECT_EQ(push_packets({packets[0], packets[1]}), "11");
  EXPECT_EQ(push(packets[2]), 0);
  expect_block_of(packets[2]);
  EXPECT_EQ(push_packets({packets[3], packets[4]}), "00");
  EXPECT_EQ(push(packets[5]), 1);
  EXPECT_EQ(engine().pending_count, 4u);  // block frames 0-3 wait for frame 18
  EXPECT_EQ(push(packets[6]), 0);
  expect_block_of(packets[5]);
  EXPECT_EQ(am824_decoder_next_block(dec.get(), out.data(), 48, &frames), 0);
  expect_block_of(packets[6]);
  EXPECT_EQ(am824_decoder_next_block(dec.get(), out.data(), 48, &frames), 1);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(engine().pending_count, 0u);
}

// Consumer channel status decides at frame 5: byte 0 bits 3-5 clear means
// audio; bit 3 set refuses every frame of the block.
TEST_F(Am824DecoderTest, ConsumerBlocksQualifyOnEmphasisBits) {
  const struct {
    uint8_t byte0;
    const char* results;
  } rows[] = {{0x00, "0000"}, {0x04, "0000"}, {0x08, "1111"}, {0x20, "1111"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.byte0));
    init(2);
    StreamBuilder b(2, consumer_block(row.byte0));
    EXPECT_EQ(push_packets(make(b, 4)), row.results);
    EXPECT_EQ(engine().consumer_blocks, 2u);
    EXPECT_EQ(engine().trackers[0].status, kAm824CsConsumer);
    EXPECT_EQ(engine().crcc_matches + engine().crcc_mismatches + engine().crcc_absent, 0u);
  }
}

// Professional qualification: no emphasis in byte 0 bits 2-4 and byte 2 bits
// 0-2 = 24-bit maximum with audio in the auxiliary bits; a non-audio block
// (byte 0 bit 1) is refused from frame 0.
TEST_F(Am824DecoderTest, ProfessionalBlocksQualifyOnByte0AndByte2) {
  const struct {
    const char* name;
    uint8_t byte0;
    uint8_t byte2;
    const char* results;
  } rows[] = {
      {"standard", 0xA5, 0x2C, "0000"},      {"non-audio", 0xA7, 0x2C, "1111"},
      {"emphasis 50/15", 0xAD, 0x2C, "1111"}, {"20-bit maximum", 0xA5, 0x28, "1111"},
      {"aux not audio", 0xA5, 0x2D, "1111"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    init(2);
    CsBlock block = professional_block();
    block[0] = row.byte0;
    block[2] = row.byte2;
    seal(block);
    StreamBuilder b(2, block);
    EXPECT_EQ(push_packets(make(b, 4)), row.results);
    EXPECT_EQ(engine().crcc_matches, 2u);
  }
  // The non-audio row decided at frame 1: frames 1-191 of both subframes.
  init(2);
  CsBlock non_audio = professional_block();
  non_audio[0] = 0xA7;
  seal(non_audio);
  StreamBuilder b(2, non_audio);
  push_packets(make(b, 4));
  EXPECT_EQ(engine().non_audio_frames, 2u * 191);
  EXPECT_EQ(engine().undecided_frames, 2u);
}

// The CRCC byte is checked and reported but never stops audio.
TEST_F(Am824DecoderTest, CrccVerdictIsReportedButDoesNotGateAudio) {
  const struct {
    const char* name;
    int byte23;  // -1: the correct CRCC
    uint32_t status;
    uint64_t Am824RxEngine::*counter;
  } rows[] = {
      {"correct", -1, kAm824CsCrccOk, &Am824RxEngine::crcc_matches},
      {"absent", 0x00, kAm824CsNoCrcc, &Am824RxEngine::crcc_absent},
      {"wrong", 0xFE ^ 0x5A, kAm824CsCrccWrong, &Am824RxEngine::crcc_mismatches},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    init(2);
    CsBlock block = professional_block();
    if (row.byte23 >= 0) block[23] = static_cast<uint8_t>(row.byte23);
    StreamBuilder b(2, block);
    EXPECT_EQ(push_packets(make(b, 4)), "0000");
    EXPECT_EQ(engine().*row.counter, 2u);
    EXPECT_EQ(engine().crcc_matches + engine().crcc_absent + engine().crcc_mismatches, 2u);
    EXPECT_EQ(engine().trackers[1].status, row.status);
    EXPECT_EQ(engine().trackers[1].crcc, 0xFE);
  }
}

// One V bit on subframe 2 of one frame drops exactly that packet.
TEST_F(Am824DecoderTest, ValidityBitDropsOnlyItsPacket) {
  init(2);
  StreamBuilder b(2);
  std::vector<Packet> packets = make(b, 5);
  packets[1].set_validity(30, 1);
  EXPECT_EQ(push_packets(packets), "01000");
  EXPECT_EQ(engine().validity_set, 1u);
  EXPECT_EQ(dec->block_sequence, packets[4].sequence);
  EXPECT_EQ(engine().label_errors + engine().parity_errors + engine().sync_errors, 0u);
}

// Frame faults that cost the pair its block sync: the packet with the fault
// and every packet up to the next block start are dropped, and the pair comes
// back at the next block-start label. Packets 4 and 8 start blocks.
TEST_F(Am824DecoderTest, FramingFaultsLoseSyncUntilTheNextBlockStart) {
  const struct {
    const char* name;
    uint32_t packet, frame, channel;
    void (*fault)(Packet&, uint32_t, uint32_t);
    uint64_t Am824RxEngine::*counter;
    const char* results;
  } rows[] = {
      {"parity", 1, 10, 0, [](Packet& p, uint32_t f, uint32_t c) { p.break_parity(f, c); },
       &Am824RxEngine::parity_errors, "011100000"},
      {"0x20 on subframe 1", 1, 10, 0,
       [](Packet& p, uint32_t f, uint32_t c) { p.set_label_preamble(f, c, 0x20); },
       &Am824RxEngine::label_errors, "011100000"},
      {"preamble on subframe 2", 2, 0, 1,
       [](Packet& p, uint32_t f, uint32_t c) { p.set_label_preamble(f, c, 0x10); },
       &Am824RxEngine::label_errors, "001100000"},
      {"label above 0x3F", 3, 47, 1,
       [](Packet& p, uint32_t f, uint32_t c) { p.quadlet(f, c)[0] |= 0x40; },
       &Am824RxEngine::label_errors, "000100000"},
      // Position 100 = packet 2, frame 4.
      {"block start at 100", 2, 4, 0,
       [](Packet& p, uint32_t f, uint32_t c) { p.set_label_preamble(f, c, 0x30); },
       &Am824RxEngine::sync_errors, "001100000"},
      // The block start due at packet 4 is missing: no sync until packet 8.
      {"missing block start", 4, 0, 0,
       [](Packet& p, uint32_t f, uint32_t c) { p.set_label_preamble(f, c, 0x10); },
       &Am824RxEngine::sync_errors, "000011110"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    init(2);
    StreamBuilder b(2);
    std::vector<Packet> packets = make(b, 9);
    row.fault(packets[row.packet], row.frame, row.channel);
    std::string results;
    for (uint32_t i = 0; i < packets.size(); ++i) {
      results += code(push(packets[i]));
      if (i == row.packet) {
        EXPECT_EQ(engine().*row.counter, 1u);
        EXPECT_FALSE(engine().synced[0]);
        // A fault that breaks the frame reports lost block sync.
        if (row.counter != &Am824RxEngine::sync_errors) {
          EXPECT_EQ(engine().trackers[0].status, kAm824CsSyncLost);
        }
      }
    }
    EXPECT_EQ(results, row.results);
    EXPECT_EQ(engine().label_errors + engine().parity_errors + engine().sync_errors, 1u);
    EXPECT_TRUE(engine().synced[0]);
  }
}

// In a four-channel stream a fault on pair 1 drops the packet although pair 0
// is clean: a frame is valid only when every pair passes.
TEST_F(Am824DecoderTest, EveryPairMustPass) {
  init(4);
  StreamBuilder b(4);
  std::vector<Packet> packets = make(b, 5);
  packets[0].break_parity(47, 3);
  EXPECT_EQ(push_packets(packets), "11110");
  EXPECT_TRUE(engine().synced[0]);
  EXPECT_EQ(engine().parity_errors, 1u);
}

// Sample bytes become (signed 24-bit) x 2^-23 exactly.
TEST_F(Am824DecoderTest, SamplesConvertExactly) {
  init(2);
  StreamBuilder b(2);
  Packet p = b.next();
  const struct {
    uint32_t sample;
    float value;
  } rows[] = {{0x800000, -1.0f},
              {0x7FFFFF, 1.0f - std::ldexp(1.0f, -23)},
              {0x000001, std::ldexp(1.0f, -23)},
              {0xFFFFFF, -std::ldexp(1.0f, -23)},
              {0x400000, 0.5f},
              {0x000000, 0.0f}};
  // Row i goes to frame 20 + i / 2, channel i % 2.
  for (uint32_t i = 0; i < std::size(rows); ++i) p.set_sample(20 + i / 2, i % 2, rows[i].sample);
  ASSERT_EQ(push(p), 0);
  for (uint32_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].sample);
    EXPECT_EQ(out[(20 + i / 2) * 2 + i % 2], rows[i].value);
  }
}

// Continuity rules of push. 'L' is -2 (ignored, nothing changed); a resync
// counts an engine reset and treats the packet as a new stream's first.
TEST_F(Am824DecoderTest, PushFollowsSequenceTimestampAndSsrc) {
  struct Step {
    int packet;           // index into an aligned 8-packet stream
    int seq_shift = 0;    // added to the packet's sequence number
    int ts_shift = 0;     // added to its timestamp
    uint32_t ssrc = 0;    // 0: the stream's own
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* results;
    uint64_t resets;
  } rows[] = {
      {"in order", {{0}, {1}, {2}}, "000", 0},
      {"same packet twice", {{0}, {0}}, "0L", 0},
      {"late packet", {{0}, {1}, {2}, {1}}, "000L", 0},
      // Packet 3 sits at block position 144: no block start before packet 4.
      {"jump of 2, timestamp +96", {{0}, {1}, {3}, {4}}, "0010", 1},
      {"timestamp step of 49", {{0}, {1, 0, 1}}, "01", 1},
      {"new SSRC, older sequence", {{2}, {3}, {0, 0, 0, 0x77}}, "110", 1},
      {"sequence wraps", {{0, 65535 - 1000}, {1, 65535 - 1000}, {2, 65535 - 1000}}, "000", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    init(2);
    StreamBuilder b(2);
    std::vector<Packet> packets = make(b, 8);
    std::string results;
    for (const Step& s : row.steps) {
      Packet p = packets[s.packet];
      p.sequence = static_cast<uint16_t>(p.sequence + s.seq_shift);
      p.timestamp += static_cast<uint32_t>(s.ts_shift);
      if (s.ssrc != 0) p.ssrc = s.ssrc;
      const std::vector<unsigned char> before = snapshot();
      const int r = push(p);
      results += code(r);
      if (r == -2) {
        EXPECT_TRUE(before == snapshot()) << "-2 changed state";
      }
    }
    EXPECT_EQ(results, row.results);
    EXPECT_EQ(engine().resets, row.resets);
  }
}

// Bad arguments answer -1, set the frame count to 0 and change nothing.
TEST_F(Am824DecoderTest, BadArgumentsChangeNothing) {
  init(2);
  StreamBuilder b(2);
  ASSERT_EQ(push(b.next()), 0);
  Packet p = b.next();
  const uint8_t* data = p.bytes.data();
  const struct {
    const char* name;
    const uint8_t* payload;
    size_t length;
    float* out;
    size_t capacity;
  } rows[] = {
      {"no payload", nullptr, 384, out.data(), 48}, {"no output", data, 384, nullptr, 48},
      {"capacity 47", data, 384, out.data(), 47},   {"short payload", data, 383, out.data(), 48},
      {"4-channel length", data, 768, out.data(), 48},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<unsigned char> before = snapshot();
    frames = 7;
    EXPECT_EQ(am824_decoder_push(dec.get(), row.payload, row.length, p.sequence, p.timestamp,
                                 p.ssrc, row.out, row.capacity, &frames),
              -1);
    EXPECT_EQ(frames, 0u);
    EXPECT_TRUE(before == snapshot());
  }
  EXPECT_EQ(am824_decoder_push(dec.get(), data, 384, p.sequence, p.timestamp, p.ssrc, out.data(),
                               48, nullptr),
            -1);
  EXPECT_EQ(am824_decoder_push(nullptr, data, 384, 0, 0, 0, out.data(), 48, &frames), -1);
  EXPECT_EQ(am824_decoder_next_block(dec.get(), out.data(), 47, &frames), -1);
  EXPECT_EQ(am824_decoder_next_block(nullptr, out.data(), 48, &frames), -1);
  // The stream goes on as if nothing had happened.
  EXPECT_EQ(push(p), 0);

  auto fresh = std::make_unique<Am824Decoder>();
  EXPECT_EQ(am824_decoder_push(fresh.get(), data, 384, 0, 0, 0, out.data(), 48, &frames), -1);
}

// A reset drops everything held: the next packet needs a fresh block start,
// and every packet slot is free again.
TEST_F(Am824DecoderTest, ResetDiscardsHeldPacketsAndSync) {
  init(2);
  StreamBuilder b(2, professional_block(), 148);  // block start at frame 44
  std::vector<Packet> packets = make(b, 4);
  EXPECT_EQ(push(packets[0]), 1);
  EXPECT_EQ(engine().pending_count, 4u);  // frames 44-47 wait for frame 18
  am824_decoder_reset(dec.get());
  EXPECT_EQ(engine().pending_count, 0u);
  for (const auto& slot : dec->slots) EXPECT_FALSE(slot.in_use);
  EXPECT_EQ(dec->queued, 0u);
  EXPECT_FALSE(dec->started);
  EXPECT_EQ(engine().resets, 1u);
  // Packet 1 (positions 4-51) has no block start of its own any more.
  EXPECT_EQ(push_packets({packets[1], packets[2], packets[3]}), "111");
}

}  // namespace
}  // namespace quillon
