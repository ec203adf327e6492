// The repack stats line: the exact text for a known set of counters, and a
// line that would outgrow its 3500-byte buffer is dropped whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "repack.h"

namespace quillon {
namespace {

constexpr uint64_t kNow = 50'000'000'000ull;

class RepackStatsTest : public ::testing::Test {
 protected:
  RepackEngine* table = nullptr;
  RepackHandle handle;
  RepackWindow* window = nullptr;  // owned by the table once attached

  static int no_emit(void*, const RepackSlotView&) { return 0; }

  void make(uint32_t inputs, bool has_b) {
    RepackWindowConfig c;
    c.frames = 48;
    c.bytes_per_sample = 3;
    c.input_count = inputs;
    for (uint32_t i = 0; i < inputs; ++i) c.inputs[i] = {2, 96, has_b};
    RepackWindow* w = repack_window_create(&c);
    ASSERT_NE(w, nullptr);
    window = w;
    table = repack_engine_create(1, 1);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(repack_engine_attach(table, &w, no_emit, nullptr, &handle), 1);
  }

  void TearDown() override { repack_engine_free(table); }

  std::string format(const RepackOutputStream* outputs, uint32_t output_count, uint64_t sent,
                     uint32_t mapped, const uint32_t* peaks, bool valid, bool final) {
    char line[kRepackStatsLineBytes];
    const int n = format_repack_stats(line, sizeof line, table, handle, outputs, output_count, sent,
                                      window->input_count, mapped, peaks, valid, final, kNow);
    return n < 0 ? std::string("(dropped)") : std::string(line, size_t(n));
  }
};

// One input on two legs (one alive), one stream to two destinations.
TEST_F(RepackStatsTest, KnownLine) {
  make(1, true);
  RepackInput& in = window->inputs[0];
  in.received = 5;
  in.accepted = 3;
  in.missing = 2;
  in.rejected = 1;
  in.carried_received[0] = 1;  // from a merge cleared by re-anchoring
  in.merge->legs[0].packets = 3;
  in.merge->legs[0].duplicates = 1;
  in.merge->legs[0].invalid = 1;
  in.merge->legs[0].last_arrival = kNow - 2'000'000'000;  // exactly 2 s ago: still active
  in.merge->legs[1].packets = 1;
  in.merge->legs[1].last_arrival = kNow - 2'000'000'001;
  RepackOutputStream out;
  out.destination_count = 2;
  out.sent[0] = 7;
  out.sent[1] = 6;
  out.send_errors[0] = 1;
  out.send_errors[1] = 2;
  const uint32_t peaks[2] = {8388608, 256};
  EXPECT_EQ(format(&out, 1, 7, 2, peaks, true, true),
            R"({"event":"stats","final":true,"sent":7,"send_errors":3,"received":5,"valid_input":3,)"
            R"("missing":2,"rejected":1,"output_peak":[8388608,256],"input_count":1,)"
            R"("output_stream_count":1,"inputs":[{"accepted":3,"missing":2,"rejected":1,"legs":[)"
            R"({"received":4,"duplicates":1,"rejected":1,"active":true},)"
            R"({"received":1,"duplicates":0,"rejected":0,"active":false}]}],)"
            R"("outputs":[{"sent":7,"send_errors":1},{"sent":6,"send_errors":2}]})"
            "\n");
  // Before any sample since the last line the levels are null.
  EXPECT_NE(format(&out, 1, 7, 2, peaks, false, false).find(R"("final":false,)"), std::string::npos);
  EXPECT_NE(format(&out, 1, 7, 2, peaks, false, false).find(R"("output_peak":null,)"), std::string::npos);
}

// Eight merged inputs and two destinations with 20-digit counters and 64
// full-scale levels need more than 3499 bytes: the line is dropped, not cut.
TEST_F(RepackStatsTest, OversizedLineIsDropped) {
  make(8, true);
  for (uint32_t i = 0; i < 8; ++i) {
    RepackInput& in = window->inputs[i];
    in.received = in.accepted = in.missing = in.rejected = UINT64_MAX;
    for (auto& leg : in.merge->legs) {
      leg.packets = leg.duplicates = leg.invalid = UINT64_MAX;
      leg.last_arrival = kNow;
    }
  }
  RepackOutputStream out;
  out.destination_count = 2;
  for (int d = 0; d < 2; ++d) out.sent[d] = out.send_errors[d] = UINT64_MAX / 2;
  uint32_t peaks[64];
  for (uint32_t& p : peaks) p = 8388608;
  EXPECT_EQ(format(&out, 1, UINT64_MAX, 64, peaks, true, false), "(dropped)");
  // The same inputs with small counters fit.
  for (uint32_t i = 0; i < 8; ++i) {
    RepackInput& in = window->inputs[i];
    in.received = in.accepted = in.missing = in.rejected = 1;
    for (auto& leg : in.merge->legs) leg.packets = leg.duplicates = leg.invalid = 1;
  }
  const std::string fits = format(&out, 1, 1, 64, peaks, true, false);
  EXPECT_NE(fits, "(dropped)");
  EXPECT_LT(fits.size(), kRepackStatsLineBytes);
}

}  // namespace
}  // namespace quillon
