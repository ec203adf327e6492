#include "status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "merge.h"

namespace quillon {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

uint32_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// Routes descriptor 1 into a non-blocking pipe for the lifetime of the
// object, so the lines the engine would send its supervisor can be read back.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_GE(dup2(fds_[1], STDOUT_FILENO), 0);
  }
  ~StdoutCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    close(fds_[1]);
  }
  // Fills the pipe until it takes no more; the byte count written.
  size_t fill() {
    std::vector<char> junk(4096, 'x');
    size_t total = 0;
    for (;;) {
      const ssize_t n = write(fds_[1], junk.data(), junk.size());
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
    // A page may still be free; top up byte by byte.
    while (write(fds_[1], "x", 1) == 1) ++total;
    return total;
  }
  // Everything written so far (restores descriptor 1 first).
  std::string take() {
    restore();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds_[0]);
    return text;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

class StatusLineTest : public ::testing::Test {
 protected:
  // The stats line as formatted, with the given merge and flags.
  std::string stats_line(const MergeState* merge = nullptr, uint64_t now = 10 * kSecond,
                         bool output_b = false, bool final = false, bool preview = false,
                         bool qualified = false, int32_t observer = 1) {
    char line[kStatsLineBytes];
    const int n = format_bridge_stats(line, sizeof line, stats_, merge, now, output_b, final,
                                      preview, qualified, observer);
    if (n < 0) return "<dropped>";
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(line));
    return std::string(line, static_cast<size_t>(n));
  }
  std::string peaks(const PeakRecord& p) {
    char buf[kPeakArrayBytes];
    const int n = format_peak_array(p, buf, sizeof buf);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

  BridgeStats stats_{};
};

// Ready line: keys and values in order, addresses dotted, flags as words.
TEST_F(StatusLineTest, ReadyLineGolden) {
  NetEndpoint in{};
  in.address = ip("239.1.2.3");
  NetEndpoint out{};
  out.address = ip("127.0.0.1");
  char line[kReadyLineBytes];
  int n = format_ready_line(line, sizeof line, in, 5004, out, 5006, 4294967295u, true, false,
                            48000);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(line, static_cast<size_t>(n)),
            "{\"event\":\"ready\",\"input_address\":\"239.1.2.3\",\"input_port\":5004,"
            "\"output_address\":\"127.0.0.1\",\"output_port\":5006,\"output_ssrc\":4294967295,"
            "\"redundant_input\":true,\"redundant_output\":false,\"pcm_rate\":48000}\n");

  in.address = ip("0.0.0.0");
  out.address = ip("255.255.255.254");
  n = format_ready_line(line, sizeof line, in, 1, out, 65535, 0, false, true, 96000);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(line, static_cast<size_t>(n)),
            "{\"event\":\"ready\",\"input_address\":\"0.0.0.0\",\"input_port\":1,"
            "\"output_address\":\"255.255.255.254\",\"output_port\":65535,\"output_ssrc\":0,"
            "\"redundant_input\":false,\"redundant_output\":true,\"pcm_rate\":96000}\n");

  // Too small a buffer drops the line rather than cutting it.
  EXPECT_EQ(format_ready_line(line, 100, in, 1, out, 65535, 0, false, true, 96000), -1);
}

// Idle run without input B or output B: nulls, zeros, "disabled" preview fields.
TEST_F(StatusLineTest, IdleStatsLineWithoutInputB) {
  EXPECT_EQ(stats_line(),
            "{\"event\":\"stats\",\"received\":0,\"sent\":0,\"rejected\":0,\"send_errors\":0,"
            "\"unqualified\":0,\"missing\":0,\"source_resets\":0,\"src_underruns\":0,"
            "\"src_faults\":0,\"src_pressure_events\":0,\"src_pressure_dropped\":0,"
            "\"valid_input\":0,\"input_peak\":null,\"output_peak\":null,"
            "\"ptp_egress\":\"disabled\",\"ptp_observer\":\"disabled\",\"rx_a\":null,"
            "\"rx_b\":null,\"merge_mismatches\":0,\"merge_sequence_rejects\":0,"
            "\"both_inputs_down\":false,\"tx_a\":{\"sent\":0,\"send_errors\":0},"
            "\"tx_b\":null,\"final\":false}\n");
}

