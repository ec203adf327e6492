// The bridge form in-process: number and MAP parsers, derived values, and
// what validation stores, with fake interfaces so that interface indexes can
// differ on a machine that has only loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"

namespace quillon {
namespace {

// ---------------------------------------------------------------------------
// Number parsers

TEST(NumberParsers, UintInRange) {
  // Each row gives the text, the accepted range and the expected result. An expected 0 marks a
  // refusal: every row that expects acceptance has a nonzero value, so the table never needs 0 as
  // an accepted result.
  struct Row {
    const char* text;
    uint32_t min, max, expected;
  } rows[] = {
      {"96", 96, 127, 96},          {"0096", 96, 127, 96},   {"127", 96, 127, 127},
      {"95", 96, 127, 0},           {"128", 96, 127, 0},     {"", 1, 65535, 0},
      {"+5", 1, 65535, 0},          {"-5", 1, 65535, 0},     {" 5", 1, 65535, 0},
      {"5 ", 1, 65535, 0},          {"5a", 1, 65535, 0},     {"65535", 1, 65535, 65535},
      {"65536", 1, 65535, 0},       {"0", 1, 65535, 0},      {"096000", 48000, 96000, 96000},
      {"44100", 48000, 96000, 0},   {"96001", 48000, 96000, 0},
      // The guard before each digit keeps the walk from overflowing 32 bits.
      {"4294967295", 0, 4294967295u, 4294967295u},
      {"4294967296", 0, 4294967295u, 0},
      {"99999999999999999999", 0, 4294967295u, 0},
  };
  for (const auto& r : rows) {
    // The trace names the row as it is being tested, e.g. "95" in 96..127, so a failing
    // expectation shows which text and range produced it.
    SCOPED_TRACE(std::string("\"") + r.text + "\" in " + std::to_string(r.min) + ".." +
                 std::to_string(r.max));
    EXPECT_EQ(parse_uint_in_range(r.text, r.min, r.max), r.expected);
  }
  // A null text is refused in the same way as an empty one, with the same 0 result.
  EXPECT_EQ(parse_uint_in_range(nullptr, 0, 10), 0u);
}

TEST(NumberParsers, SmallUint) {
  // The rows expect a bare "0" and "0127" to pass while "00" fails. A value above max, an empty
  // text, a sign or a trailing letter all give ok 0.
  struct Row {
    const char* text;
    uint32_t max;
    int ok;
    uint8_t value;
  } rows[] = {
      {"0", 127, 1, 0},  {"00", 127, 0, 0}, {"127", 127, 1, 127}, {"0127", 127, 1, 127},
      {"128", 127, 0, 0}, {"15", 15, 1, 15}, {"16", 15, 0, 0},     {"", 15, 0, 0},
      {"-1", 15, 0, 0},  {"1x", 15, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // out starts at 0xEE so that a successful parse which forgot to write it would be caught.
    // Refused rows do not pin out, so it is read only when ok is set.
    uint8_t out = 0xEE;
    EXPECT_EQ(parse_small_uint(r.text, r.max, out), r.ok);
    if (r.ok) {
      EXPECT_EQ(out, r.value);
    }
  }
}

TEST(NumberParsers, ChannelMap) {
  // The rows pin the map rules. There are 1 to 8 entries, each between 1 and highest, and
  // duplicates are allowed ("2,2,1"). An entry is at most three characters ("001" passes, "0001"
  // and "1000" do not). Commas only separate entries, and spaces or other separators refuse the
  // whole map.
  struct Row {
    const char* text;
    uint32_t highest;
    std::vector<uint32_t> expected;  // empty: refused
  } rows[] = {
      {"1,2", 2, {1, 2}},
      {"2,2,1", 2, {2, 2, 1}},
      {"8,7,6,5,4,3,2,1", 8, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"001", 8, {1}},
      {"1,2,3,4,5,6,7,8,1", 8, {}},  // a ninth entry
      {"1,2,", 2, {}},
      {",1", 2, {}},
      {"1,,2", 2, {}},
      {"", 2, {}},
      {"0", 2, {}},
      {"3", 2, {}},
      {"1000", 8, {}},  // four characters
      {"0001", 8, {}},
      {"1;2", 2, {}},
      {"1, 2", 2, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.text + "\" highest " + std::to_string(r.highest));
    // Eight slots match the ninth-entry refusal, so no accepted row can write past out.
    uint32_t out[8] = {};
    const uint32_t n = parse_channel_map(r.text, r.highest, out);
    // ASSERT stops the row on a count mismatch, so the loop below never reads entries the parser
    // did not fill.
    ASSERT_EQ(n, r.expected.size());
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], r.expected[i]);
  }
}

// ---------------------------------------------------------------------------
// Bridge form with fake interfaces

uint32_t ip(const char* dotted) {
  // inet_pton gives the address in network byte order in s_addr, which is the form the
  // configuration's address fields are compared in. The EXPECT flags a mistyped literal in a test
  // row.
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

// nicA = 10.0.0.1 (index 4), nicB = 10.0.1.1 (index 5); nothing else exists.
int fake_resolve(NetEndpoint& ep, const char* text) {
  // Either the name or the dotted address of a fake interface resolves to it. The two indexes, 4
  // and 5, differ, so the "same interface twice" refusals can be told apart from the accepted
  // two-interface forms.
  if (std::strcmp(text, "nicA") == 0 || std::strcmp(text, "10.0.0.1") == 0) {
    ep.interface_address = ip("10.0.0.1");
    ep.interface_index = 4;
  } else if (std::strcmp(text, "nicB") == 0 || std::strcmp(text, "10.0.1.1") == 0) {
    ep.interface_address = ip("10.0.1.1");
    ep.interface_index = 5;
  } else {
    // Any other text clears has_interface and returns 0. The "nicC" row in RefusedForms shows that
    // the parser refuses such an interface.
    ep.has_interface = false;
    return 0;
  }
  ep.has_interface = true;
  return 1;
}

// Only names map to an index here; addresses and unknown names give 0.
unsigned fake_index(const char* name) {
  if (std::strcmp(name, "nicA") == 0) return 4;
  if (std::strcmp(name, "nicB") == 0) return 5;
  return 0;
}

class BridgeForm : public ::testing::Test {
 protected:
  // Parses "QuillonMedia <words>" quietly with the fake interfaces.
  int parse(const std::string& words, BridgeConfig& out) {
    // storage_ is cleared on every call, so each parse sees only its own words. Because argv_ is
    // rebuilt afterwards, no pointer into an earlier call's strings survives.
    storage_.clear();
    // argv[0] is the program name, as parse_bridge_args expects the first word to be.
    storage_.push_back("QuillonMedia");
    size_t at = 0;
    // The words are split on single spaces. This is why kPtp and the appended options start with
    // one space and never double one: two spaces in a row would produce an empty word.
    while (at < words.size()) {
      const size_t end = words.find(' ', at);
      storage_.push_back(words.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    argv_.clear();
    // s.data() gives a writable char* into each string. Those pointers stay valid only while
    // storage_ is not changed again.
    for (auto& s : storage_) argv_.push_back(s.data());
    // A trailing null mirrors a real argv. It is not counted in argc, which is storage_.size().
    argv_.push_back(nullptr);
    BridgeParseOptions options;
    // report off keeps standard error quiet. The resolver and index hooks replace the system
    // lookups with the two fake interfaces.
    options.report = false;
    options.resolve = fake_resolve;
    options.name_to_index = fake_index;
    return parse_bridge_args(static_cast<int>(storage_.size()), argv_.data(), out, options);
  }

  // storage_ owns the words; argv_ only points into them.
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

// The positional words are the receive format, port, payload type and channel count, then the send
// format, port, payload type and channel map. The first accepted row confirms this order.
const std::string kBase = "l24 5004 96 2 am824 5006 97 1,2";
// This is the full PTP set except a snapshot source. On its own it is refused (first PTP refusal),
// so accepted rows add --ptp-local-snapshot or a socket and runtime directory. The grandmaster's
// mixed-case hex must give the bytes checked in the snapshot row.
const std::string kPtp =
    " --output-interface nicA --ptp-egress-preview --ptp-interface nicA"
    " --ptp-grandmaster 00aB2c3D4e5F6a7B --ptp-domain 0 --ptp-transport-specific 15";

// Accepted command lines and what the configuration holds afterwards.
TEST_F(BridgeForm, AcceptedFormsAndTheirConfiguration) {
  // check runs only on a configuration whose parse returned 0.
  struct Row {
    std::string args;
    std::function<void(const BridgeConfig&)> check;
  } rows[] = {
      {kBase,
       [](const BridgeConfig& c) {
         EXPECT_EQ(c.rx_format, WireFormat::l24);
         EXPECT_EQ(c.tx_format, WireFormat::am824);
         EXPECT_EQ(c.input_a.address, ip("127.0.0.1"));
         EXPECT_FALSE(c.input_a.has_interface);
         EXPECT_EQ(c.output_a.address, ip("127.0.0.1"));
         EXPECT_EQ(c.input_port, 5004);
         EXPECT_EQ(c.output_port, 5006);
         EXPECT_EQ(c.input_b_port, 0);
         EXPECT_EQ(c.output_b_port, 0);
         EXPECT_EQ(c.rx_pt, 96);
         EXPECT_EQ(c.tx_pt, 97);
         EXPECT_EQ(c.rx_channels, 2u);
         EXPECT_EQ(c.map_count, 2u);
         EXPECT_EQ(c.map[0], 1u);
         EXPECT_EQ(c.map[1], 2u);
         EXPECT_EQ(c.pcm_rate, 48000u);
         EXPECT_EQ(c.pcm_output_rate, 0u);
         EXPECT_FALSE(c.json_status);
         EXPECT_FALSE(c.ptp_preview);
         // 48 frames of 2 x 3 bytes in; 48 frames of 2 quadlets out.
         EXPECT_EQ(input_payload_bytes(c), 288u);
         // 48 frames x 2 mapped channels x 4 bytes = 384.
         EXPECT_EQ(output_payload_bytes(c), 384u);
       }},
      // A unicast leg on an interface binds the interface's address ...
      {kBase + " --input-interface nicA",
       [](const BridgeConfig& c) { EXPECT_EQ(c.input_a.address, ip("10.0.0.1")); }},
      // ... also when the address given is 0.0.0.0 ...
      {kBase + " --input-address 0.0.0.0 --input-interface nicA",
       [](const BridgeConfig& c) { EXPECT_EQ(c.input_a.address, ip("10.0.0.1")); }},
      // ... while a group keeps its address and only joins there.
      {kBase + " --input-address 239.1.1.1 --input-interface nicA",
       [](const BridgeConfig& c) {
         EXPECT_EQ(c.input_a.address, ip("239.1.1.1"));
         EXPECT_EQ(c.input_a.interface_index, 4u);
       }},
      {kBase + " --input-b-address 10.0.1.1 --input-b-port 5004 --input-b-interface nicB",
       [](const BridgeConfig& c) {
         EXPECT_EQ(c.input_b.address, ip("10.0.1.1"));
         EXPECT_EQ(c.input_b_port, 5004);
         EXPECT_EQ(c.input_b.interface_index, 5u);
       }},
      // One group on two networks is two streams.
      {kBase + " --input-address 239.1.1.1 --input-interface nicA --input-b-address 239.1.1.1"
               " --input-b-port 5004 --input-b-interface nicB",
       [](const BridgeConfig& c) { EXPECT_EQ(c.input_b.address, ip("239.1.1.1")); }},
      // The same destination through two interfaces.
      {kBase + " --output-interface nicA --output-b-address 127.0.0.1 --output-b-port 5006"
               " --output-b-interface nicB",
       [](const BridgeConfig& c) {
         EXPECT_EQ(c.output_b_port, 5006);
         EXPECT_EQ(c.output_a.interface_index, 4u);
         EXPECT_EQ(c.output_b.interface_index, 5u);
       }},
      {"l24 5004 96 2 l24 5006 97 1,2 --pcm-rate 096000 --pcm-output-rate 48000",
       [](const BridgeConfig& c) {
         // "096000" is accepted as 96000. In these rows the frames per packet follow the rate: 96
         // at 96 kHz and 48 at 48 kHz. The payloads are 2 x 96 x 3 = 576 in and 2 x 48 x 3 = 288
         // out.
         EXPECT_EQ(input_rate(c), 96000u);
         EXPECT_EQ(output_rate(c), 48000u);
         EXPECT_EQ(input_frames(c), 96u);
         EXPECT_EQ(output_frames(c), 48u);
         EXPECT_EQ(input_payload_bytes(c), 2u * 96 * 3);
         EXPECT_EQ(output_payload_bytes(c), 2u * 48 * 3);
       }},
      // AM824 stays at 48 kHz whatever the PCM rate.
      {"am824 5004 96 2 l16 5006 97 2,2,1 --pcm-rate 96000 --json-status",
       [](const BridgeConfig& c) {
         // The AM824 input is 2 x 48 x 4 = 384. The L16 output runs at the PCM rate with map
         // "2,2,1" giving three channels: 3 x 96 x 2 = 576.
         EXPECT_EQ(input_rate(c), 48000u);
         EXPECT_EQ(output_rate(c), 96000u);
         EXPECT_EQ(input_payload_bytes(c), 2u * 48 * 4);
         EXPECT_EQ(output_payload_bytes(c), 3u * 96 * 2);
         EXPECT_TRUE(c.json_status);
       }},
      // 5 channels x 96 frames x 3 bytes = 1440, inside the 1460-byte budget.
      {"l24 5004 96 5 l24 5006 97 1 --pcm-rate 96000",
       [](const BridgeConfig& c) { EXPECT_EQ(input_payload_bytes(c), 1440u); }},
      {kBase + kPtp + " --ptp-local-snapshot",
       [](const BridgeConfig& c) {
         EXPECT_TRUE(c.ptp_preview);
         // 00aB2c3D4e5F6a7B read two hex digits per byte, case ignored.
         const uint8_t gm[8] = {0x00, 0xAB, 0x2C, 0x3D, 0x4E, 0x5F, 0x6A, 0x7B};
         EXPECT_EQ(0, std::memcmp(c.ptp_config.grandmaster, gm, 8));
         EXPECT_EQ(c.ptp_config.domain, 0);
         EXPECT_EQ(c.ptp_config.transport_specific, 15);
         EXPECT_TRUE(c.ptp_config.local_snapshot);
         EXPECT_STREQ(c.ptp_config.interface_name, "nicA");
         // With the local snapshot no socket path is stored. exchange_parameter is 150 although no
         // option in this row sets it.
         EXPECT_EQ(c.ptp_config.socket_path, nullptr);
         EXPECT_EQ(c.ptp_config.exchange_parameter, 150u);
       }},
      {kBase + kPtp + " --ptp-socket /run/ptp.sock --ptp-runtime-dir /run/ptp",
       [](const BridgeConfig& c) {
         // Both paths are absolute here; the refused rows show that a relative socket path or
         // runtime directory is refused.
         EXPECT_FALSE(c.ptp_config.local_snapshot);
         EXPECT_STREQ(c.ptp_config.socket_path, "/run/ptp.sock");
         EXPECT_STREQ(c.ptp_config.runtime_dir, "/run/ptp");
       }},
      {kBase + kPtp + " --ptp-local-snapshot --output-b-address 127.0.0.2 --output-b-port 5006"
                      " --output-b-interface nicB",
       [](const BridgeConfig& c) { EXPECT_EQ(c.output_b_port, 5006); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    BridgeConfig c;
    // ASSERT ends this row before its check can read a configuration from a refused parse.
    ASSERT_EQ(parse(r.args, c), 0);
    r.check(c);
  }
}

// Refusals that need interfaces with different indexes, or the PTP option
// values; the end-to-end table covers the other rules on the real binary.
TEST_F(BridgeForm, RefusedForms) {
  // In order, the refusals are: an address that is not nicA's; an unknown interface; one group
  // twice on the same interface; input B's group with no interface; output B on output A's
  // interface; output B with no interface; and input B's address not matching nicB.
  const std::string refused[] = {
      kBase + " --input-address 10.0.0.2 --input-interface nicA",
      kBase + " --input-interface nicC",
      kBase + " --input-address 239.1.1.1 --input-interface nicA --input-b-address 239.1.1.1"
              " --input-b-port 5004 --input-b-interface nicA",
      kBase + " --input-address 239.1.1.1 --input-interface nicA --input-b-address 239.1.1.1"
              " --input-b-port 5004",
      kBase + " --output-interface nicA --output-b-address 127.0.0.1 --output-b-port 5006"
              " --output-b-interface nicA",
      kBase + " --output-interface nicA --output-b-address 127.0.0.1 --output-b-port 5006",
      kBase + " --input-b-address 10.0.1.2 --input-b-port 5008 --input-b-interface nicB",
      // The PTP set: incomplete, mixed snapshot sources, bad values, rates,
      // a PTP interface other than output A's, output B without interface.
      kBase + kPtp,
      kBase + kPtp + " --ptp-local-snapshot --ptp-socket /run/ptp.sock",
      kBase + kPtp + " --ptp-socket /run/ptp.sock",
      kBase + kPtp + " --ptp-socket run/ptp.sock --ptp-runtime-dir /run/ptp",
      kBase + kPtp + " --ptp-socket /run/ptp.sock --ptp-runtime-dir run",
      kBase + " --output-interface nicA --ptp-egress-preview --ptp-interface nicB"
              " --ptp-grandmaster 0011223344556677 --ptp-domain 0 --ptp-transport-specific 0"
              " --ptp-local-snapshot",
      kBase + " --ptp-egress-preview --ptp-interface nicA --ptp-grandmaster 0011223344556677"
              " --ptp-domain 0 --ptp-transport-specific 0 --ptp-local-snapshot",
      kBase + " --output-interface nicA --ptp-egress-preview --ptp-interface nicA"
              " --ptp-grandmaster 001122334455667 --ptp-domain 0 --ptp-transport-specific 0"
              " --ptp-local-snapshot",
      kBase + " --output-interface nicA --ptp-egress-preview --ptp-interface nicA"
              " --ptp-grandmaster 00112233445566zz --ptp-domain 0 --ptp-transport-specific 0"
              " --ptp-local-snapshot",
      kBase + " --output-interface nicA --ptp-egress-preview --ptp-interface nicA"
              " --ptp-grandmaster 0011223344556677 --ptp-domain 128 --ptp-transport-specific 0"
              " --ptp-local-snapshot",
      kBase + " --output-interface nicA --ptp-egress-preview --ptp-interface nicA"
              " --ptp-grandmaster 0011223344556677 --ptp-domain 00 --ptp-transport-specific 0"
              " --ptp-local-snapshot",
      kBase + " --output-interface nicA --ptp-egress-preview --ptp-interface nicA"
              " --ptp-grandmaster 0011223344556677 --ptp-domain 0 --ptp-transport-specific 16"
              " --ptp-local-snapshot",
      kBase + kPtp + " --ptp-local-snapshot --pcm-rate 96000",
      "l24 5004 96 2 l24 5006 97 1,2" + kPtp + " --ptp-local-snapshot --pcm-output-rate 96000",
      kBase + kPtp + " --ptp-local-snapshot --output-b-address 127.0.0.2 --output-b-port 5006",
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args);
    BridgeConfig c;
    // input_port is seeded with 1234, so any write made before the refusal would show up after it.
    // A return of 2 is the refusal status.
    c.input_port = 1234;
    EXPECT_EQ(parse(args, c), 2);
    EXPECT_EQ(c.input_port, 1234) << "the output is untouched on refusal";
  }
}

// A quiet parse writes nothing; a reporting one writes the interface message
// and then the usage text, each in one piece.
TEST(BridgeFormOutput, QuietParseWritesNothing) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The original standard error is saved so that it can be restored. dup2 then sends everything
  // written to descriptor 2 into the pipe.
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipe_fds[1], 2), 2);

  const char* words[] = {"QuillonMedia", "l24", "5004", "96", "2", "am824", "5006", "97", "1,2",
                         "--input-interface", "no-such-nic0", nullptr};
  BridgeConfig c;
  BridgeParseOptions quiet;
  quiet.report = false;
  // Both calls use the real interface lookup, so this test relies on no interface named
  // no-such-nic0 existing. The argc of 11 counts the words without the trailing null.
  const int quiet_rc = parse_bridge_args(11, const_cast<char**>(words), c, quiet);
  // Default options report, so only this call should write.
  const int loud_rc = parse_bridge_args(11, const_cast<char**>(words), c);

  // Descriptor 2 is restored and both write ends are closed before reading. With no writer left,
  // read reaches end of file instead of blocking.
  dup2(saved, 2);
  close(saved);
  close(pipe_fds[1]);
  std::string captured;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);

  EXPECT_EQ(quiet_rc, 2);
  EXPECT_EQ(loud_rc, 2);
  // The capture must hold exactly one message and one usage text. Any output from the quiet call
  // would add to it and fail the comparison.
  EXPECT_EQ(captured,
            std::string("Interface must identify one active IPv4 address: no-such-nic0\n") + kUsageText);
}

}  // namespace
}  // namespace quillon
