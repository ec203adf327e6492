// Encode-then-decode: what the encoder sends, an AES3-checking receiver
// takes bit-exact, with the channel-status block qualified and its CRCC
// correct. Both headers in one unit also proves the bridge can include both.
#include "am824_decoder.h"
#include "am824_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace quillon {
namespace {

constexpr uint32_t kFrames = 48;
constexpr uint32_t kSsrc = 0x5EED5EED;

class Am824RoundTrip : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    channels_ = GetParam();
    ASSERT_EQ(am824_encoder_init(&enc_, channels_), 0);
    dec_ = std::make_unique<Am824Decoder>();
    ASSERT_EQ(am824_decoder_init(dec_.get(), channels_), 0);
  }
  // Samples of packet k: distinct 24-bit values, each exact in float, so a
  // faithful round trip returns the same floats. Covers both full-scale ends.
  std::vector<float> samples(uint32_t k) const {
    std::vector<float> s(size_t{channels_} * kFrames);
    for (size_t i = 0; i < s.size(); ++i) {
      const int64_t v = static_cast<int64_t>((k * 1000003ull + i * 7919ull) % 16777216ull) - 8388608;
      s[i] = static_cast<float>(v) / 8388608.0f;
    }
    s[0] = -1.0f;
    s[1] = 8388607.0f / 8388608.0f;
    return s;
  }
  // Encodes packet k (sequence k, timestamp base + 48 k) and pushes it;
  // records every block the decoder hands back, by timestamp.
  void send(uint32_t k) {
    const std::vector<float> s = samples(k);
    uint8_t payload[1460];
    size_t length = 0;
    ASSERT_EQ(am824_encode_block(&enc_, s.data(), kFrames, ts(k), payload, sizeof payload, &length),
              0);
    ASSERT_EQ(length, size_t{channels_} * 192);
    std::vector<float> out(size_t{channels_} * kFrames);
    uint32_t frames = 0;
    int rc = am824_decoder_push(dec_.get(), payload, length, static_cast<uint16_t>(k), ts(k), kSsrc,
                                out.data(), kFrames, &frames);
    ASSERT_GE(rc, 0);
    while (rc == 0) {
      ASSERT_EQ(frames, kFrames);
      decoded_[dec_->block_timestamp] = out;
      rc = am824_decoder_next_block(dec_.get(), out.data(), kFrames, &frames);
    }
  }
  static uint32_t ts(uint32_t k) { return 0xFFFFF000u + k * kFrames; }

  uint32_t channels_ = 0;
  Am824Encoder enc_{};
  std::unique_ptr<Am824Decoder> dec_;
  std::map<uint32_t, std::vector<float>> decoded_;
};

// Twelve packets in a row (three channel-status blocks): every frame passes
// the receiver's checks and every sample comes back unchanged.
TEST_P(Am824RoundTrip, ContinuousStreamIsBitExact) {
  constexpr uint32_t kPackets = 12;
  for (uint32_t k = 0; k < kPackets; ++k) send(k);
  const Am824RxEngine& e = dec_->engine;
  EXPECT_EQ(e.label_errors, 0u);
  EXPECT_EQ(e.parity_errors, 0u);
  EXPECT_EQ(e.sync_errors, 0u);
  EXPECT_EQ(e.validity_set, 0u);
  EXPECT_EQ(e.crcc_mismatches, 0u);
  EXPECT_EQ(e.crcc_absent, 0u);
  EXPECT_GT(e.crcc_matches, 0u);
  const uint8_t block[24] = {0xA5, 0x08, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0xE0, 0xFE};
  for (uint32_t j = 0; j < channels_; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(e.trackers[j].status, kAm824CsCrccOk);
    EXPECT_EQ(std::memcmp(e.trackers[j].last_block, block, sizeof block), 0);
  }
  // The decoder may still hold the newest packet; all earlier ones are out.
  for (uint32_t k = 0; k + 1 < kPackets; ++k) {
    SCOPED_TRACE(k);
    auto it = decoded_.find(ts(k));
    ASSERT_NE(it, decoded_.end());
    EXPECT_EQ(it->second, samples(k));
  }
}

// A lost packet: the encoder keeps the block position by timestamp, so the
// receiver finds the next block start where it expects it and decodes again
// without a single framing or CRCC error.
TEST_P(Am824RoundTrip, LostPacketResumesAtNextBlock) {
  for (uint32_t k = 0; k < 16; ++k) {
    if (k != 5) send(k);
  }
  const Am824RxEngine& e = dec_->engine;
  EXPECT_EQ(e.label_errors, 0u);
  EXPECT_EQ(e.parity_errors, 0u);
  EXPECT_EQ(e.crcc_mismatches, 0u);
  // Packet 8 starts the next block (frame 384 = 2 x 192); from there on
  // everything but possibly the newest packet is decoded exactly.
  for (uint32_t k = 8; k < 15; ++k) {
    SCOPED_TRACE(k);
    auto it = decoded_.find(ts(k));
    ASSERT_NE(it, decoded_.end());
    EXPECT_EQ(it->second, samples(k));
  }
  EXPECT_EQ(decoded_.count(ts(5)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Channels, Am824RoundTrip, ::testing::Values(2u, 4u, 6u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "ch";
                         });

}  // namespace
}  // namespace quillon