// Idle run with input B and output B, 1 s after the merge started (both legs
// inactive, not yet "down"), and again 3 s after (now both down), final.
TEST_F(StatusLineTest, IdleStatsLineWithInputB) {
  auto merge = std::make_unique<MergeState>();
  merge->start_time = 5 * kSecond;
  const std::string early = stats_line(merge.get(), 6 * kSecond, true);
  EXPECT_EQ(early,
            "{\"event\":\"stats\",\"received\":0,\"sent\":0,\"rejected\":0,\"send_errors\":0,"
            "\"unqualified\":0,\"missing\":0,\"source_resets\":0,\"src_underruns\":0,"
            "\"src_faults\":0,\"src_pressure_events\":0,\"src_pressure_dropped\":0,"
            "\"valid_input\":0,\"input_peak\":null,\"output_peak\":null,"
            "\"ptp_egress\":\"disabled\",\"ptp_observer\":\"disabled\","
            "\"rx_a\":{\"packets\":0,\"accepted\":0,\"duplicates\":0,\"invalid\":0,\"late\":0,"
            "\"active\":false},"
            "\"rx_b\":{\"packets\":0,\"accepted\":0,\"duplicates\":0,\"invalid\":0,\"late\":0,"
            "\"active\":false},"
            "\"merge_mismatches\":0,\"merge_sequence_rejects\":0,\"both_inputs_down\":false,"
            "\"tx_a\":{\"sent\":0,\"send_errors\":0},\"tx_b\":{\"sent\":0,\"send_errors\":0},"
            "\"final\":false}\n");
  const std::string late = stats_line(merge.get(), 8 * kSecond, true, true);
  EXPECT_NE(late.find("\"both_inputs_down\":true,"), std::string::npos) << late;
  EXPECT_NE(late.find(",\"final\":true}\n"), std::string::npos) << late;
}

// Every counter lands under its own key, in order; the merge counters and leg
// activity come from the merge as of `now`. Largest values still fit.
TEST_F(StatusLineTest, CountersInKeyOrder) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t v = 1;
  for (uint64_t* c : {&stats_.received, &stats_.sent, &stats_.rejected, &stats_.send_errors,
                      &stats_.unqualified, &stats_.missing, &stats_.source_resets,
                      &stats_.src_underruns, &stats_.src_faults, &stats_.src_pressure_events,
                      &stats_.src_pressure_dropped, &stats_.valid_input}) {
    *c = v++;
  }
  stats_.tx_a = {101, 102};
  stats_.tx_b = {max, max - 1};
  auto merge = std::make_unique<MergeState>();
  merge->start_time = 1;
  merge->legs[0] = {11, 12, 13, 14, 15, 9 * kSecond};  // seen 1 s ago: active
  merge->legs[1] = {max, max, max, max, max, 7 * kSecond};  // 3 s ago: inactive
  merge->mismatches = 21;
  merge->sequence_rejects = max;

  const std::string line = stats_line(merge.get(), 10 * kSecond, true, false);
  const auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  const std::vector<std::string> expected_keys = {
      "event", "received", "sent", "rejected", "send_errors", "unqualified", "missing",
      "source_resets", "src_underruns", "src_faults", "src_pressure_events",
      "src_pressure_dropped", "valid_input", "input_peak", "output_peak", "ptp_egress",
      "ptp_observer", "rx_a", "rx_b", "merge_mismatches", "merge_sequence_rejects",
      "both_inputs_down", "tx_a", "tx_b", "final"};
  EXPECT_EQ(keys, expected_keys);
  for (uint64_t i = 1; i <= 12; ++i) EXPECT_EQ(j[expected_keys[i]].get<uint64_t>(), i);
  EXPECT_EQ(j["rx_a"].dump(),
            "{\"packets\":11,\"accepted\":12,\"duplicates\":13,\"invalid\":14,\"late\":15,"
            "\"active\":true}");
  EXPECT_EQ(j["rx_b"]["late"].get<uint64_t>(), max);
  EXPECT_EQ(j["rx_b"]["active"], false);
  EXPECT_EQ(j["merge_mismatches"].get<uint64_t>(), 21u);
  EXPECT_EQ(j["merge_sequence_rejects"].get<uint64_t>(), max);
  EXPECT_EQ(j["both_inputs_down"], false);
  EXPECT_EQ(j["tx_a"].dump(), "{\"sent\":101,\"send_errors\":102}");
  EXPECT_EQ(j["tx_b"]["sent"].get<uint64_t>(), max);
  EXPECT_EQ(j["tx_b"]["send_errors"].get<uint64_t>(), max - 1);
  EXPECT_EQ(line.find(' '), std::string::npos) << "no blanks between tokens";
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  // A buffer too small for the line drops it whole.
  char small[200];
  EXPECT_EQ(format_bridge_stats(small, sizeof small, stats_, merge.get(), 10 * kSecond, true,
                                false, false, false, 1),
            -1);
}

