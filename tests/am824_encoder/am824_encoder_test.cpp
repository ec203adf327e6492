#include "am824_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quillon {
namespace {

constexpr uint32_t kFrames = 48;

// The channel-status block as AES3 defines it for this stream, written out
// byte by byte from the standard's fields rather than copied from the encoder.
std::array<uint8_t, 24> expected_status_block() {
  std::array<uint8_t, 24> b{};
  // Byte 0, bits 0..7: professional=1, audio=0, emphasis 1,0,0 (none),
  // unlocked=1, fs 0,1 (48 kHz).
  const int byte0[8] = {1, 0, 1, 0, 0, 1, 0, 1};
  // Byte 1: channel mode 0,0,0,1 (two-channel), user bits 0.
  const int byte1[8] = {0, 0, 0, 1, 0, 0, 0, 0};
  // Byte 2: aux use 0,0,1 (24-bit audio), word length 1,0,1 (24 bits), alignment 0.
  const int byte2[8] = {0, 0, 1, 1, 0, 1, 0, 0};
  // Byte 22: bits 5, 6, 7 set (later bytes unreliable).
  const int byte22[8] = {0, 0, 0, 0, 0, 1, 1, 1};
  for (int i = 0; i < 8; ++i) {
    b[0] |= static_cast<uint8_t>(byte0[i] << i);
    b[1] |= static_cast<uint8_t>(byte1[i] << i);
    b[2] |= static_cast<uint8_t>(byte2[i] << i);
    b[22] |= static_cast<uint8_t>(byte22[i] << i);
  }
  // CRCC: bit-serial over the transmitted bit order (bit 0 of byte 0 first)
  // with G(x) = x^8 + x^4 + x^3 + x^2 + 1 and an all-ones register. The
  // register is kept with x^0 in bit 7 so the byte reads in transmission
  // order, least significant bit first.
  uint8_t reg = 0xFF;
  for (int byte = 0; byte < 23; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      const int in = (b[byte] >> bit) & 1;
      const int feedback = in ^ (reg & 1);  // coefficient of x^7 leaving
      reg = static_cast<uint8_t>(reg >> 1);
      // Feedback enters x^0 (bit 7), x^2 (bit 5), x^3 (bit 4), x^4 (bit 3).
      if (feedback) reg ^= 0x80 | 0x20 | 0x10 | 0x08;
    }
  }
  b[23] = reg;
  return b;
}

int status_bit(const std::array<uint8_t, 24>& block, uint64_t position) {
  const uint64_t i = position % 192;
  return (block[i / 8] >> (i % 8)) & 1;
}

int parity24(uint32_t v) {
  int p = 0;
  for (int i = 0; i < 24; ++i) p ^= (v >> i) & 1;
  return p;
}

