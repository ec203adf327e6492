// The 120-byte exchange form of a snapshot and the port configuration it is
// checked against.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ptp/ptp_script.h"
#include "ptp_observer.h"

namespace quillon {
namespace {

using namespace ptptest;
using Record = std::array<uint8_t, kPtpSnapshotRecordBytes>;

constexpr uint64_t kT0 = 50'000'000'000;

// Builds a port that matches every field of a scripted snapshot (grandmaster, domain, interface
// index), so each test row below changes exactly one thing. The "as built" row expects it to pass.
PtpPortConfig port_config() {
  PtpPortConfig p;
  std::memcpy(p.interface_name, "enp3s0", 6);
  std::memcpy(p.grandmaster, kGrandmaster, 8);
  p.domain = kDomain;
  p.transport_specific = 1;
  p.interface_index = kInterfaceIndex;
  return p;
}

// Reads `n` bytes as one big-endian number, most significant byte first. For example, {0x01, 0x02}
// gives 0x0102. `n` must be at most 8, or the high bytes are shifted out.
uint64_t be(const uint8_t* b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[i];
  return v;
}

// Each row makes one change to a valid port and expects 1 (accepted) or 0. Together the rows show
// the accepted range: a name of 1 to 15 characters, with no blank, slash, colon or DEL, and zero
// bytes after its end; transport-specific up to 15; a nonzero index; and a grandmaster that is not
// all zero.
TEST(PtpPortConfig, Rules) {
  struct Row {
    const char* name;
    std::function<void(PtpPortConfig&)> change;
    int expected;
  };
  // Clears all 16 bytes first. Without that, copying "e" over "enp3s0" would leave "enp3s0"
  // unchanged, and the row would not test a one-character name.
  const auto set_name = [](PtpPortConfig& p, const char* n, size_t len) {
    std::memset(p.interface_name, 0, 16);
    std::memcpy(p.interface_name, n, len);
  };
  const std::vector<Row> rows = {
      {"as built", [](PtpPortConfig&) {}, 1},
      {"one character", [&](PtpPortConfig& p) { set_name(p, "e", 1); }, 1},
      {"15 characters", [&](PtpPortConfig& p) { set_name(p, "abcdefghijklmno", 15); }, 1},
      {"16 characters", [&](PtpPortConfig& p) { set_name(p, "abcdefghijklmnop", 16); }, 0},
      {"empty", [&](PtpPortConfig& p) { set_name(p, "", 0); }, 0},
      {"'!' and '~'", [&](PtpPortConfig& p) { set_name(p, "!~", 2); }, 1},
      {"a blank", [&](PtpPortConfig& p) { set_name(p, "en p", 4); }, 0},
      {"a slash", [&](PtpPortConfig& p) { set_name(p, "en/p", 4); }, 0},
      {"a colon", [&](PtpPortConfig& p) { set_name(p, "en:1", 4); }, 0},
      {"DEL", [&](PtpPortConfig& p) { set_name(p, "en\x7f", 3); }, 0},
      {"a byte after the end", [](PtpPortConfig& p) { p.interface_name[10] = 'x'; }, 0},
      {"all-zero grandmaster", [](PtpPortConfig& p) { std::memset(p.grandmaster, 0, 8); }, 0},
      {"transport-specific 15", [](PtpPortConfig& p) { p.transport_specific = 15; }, 1},
      {"transport-specific 16", [](PtpPortConfig& p) { p.transport_specific = 16; }, 0},
      {"index 0", [](PtpPortConfig& p) { p.interface_index = 0; }, 0},
  };
  // Each row starts from a fresh copy of the port, so changes never accumulate, and SCOPED_TRACE
  // names the failing row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtpPortConfig p = port_config();
    row.change(p);
    EXPECT_EQ(ptp_port_config_valid(p), row.expected);
  }
}

// Every field lands at its offset, big-endian, and reads back as it was;
// a second encoding gives the same bytes.
TEST(PtpSnapshotCodec, RoundTrip) {
  const PtpPortConfig port = port_config();
  PtpClockSnapshot s = snapshot_at(kT0);
  // Distinct byte patterns, so a misplaced or swapped byte shows up in the offset checks.
  s.port_number = 0x0102;
  s.source_epoch = 0x1122334455667788;
  Record r;
  ASSERT_EQ(ptp_snapshot_encode(r.data(), port, &s), 1);
  // The header is five fixed characters followed by 0x00 0x01 0x00 at bytes 5 to 7. The interface
  // name starts at byte 8 and is NUL-padded through byte 23.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()), 5), "KQPTP");
  EXPECT_EQ(r[5], 0x00);
  EXPECT_EQ(r[6], 0x01);
  EXPECT_EQ(r[7], 0x00);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 8)), "enp3s0");
  EXPECT_EQ(0, std::memcmp(r.data() + 24, kGrandmaster, 8));
  EXPECT_EQ(0, std::memcmp(r.data() + 32, kPortIdentity, 8));
  EXPECT_EQ(r[40], kDomain);
  EXPECT_EQ(r[41], 0x3F);
  EXPECT_EQ(be(&r[42], 2), 0x0102u);
  EXPECT_EQ(be(&r[44], 4), kInterfaceIndex);
  EXPECT_EQ(be(&r[48], 8), 0x1122334455667788u);
  EXPECT_EQ(be(&r[56], 8), s.last_update_ns);
  EXPECT_EQ(be(&r[64], 8), kOffsetBoundNs);
  // The UTC offset of 37 takes four bytes at 72 to 75. Byte 76 is the port's transport-specific
  // value, and bytes 77 to 79 must be zero.
  EXPECT_EQ(be(&r[72], 4), 37u);
  EXPECT_EQ(r[76], 1);
  EXPECT_EQ(r[77] | r[78] | r[79], 0);
  EXPECT_EQ(be(&r[80], 8), s.mono_before_ns);
  EXPECT_EQ(be(&r[88], 8), s.mono_after_ns);
  EXPECT_EQ(be(&r[96], 8), s.ptp_ns);
  EXPECT_EQ(be(&r[104], 8), s.utc_ns);
  // The last field ends at byte 120, so the checks above cover every byte of the record.
  EXPECT_EQ(be(&r[112], 8), kReadUncertaintyNs);

  PtpClockSnapshot back;
  // Decodes 1 ms after the read ends, inside the 350 ms freshness limit tested in DecodeRefusals.
  ASSERT_EQ(ptp_snapshot_decode(r.data(), r.size(), port, s.mono_after_ns + 1'000'000, &back), 1);
  // One memcmp covers the five uint64_t fields starting at mono_before_ns. This relies on their
  // being laid out one after another in PtpClockSnapshot.
  EXPECT_EQ(0, std::memcmp(&back.mono_before_ns, &s.mono_before_ns, 5 * sizeof(uint64_t)));
  EXPECT_EQ(back.utc_offset_s, 37);
  EXPECT_EQ(back.utc_offset_check_s, 37u);
  EXPECT_EQ(back.port_number, 0x0102);
  EXPECT_EQ(back.source_epoch, s.source_epoch);
  EXPECT_EQ(back.interface_index, kInterfaceIndex);
  // None of the 120 bytes carries evidence flags, yet decode sets every flag and clears the veto.
  for (bool e : back.evidence) EXPECT_TRUE(e);
  EXPECT_FALSE(back.evidence_veto);
  EXPECT_EQ(ptp_snapshot_valid(back), 1);
  // Re-encoding the decoded snapshot must reproduce all 120 bytes, so decode drops nothing that
  // encode wrote.
  Record again;
  ASSERT_EQ(ptp_snapshot_encode(again.data(), port, &back), 1);
  EXPECT_EQ(again, r);
}