// The largest possible values (every counter at 2^64 - 1, eight 10-digit
// peaks, the longest observer text) still fit every buffer, so a real line is
// never dropped for its size.
TEST_F(StatusLineTest, LargestLineFits) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (uint64_t* c : {&stats_.received, &stats_.sent, &stats_.rejected, &stats_.send_errors,
                      &stats_.unqualified, &stats_.missing, &stats_.source_resets,
                      &stats_.src_underruns, &stats_.src_faults, &stats_.src_pressure_events,
                      &stats_.src_pressure_dropped, &stats_.valid_input}) {
    *c = max;
  }
  stats_.tx_a = {max, max};
  stats_.tx_b = {max, max};
  for (PeakRecord* p : {&stats_.input_peaks, &stats_.output_peaks}) {
    p->valid = true;
    p->count = 8;
    for (uint32_t& v : p->values) v = std::numeric_limits<uint32_t>::max();
  }
  MergeStats ms{};
  for (MergeLegStats& leg : ms.legs) leg = {max, max, max, max, max, false};
  ms.mismatches = max;
  ms.sequence_rejects = max;
  ms.both_inputs_down = false;
  char block[kRedundancyBlockBytes];
  EXPECT_GT(format_redundancy_block(&ms, block, sizeof block), 0);

  auto merge = std::make_unique<MergeState>();
  for (MergeLegCounters& leg : merge->legs) leg = {max, max, max, max, max, 0};
  merge->mismatches = max;
  merge->sequence_rejects = max;
  const std::string line = stats_line(merge.get(), 10 * kSecond, true, true, true, false, -6);
  ASSERT_NE(line, "<dropped>");
  EXPECT_TRUE(nlohmann::json::accept(line));
  EXPECT_NE(line.find("\"input_peak\":[4294967295,"), std::string::npos);
}