class Am824EncoderTest : public ::testing::Test {
 protected:
  void init(uint32_t channels) {
    ASSERT_EQ(am824_encoder_init(&enc_, channels), 0);
    channels_ = channels;
  }
  // Encodes one packet of constant `value` (or the given samples).
  int encode(uint32_t ts, float value = 0.0f) {
    std::vector<float> s(size_t{channels_} * kFrames, value);
    return encode_samples(ts, s);
  }
  int encode_samples(uint32_t ts, const std::vector<float>& s) {
    out_.assign(1460, 0xEE);
    length_ = 12345;
    return am824_encode_block(&enc_, s.data(), kFrames, ts, out_.data(), out_.size(), &length_);
  }
  const uint8_t* quadlet(uint32_t frame, uint32_t channel) const {
    return &out_[(size_t{frame} * channels_ + channel) * 4];
  }
  uint32_t sample(uint32_t frame, uint32_t channel) const {
    const uint8_t* q = quadlet(frame, channel);
    return (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
  }

  Am824Encoder enc_{};
  uint32_t channels_ = 0;
  std::vector<uint8_t> out_;
  size_t length_ = 0;
};

// The documented block is the one AES3 describes, CRCC 0xFE included.
TEST(Am824ChannelStatus, BlockMatchesStandardFields) {
  const auto b = expected_status_block();
  EXPECT_EQ(b[0], 0xA5);
  EXPECT_EQ(b[1], 0x08);
  EXPECT_EQ(b[2], 0x2C);
  EXPECT_EQ(b[22], 0xE0);
  EXPECT_EQ(b[23], 0xFE);
}

// First packet after init, silence: block start with C = 1 and P = 1; frame 1
// carries C = 0 and the plain subframe-1 label.
TEST_F(Am824EncoderTest, FirstPacketStartsBlock) {
  init(2);
  ASSERT_EQ(encode(1000), 0);
  EXPECT_EQ(length_, 2u * 192u);
  const uint8_t ch0[4] = {0x3C, 0, 0, 0};
  const uint8_t ch1[4] = {0x0C, 0, 0, 0};
  EXPECT_EQ(std::memcmp(quadlet(0, 0), ch0, 4), 0);
  EXPECT_EQ(std::memcmp(quadlet(0, 1), ch1, 4), 0);
  EXPECT_EQ(quadlet(1, 0)[0], 0x10);
  EXPECT_EQ(quadlet(1, 1)[0], 0x00);
  EXPECT_EQ(out_[2 * 192], 0xEE) << "wrote past the payload";
}

// Four consecutive packets cover one 192-frame block: every label has the
// right preamble code, C follows the block bit by bit, P gives even parity
// over sample, C and P, U = V = 0; the C bits reassemble into the block.
TEST_F(Am824EncoderTest, LabelsOverWholeBlock) {
  const auto block = expected_status_block();
  for (uint32_t channels : {2u, 4u, 6u}) {
    SCOPED_TRACE(channels);
    init(channels);
    std::array<std::array<uint8_t, 24>, 6> seen{};
    for (uint32_t packet = 0; packet < 5; ++packet) {
      // Mixed samples so parity varies: frame- and channel-dependent values.
      std::vector<float> s(size_t{channels} * kFrames);
      for (uint32_t f = 0; f < kFrames; ++f)
        for (uint32_t j = 0; j < channels; ++j)
          s[f * channels + j] =
              static_cast<float>(static_cast<int32_t>((f * 7919u + j * 104729u + packet * 31u) %
                                                      16777216u) - 8388608) / 8388608.0f;
      ASSERT_EQ(encode_samples(0xFFFFFF70u + packet * 48u, s), 0);  // wraps the timestamp
      for (uint32_t f = 0; f < kFrames; ++f) {
        const uint64_t pos = packet * 48ull + f;
        for (uint32_t j = 0; j < channels; ++j) {
          SCOPED_TRACE(::testing::Message() << "frame " << pos << " channel " << j);
          const uint8_t label = quadlet(f, j)[0];
          const int c = (label >> 2) & 1;
          const int p = (label >> 3) & 1;
          uint8_t preamble = j % 2 ? 0x00 : (pos % 192 == 0 ? 0x30 : 0x10);
          EXPECT_EQ(label & 0xF0, preamble);
          EXPECT_EQ(label & 0x03, 0) << "U and V must be 0";
          EXPECT_EQ(c, status_bit(block, pos));
          EXPECT_EQ((parity24(sample(f, j)) ^ c ^ p), 0);
          if (pos < 192) seen[j][pos / 8] |= static_cast<uint8_t>(c << (pos % 8));
        }
      }
    }
    for (uint32_t j = 0; j < channels; ++j) EXPECT_EQ(seen[j], block) << "channel " << j;
  }
}

// Float to 24-bit: clipping at both ends and halves rounded away from zero.
TEST_F(Am824EncoderTest, SampleRoundingBoundaries) {
  struct Row {
    double scaled;  // sample x 2^23
    uint32_t expected;
  };
  const Row rows[] = {
      {8388608.0, 0x7FFFFF},     // 1.0 clips to the largest positive value
      {-8388608.0, 0x800000},    // -1.0 is exactly the most negative value
      {4194304.0, 0x400000},     // 0.5
      {2.5, 0x000003},           // half away from zero (ties-to-even would give 2)
      {-2.5, 0xFFFFFD},          // -3
      {0.5, 0x000001},
      {-0.5, 0xFFFFFF},
      {1.25, 0x000001},
      {-1.75, 0xFFFFFE},
      {0.0, 0x000000},
      {-0.0, 0x000000},
      {8388606.5, 0x7FFFFF},     // rounds up to the largest value
      {8388605.5, 0x7FFFFE},
      {8388607.0, 0x7FFFFF},
      {-8388607.5, 0x800000},
      {16777216.0, 0x7FFFFF},    // 2.0 clips
      {-16777216.0, 0x800000},   // -2.0 clips
  };
  init(2);
  uint32_t ts = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "scaled " << r.scaled);
    const float f = static_cast<float>(r.scaled / 8388608.0);
    ASSERT_EQ(static_cast<double>(f) * 8388608.0, r.scaled) << "row not exact in float";
    ASSERT_EQ(encode(ts, f), 0);
    ts += 48;
    EXPECT_EQ(sample(0, 0), r.expected);
    EXPECT_EQ(sample(47, 1), r.expected);
  }
}