// Each row breaks one rule or makes one field disagree with the port, and encode must return 0 for
// it.
TEST(PtpSnapshotCodec, EncodeRefusals) {
  const PtpPortConfig port = port_config();
  const PtpClockSnapshot good = snapshot_at(kT0);
  struct Row {
    const char* name;
    std::function<void(PtpPortConfig&, PtpClockSnapshot&)> change;
  };
  const std::vector<Row> rows = {
      {"invalid port", [](PtpPortConfig& p, PtpClockSnapshot&) { p.interface_index = 0; }},
      {"other interface", [](PtpPortConfig&, PtpClockSnapshot& s) { s.interface_index = 4; }},
      {"other domain", [](PtpPortConfig&, PtpClockSnapshot& s) { s.domain = 5; }},
      {"other grandmaster", [](PtpPortConfig&, PtpClockSnapshot& s) { s.grandmaster[0] = 9; }},
      {"evidence missing", [](PtpPortConfig&, PtpClockSnapshot& s) { s.evidence[2] = false; }},
      {"veto", [](PtpPortConfig&, PtpClockSnapshot& s) { s.evidence_veto = true; }},
      {"utc offset 32768",
       [](PtpPortConfig&, PtpClockSnapshot& s) { s.utc_offset_s = 32768; s.utc_offset_check_s = 32768; }},
      {"window too wide", [](PtpPortConfig&, PtpClockSnapshot& s) { s.mono_after_ns += 1'000'000; }},
      {"last update 0", [](PtpPortConfig&, PtpClockSnapshot& s) { s.last_update_ns = 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtpPortConfig p = port;
    PtpClockSnapshot s = good;
    row.change(p, s);
    // Zeroed, so a refusal writes into a known buffer.
    Record r{};
    EXPECT_EQ(ptp_snapshot_encode(r.data(), p, &s), 0);
  }
  Record r{};
  // A null snapshot is refused as well.
  EXPECT_EQ(ptp_snapshot_encode(r.data(), port, nullptr), 0);
}

// One changed byte (or length, or time) per row, each refused.
TEST(PtpSnapshotCodec, DecodeRefusals) {
  const PtpPortConfig port = port_config();
  const PtpClockSnapshot s = snapshot_at(kT0);
  Record good;
  ASSERT_EQ(ptp_snapshot_encode(good.data(), port, &s), 1);
  // 1 ms after the read: the accepted baseline time for every row that does not change `now`.
  const uint64_t fresh = s.mono_after_ns + 1'000'000;
  struct Row {
    const char* name;
    std::function<void(Record&, size_t& length, PtpPortConfig&, uint64_t& now)> change;
  };
  using P = PtpPortConfig;
  const std::vector<Row> rows = {
      {"length 119", [](Record&, size_t& n, P&, uint64_t&) { n = 119; }},
      {"magic", [](Record& r, size_t&, P&, uint64_t&) { r[0] = 'k'; }},
      {"magic version byte", [](Record& r, size_t&, P&, uint64_t&) { r[6] = 0x02; }},
      {"interface name", [](Record& r, size_t&, P&, uint64_t&) { r[9] = 'X'; }},
      {"interface name tail", [](Record& r, size_t&, P&, uint64_t&) { r[23] = 1; }},
      {"grandmaster", [](Record& r, size_t&, P&, uint64_t&) { r[31] ^= 1; }},
      {"domain", [](Record& r, size_t&, P&, uint64_t&) { r[40] = 1; }},
      {"byte 41", [](Record& r, size_t&, P&, uint64_t&) { r[41] = 0x3E; }},
      {"interface index", [](Record& r, size_t&, P&, uint64_t&) { r[47] = 4; }},
      {"transport-specific", [](Record& r, size_t&, P&, uint64_t&) { r[76] = 2; }},
      {"byte 77", [](Record& r, size_t&, P&, uint64_t&) { r[77] = 1; }},
      {"byte 78", [](Record& r, size_t&, P&, uint64_t&) { r[78] = 1; }},
      {"byte 79", [](Record& r, size_t&, P&, uint64_t&) { r[79] = 0x80; }},
      {"utc offset 32768", [](Record& r, size_t&, P&, uint64_t&) { r[74] = 0x80; r[75] = 0; }},
      {"utc offset 2^31", [](Record& r, size_t&, P&, uint64_t&) { r[72] = 0x80; }},
      {"port number 0", [](Record& r, size_t&, P&, uint64_t&) { r[42] = 0; r[43] = 0; }},
      {"port identity 0", [](Record& r, size_t&, P&, uint64_t&) { std::memset(&r[32], 0, 8); }},
      {"window too wide", [](Record& r, size_t&, P&, uint64_t&) { r[93] ^= 0x40; }},
      {"invalid port", [](Record&, size_t&, P& p, uint64_t&) { p.transport_specific = 16; }},
      {"now 0", [](Record&, size_t&, P&, uint64_t& now) { now = 0; }},
      {"now before the read", [&](Record&, size_t&, P&, uint64_t& now) { now = s.mono_after_ns - 1; }},
      {"350 ms + 1 after the read",
       [&](Record&, size_t&, P&, uint64_t& now) { now = s.mono_after_ns + 350'000'001; }},
      {"evidence 500 ms + 1 old",
       [&](Record& r, size_t&, P&, uint64_t& now) {
         // The last update is set 400 ms before the read ends.
         const uint64_t update = s.mono_after_ns - 400'000'000;
         // Writes the last-update field at bytes 56 to 63, big-endian, one byte per step.
         for (int i = 0; i < 8; ++i) r[56 + i] = static_cast<uint8_t>(update >> (56 - 8 * i));
         // Now is 100,000,001 ns after the read, well inside the 350 ms read limit. Only the
         // evidence age, 500 ms + 1 ns, can refuse this record.
         now = update + 500'000'001;
       }},
  };
  PtpClockSnapshot out;
  {
    // Baseline: the unchanged record is accepted 1 ms after the read and exactly 350 ms after it.
    // Each row's refusal therefore comes from its one change, and the "350 ms + 1" row shows where
    // the bound lies.
    size_t n = good.size();
    ASSERT_EQ(ptp_snapshot_decode(good.data(), n, port, fresh, &out), 1);
    ASSERT_EQ(ptp_snapshot_decode(good.data(), n, port, s.mono_after_ns + 350'000'000, &out), 1);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets fresh copies of the record, length, port and time, so its one change is the
    // only difference from the accepted baseline.
    Record r = good;
    size_t n = r.size();
    PtpPortConfig p = port;
    uint64_t now = fresh;
    row.change(r, n, p, now);
    EXPECT_EQ(ptp_snapshot_decode(r.data(), n, p, now, &out), 0);
  }
  // A longer buffer is refused too, even with a valid record at its start.
  std::vector<uint8_t> longer(good.begin(), good.end());
  // One trailing byte is enough to refuse: the length must be exactly 120.
  longer.push_back(0);
  EXPECT_EQ(ptp_snapshot_decode(longer.data(), longer.size(), port, fresh, &out), 0);
}

}  // namespace
}  // namespace quillon