// With the preview on: the egress clock's qualification and the observer's
// status text, "unknown" for codes outside -6..1.
TEST_F(StatusLineTest, PreviewFields) {
  struct Row {
    bool qualified;
    int32_t code;
    const char* egress;
    const char* observer;
  };
  const Row rows[] = {
      {false, 1, "unqualified", "pending"},
      {true, 0, "clock-qualified", "observed"},
      {false, -1, "unqualified", "invalid-configuration"},
      {false, -2, "unqualified", "untrusted-clock-endpoint"},
      {false, -3, "unqualified", "management-exchange-failed"},
      {false, -4, "unqualified", "clock-evidence-unqualified"},
      {false, -5, "unqualified", "port-properties-refused"},
      {true, -6, "clock-qualified", "clock-snapshot-unavailable"},
      {false, -7, "unqualified", "unknown"},
      {false, 2, "unqualified", "unknown"},
      {false, std::numeric_limits<int32_t>::max(), "unqualified", "unknown"},
      {false, std::numeric_limits<int32_t>::min(), "unqualified", "unknown"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    const std::string line = stats_line(nullptr, kSecond, false, false, true, r.qualified, r.code);
    const std::string want = std::string("\"ptp_egress\":\"") + r.egress +
                             "\",\"ptp_observer\":\"" + r.observer + "\",\"rx_a\"";
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
  // Preview off: the preview's values are not used.
  const std::string off = stats_line(nullptr, kSecond, false, false, false, true, -3);
  EXPECT_NE(off.find("\"ptp_egress\":\"disabled\",\"ptp_observer\":\"disabled\""),
            std::string::npos);
}

// Level arrays: null until measured, the first `count` values otherwise;
// the 24-bit full-scale magnitudes as the bridge measures them.
TEST_F(StatusLineTest, LevelArrays) {
  PeakRecord p{};
  EXPECT_EQ(peaks(p), "null");
  p.count = 2;
  p.values[0] = 8388608;  // full-scale negative L24 sample
  p.values[1] = 8388352;  // largest positive L16 sample, 32767 x 256
  p.values[2] = 77;       // beyond count: not shown
  EXPECT_EQ(peaks(p), "null") << "not valid yet";
  p.valid = true;
  EXPECT_EQ(peaks(p), "[8388608,8388352]");
  p.count = 0;
  EXPECT_EQ(peaks(p), "[]");
  p.count = 8;
  for (uint32_t& v : p.values) v = 8388608;
  EXPECT_EQ(peaks(p), "[8388608,8388608,8388608,8388608,8388608,8388608,8388608,8388608]");
  p.count = 9;  // not a record the bridge can hold
  EXPECT_EQ(peaks(p), "null");

  stats_.input_peaks.valid = true;
  stats_.input_peaks.count = 1;
  stats_.input_peaks.values[0] = 0;
  EXPECT_NE(stats_line().find("\"input_peak\":[0],\"output_peak\":null,"), std::string::npos);

  // The repack form: 64 values of 7 digits fit 579 bytes; an array that
  // would not fit is null instead.
  std::vector<uint32_t> values(64, 8388608);
  char buf[kRepackPeakArrayBytes];
  const int n = format_level_array(values.data(), 64, true, buf, sizeof buf);
  ASSERT_EQ(n, 64 * 7 + 63 + 2);
  EXPECT_EQ(std::string(buf, 9), "[8388608,");
  values.assign(64, 4294967295u);
  EXPECT_EQ(format_level_array(values.data(), 64, true, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "null");
  EXPECT_EQ(format_level_array(values.data(), 1, true, buf, 4), -1);
}

// Primitives: members and elements get their commas, an overflow sticks and
// is never written, texts that would need escaping are refused.
TEST(StatusTextTest, BuildsNestedLinesAndRefusesOverflow) {
  char buf[128];
  StatusText t;
  status_text_init(t, buf, sizeof buf);
  status_append_raw(t, "{");
  status_field_string(t, "event", "stats");
  status_append_key(t, "inputs");
  status_append_raw(t, "[");
  for (int i = 0; i < 2; ++i) {
    status_append_comma(t);
    status_append_raw(t, "{");
    status_field_u64(t, "accepted", static_cast<uint64_t>(i));
    status_field_raw(t, "legs", "[]");
    status_append_raw(t, "}");
  }
  status_append_raw(t, "]");
  status_field_bool(t, "final", true);
  status_append_raw(t, "}\n");
  ASSERT_FALSE(t.overflow);
  EXPECT_STREQ(buf,
               "{\"event\":\"stats\",\"inputs\":[{\"accepted\":0,\"legs\":[]},"
               "{\"accepted\":1,\"legs\":[]}],\"final\":true}\n");

  // Exactly capacity - 1 bytes fit; one more overflows, and stays overflowed.
  char small[6];
  status_text_init(t, small, sizeof small);
  status_append_raw(t, "12345");
  EXPECT_FALSE(t.overflow);
  EXPECT_EQ(t.length, 5u);
  status_append_raw(t, "6");
  EXPECT_TRUE(t.overflow);
  EXPECT_STREQ(small, "12345");
  EXPECT_EQ(status_write_text(t), 0);

  for (const char* bad : {"a\"b", "a\\b", "a\nb"}) {
    SCOPED_TRACE(bad);
    status_text_init(t, buf, sizeof buf);
    status_field_string(t, "k", bad);
    EXPECT_TRUE(t.overflow);
  }
  status_text_init(t, nullptr, 10);
  EXPECT_TRUE(t.overflow);
}

// Each line goes out whole in one write on descriptor 1.
TEST_F(StatusLineTest, WritesWholeLinesToStdout) {
  NetEndpoint in{};
  in.address = ip("127.0.0.1");
  stats_.received = 7;
  StdoutCapture cap;
  write_ready_line(in, 5004, in, 5006, 99, false, false, 48000);
  write_bridge_stats(stats_, nullptr, kSecond, false, true, false, false, 1);
  const std::string text = cap.take();
  const std::string ready =
      "{\"event\":\"ready\",\"input_address\":\"127.0.0.1\",\"input_port\":5004,"
      "\"output_address\":\"127.0.0.1\",\"output_port\":5006,\"output_ssrc\":99,"
      "\"redundant_input\":false,\"redundant_output\":false,\"pcm_rate\":48000}\n";
  ASSERT_EQ(text.substr(0, ready.size()), ready);
  EXPECT_EQ(text.substr(ready.size()), stats_line(nullptr, kSecond, false, true));
}

// A full pipe loses the line and never blocks; nothing of it is left behind.
TEST_F(StatusLineTest, FullPipeDropsLine) {
  StdoutCapture cap;
  const size_t filled = cap.fill();
  write_bridge_stats(stats_, nullptr, kSecond, false, false, false, false, 1);
  const std::string text = cap.take();
  EXPECT_EQ(text.size(), filled);
  EXPECT_EQ(text.find('{'), std::string::npos);
}

// Lengths outside 1..capacity-1 are not written.
TEST_F(StatusLineTest, WriteChecksLength) {
  StdoutCapture cap;
  EXPECT_EQ(status_write("abc\n", 4, 4), 0);
  EXPECT_EQ(status_write("abc\n", 0, 4), 0);
  EXPECT_EQ(status_write(nullptr, 3, 4), 0);
  EXPECT_EQ(status_write("ab\n", 3, 4), 1);
  EXPECT_EQ(cap.take(), "ab\n");
}

}  // namespace
}  // namespace quillon