// Timestamp steps: each row starts from a packet at `first` and then
// encodes at `second`; a refusal (-2) leaves the encoder and output as they were.
TEST_F(Am824EncoderTest, TimestampStepTable) {
  struct Row {
    uint32_t first;
    uint32_t second;
    int rc;
    uint64_t position;  // after the second packet when accepted
  };
  const Row rows[] = {
      {1000, 1048, 0, 48},
      {1000, 1096, 0, 96},                        // one packet lost
      {0xFFFFFFE0u, 0x10, 0, 48},                 // across the 2^32 wrap
      {0, 2147483616u, 0, 2147483616u},           // largest step: 48 x 44739242
      {1000, 1000, -2, 0},                        // repeated
      {1000, 1047, -2, 0},                        // not a multiple of 48
      {1000, 1049, -2, 0},
      {1000, 952, -2, 0},                         // behind
      {0, 0x80000000u, -2, 0},                    // negative as a signed step
      {0, 2147483664u, -2, 0},                    // multiple of 48 but negative when signed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.first << " -> " << r.second);
    init(2);
    ASSERT_EQ(encode(r.first), 0);
    const Am824Encoder before = enc_;
    const int rc = encode(r.second, 0.25f);
    EXPECT_EQ(rc, r.rc);
    if (rc == 0) {
      EXPECT_EQ(enc_.position, r.position);
      EXPECT_EQ(enc_.last_timestamp, r.second);
      EXPECT_EQ(length_, 2u * 192u);
    } else {
      EXPECT_EQ(std::memcmp(&before, &enc_, sizeof enc_), 0);
      EXPECT_EQ(length_, 0u);
      EXPECT_EQ(out_[0], 0xEE);
    }
  }
}

// After a lost packet the next block start still falls on a frame whose
// position is a multiple of 192.
TEST_F(Am824EncoderTest, LostPacketKeepsBlockInStep) {
  init(2);
  ASSERT_EQ(encode(500), 0);
  ASSERT_EQ(encode(500 + 96), 0);   // frames 96..143
  EXPECT_EQ(quadlet(0, 0)[0] & 0x30, 0x10);
  ASSERT_EQ(encode(500 + 288), 0);  // frames 288..335 (two lost): no block start
  for (uint32_t f = 0; f < kFrames; ++f) EXPECT_EQ(quadlet(f, 0)[0] & 0x30, 0x10) << f;
  ASSERT_EQ(encode(500 + 384), 0);  // frames 384..431: 384 = 2 x 192 starts a block
  for (uint32_t f = 0; f < kFrames; ++f)
    EXPECT_EQ(quadlet(f, 0)[0] & 0x30, f == 0 ? 0x30 : 0x10) << f;
  EXPECT_EQ(quadlet(0, 0)[0], 0x3C);
  // A re-init starts a new block at the next packet, whatever its timestamp.
  init(2);
  ASSERT_EQ(encode(12345), 0);
  EXPECT_EQ(quadlet(0, 0)[0], 0x3C);
}

// NaN and infinities are refused before anything is written or changed.
TEST_F(Am824EncoderTest, NonFiniteSampleRefused) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  init(4);
  ASSERT_EQ(encode(0), 0);
  for (float b : bad) {
    SCOPED_TRACE(b);
    std::vector<float> s(4 * kFrames, 0.5f);
    s[4 * kFrames - 1] = b;  // the very last sample
    const Am824Encoder before = enc_;
    EXPECT_EQ(encode_samples(48, s), -1);
    EXPECT_EQ(length_, 0u);
    EXPECT_EQ(out_[0], 0xEE);
    EXPECT_EQ(std::memcmp(&before, &enc_, sizeof enc_), 0);
  }
  EXPECT_EQ(encode(48), 0) << "the refused packets must not have moved the position";
}

