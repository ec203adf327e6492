// Wrap-around arithmetic of RTP sequence numbers and timestamps, across the
// wrap and at the half-circle boundary where "ahead" turns into "behind".
#include "seqmath.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillon {
namespace {

TEST(SeqMath, SequenceDistances) {
  struct Row {
    uint16_t from, to;
    int32_t diff;
    uint16_t forward;
  } rows[] = {
      {10, 11, 1, 1},
      {11, 10, -1, 65535},
      {65535, 0, 1, 1},          // across the wrap
      {0, 65535, -1, 65535},
      {65530, 4, 10, 10},
      {0, 32767, 32767, 32767},  // the largest step ahead
      {0, 32768, -32768, 32768}, // half way round counts as behind
      {7, 7, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
    EXPECT_EQ(seq_diff(r.from, r.to), r.diff);
    EXPECT_EQ(seq_forward(r.from, r.to), r.forward);
    EXPECT_EQ(seq_advance(r.from, r.forward), r.to);
  }
  EXPECT_EQ(seq_advance(65535), 0);
  EXPECT_EQ(seq_advance(65535, 65537), 0);
}

TEST(SeqMath, TimestampDistancesAndSteps) {
  struct Row {
    uint32_t from, to;
    int64_t diff;
    uint32_t forward;
  } rows[] = {
      {1000, 1048, 48, 48},
      {1048, 1000, -48, 4294967248u},
      {4294967290u, 42, 48, 48},  // across the wrap
      {0, 0x7FFFFFFFu, 0x7FFFFFFF, 0x7FFFFFFFu},
      {0, 0x80000000u, -2147483648LL, 0x80000000u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
    EXPECT_EQ(ts_diff(r.from, r.to), r.diff);
    EXPECT_EQ(ts_forward(r.from, r.to), r.forward);
  }
  EXPECT_EQ(ts_advance(4294967290u, 48), 42u);
  EXPECT_EQ(ts_advance(100, 96, 3), 388u);
  // A step back of n packets is the same as 2^32 - n steps forward.
  EXPECT_EQ(ts_advance(100, 48, static_cast<uint32_t>(-2)), 4u);
  // The product is taken in 64 bits, then reduced: no overflow on the way.
  EXPECT_EQ(ts_advance(0, 192, 0xFFFFFFFFu), static_cast<uint32_t>(192ull * 0xFFFFFFFFull));
}

static_assert(seq_diff(65535, 0) == 1);
static_assert(ts_forward(0xFFFFFFFFu, 0) == 1u);

}  // namespace
}  // namespace quillon