// Bad arguments to init and encode answer -1 and change nothing.
TEST_F(Am824EncoderTest, BadArguments) {
  for (uint32_t c : {0u, 1u, 3u, 5u, 8u, 64u}) EXPECT_EQ(am824_encoder_init(&enc_, c), -1) << c;
  EXPECT_EQ(am824_encoder_init(nullptr, 2), -1);

  std::vector<float> s(6 * kFrames, 0.0f);
  std::vector<uint8_t> out(1460);
  size_t len = 99;
  Am824Encoder fresh{};
  EXPECT_EQ(am824_encode_block(&fresh, s.data(), kFrames, 0, out.data(), out.size(), &len), -1)
      << "uninitialised";
  EXPECT_EQ(len, 0u);

  init(6);
  EXPECT_EQ(am824_encode_block(&enc_, s.data(), kFrames, 0, out.data(), out.size(), nullptr), -1);
  EXPECT_EQ(am824_encode_block(&enc_, s.data(), 47, 0, out.data(), out.size(), &len), -1);
  EXPECT_EQ(am824_encode_block(&enc_, nullptr, kFrames, 0, out.data(), out.size(), &len), -1);
  EXPECT_EQ(am824_encode_block(&enc_, s.data(), kFrames, 0, nullptr, out.size(), &len), -1);
  EXPECT_EQ(am824_encode_block(nullptr, s.data(), kFrames, 0, out.data(), out.size(), &len), -1);
  EXPECT_EQ(am824_encode_block(&enc_, s.data(), kFrames, 0, out.data(), 6 * 192 - 1, &len), -1);
  EXPECT_FALSE(enc_.started);
  EXPECT_EQ(am824_encode_block(&enc_, s.data(), kFrames, 0, out.data(), 6 * 192, &len), 0);
  EXPECT_EQ(len, 6u * 192u);
}

// The packing step's own checks: profile, flag, sizes, position and buffers.
TEST_F(Am824EncoderTest, PackFramesChecks) {
  init(2);
  std::vector<uint8_t> samples(2 * 144, 0);
  std::vector<uint8_t> out(2 * 192);
  auto pack = [&](uint64_t profile, uint64_t position, bool flag, const uint8_t* s, size_t sb,
                  uint8_t* o, size_t cap) {
    return am824_pack_frames(&enc_, profile, position, flag, s, sb, o, cap);
  };
  const uint8_t* s = samples.data();
  uint8_t* o = out.data();
  EXPECT_EQ(pack(1, 0, true, s, 288, o, 384), 0);
  EXPECT_EQ(pack(2, 0, true, s, 288, o, 384), -2);
  EXPECT_EQ(pack(1, 0, false, s, 288, o, 384), -1);
  EXPECT_EQ(pack(1, 0, true, s, 287, o, 384), -1);
  EXPECT_EQ(pack(1, 0, true, s, 288, o, 383), -1);
  EXPECT_EQ(pack(1, 0, true, nullptr, 288, o, 384), -1);
  EXPECT_EQ(pack(1, 0, true, s, 288, nullptr, 384), -1);
  // Samples inside the output area.
  std::vector<uint8_t> shared(1024);
  EXPECT_EQ(pack(1, 0, true, shared.data() + 100, 288, shared.data(), 1024), -1);
  EXPECT_EQ(pack(1, 0, true, shared.data(), 288, shared.data() + 288, 384), 0);
  // Position limits: the 48th frame's number must not wrap.
  EXPECT_EQ(pack(1, UINT64_MAX - 47, true, s, 288, o, 384), 0);
  EXPECT_EQ(pack(1, UINT64_MAX - 46, true, s, 288, o, 384), -1);
  enc_.origin = 10;
  EXPECT_EQ(pack(1, 9, true, s, 288, o, 384), -1);
  // Block position counts from the origin: position 202 is block start.
  EXPECT_EQ(pack(1, 202, true, s, 288, o, 384), 0);
  EXPECT_EQ(out[0], 0x3C);
  EXPECT_EQ(am824_pack_frames(nullptr, 1, 0, true, s, 288, o, 384), -1);
}

}  // namespace
}  // namespace quillon
