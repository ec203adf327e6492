// QuillonMedia's front door from outside: each command line's exit status
// and exact output, the setup failure line, and the four ways to stop a run.
// Every run holds the engine's standard input open until the test closes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quillon {
namespace {

using test::EngineProcess;
using test::Millis;
using test::UdpSocket;

constexpr Millis kBound(15000);  // upper bound for any single wait

// The usage text, byte for byte.
const std::string kUsage =
    "Usage: kestova-bridge --repack-pcm l16|l24 IN1 IN2 IN3 IN4 OUT MAP\n"
    "       kestova-bridge RX_FORMAT RX_PORT RX_PT RX_CHANNELS TX_FORMAT TX_PORT TX_PT MAP [options]\n"
    "Formats: am824 (linear PCM), l16, l24. MAP is a comma-separated\n"
    "list of input channel numbers, one-based. Packets are 1 ms.\n"
    "AM824 supports 2/4/6 channels within the IPv4 packet budget; PCM supports 1-8.\n"
    "  --pcm-rate 48000|96000     PCM leg rate (default 48000); AM824 remains 48000\n"
    "  --pcm-output-rate 48000|96000   PCM to PCM only, not above input rate\n"
    "  --input-address IPV4        Local bind address or multicast group (default 127.0.0.1)\n"
    "  --output-address IPV4       Unicast destination or multicast group (default 127.0.0.1)\n"
    "  --input-interface ADDR|NIC  IPv4 NIC address or name for RX binding/join\n"
    "  --output-interface ADDR|NIC IPv4 NIC address or name for TX binding\n"
    "  --input-b-address IPV4 --input-b-port PORT [--input-b-interface ADDR|NIC]\n"
    "  --output-b-address IPV4 --output-b-port PORT [--output-b-interface ADDR|NIC]\n"
    "  --ptp-egress-preview --ptp-interface NIC\n"
    "    --ptp-local-snapshot OR --ptp-socket PATH --ptp-runtime-dir PATH\n"
    "    --ptp-grandmaster 16HEX --ptp-domain N --ptp-transport-specific N\n"
    "    Experimental 48 kHz egress; A/B RTP supported; no source alignment or PTP failover claim.\n"
    "  --json-status               Write readiness and counters to stdout as JSON lines\n";

using test::free_udp_port;

// Splits words, replacing $RX, $TX, $RXB and $TXB with fresh ports. The four
// sockets are held together while the ports are picked, so the four differ
// (a released port may be handed out again at once, and two equal ports
// would turn a running row into a clash).
std::vector<std::string> command_line(const std::string& words) {
  UdpSocket picks[4];
  for (const auto& s : picks) EXPECT_TRUE(s.ok());
  const std::string rx = std::to_string(picks[0].port());
  const std::string tx = std::to_string(picks[1].port());
  const std::string rxb = std::to_string(picks[2].port());
  const std::string txb = std::to_string(picks[3].port());
  std::vector<std::string> out;
  std::istringstream in(words);
  for (std::string w; in >> w;) {
    if (w == "$RX") w = rx;
    else if (w == "$TX") w = tx;
    else if (w == "$RXB") w = rxb;
    else if (w == "$TXB") w = txb;
    out.push_back(w);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Command lines and their answers

enum class Answer {
  kUsageError,      // status 2, stderr = usage text, stdout empty
  kHelp,            // status 0, stdout = usage text, stderr empty
  kInterfaceError,  // status 2, stderr = interface message + usage text
  kRuns,            // "ready" on stderr; ends with status 0 when stdin closes
};

struct Row {
  const char* name;
  const char* args;
  Answer answer;
  const char* interface_value = "";  // for kInterfaceError
};

#define BASE "l24 $RX 96 2 am824 $TX 97 1,2"
#define PCM "l24 $RX 96 2 l24 $TX 97 1,2"

const Row kRows[] = {
    // Dispatch.
    {"NoArguments", "", Answer::kUsageError},
    {"Help", "--help", Answer::kHelp},
    {"HelpWithMore", "--help --json-status", Answer::kUsageError},
    {"LoneUnknown", "bridge", Answer::kUsageError},
    {"SevenPositionals", "l24 $RX 96 2 am824 $TX 97", Answer::kUsageError},
    {"DefaultRoute", BASE, Answer::kRuns},
    {"DefaultRouteJson", BASE " --json-status", Answer::kRuns},
    // Positional keywords and numbers.
    {"UnknownRxFormat", "L24 $RX 96 2 am824 $TX 97 1,2", Answer::kUsageError},
    {"UnknownTxFormat", "l24 $RX 96 2 aes3 $TX 97 1,2", Answer::kUsageError},
    {"RxPortZero", "l24 0 96 2 am824 $TX 97 1,2", Answer::kUsageError},
    {"RxPortTooHigh", "l24 65536 96 2 am824 $TX 97 1,2", Answer::kUsageError},
    {"RxPtBelow96", "l24 $RX 95 2 am824 $TX 97 1,2", Answer::kUsageError},
    {"RxChannelsNine", "l24 $RX 96 9 l24 $TX 97 1,2", Answer::kUsageError},
    {"TxPortSigned", "l24 $RX 96 2 am824 +5006 97 1,2", Answer::kUsageError},
    {"TxPt128", "l24 $RX 96 2 am824 $TX 128 1,2", Answer::kUsageError},
    {"MapAboveChannels", "l24 $RX 96 2 am824 $TX 97 1,3", Answer::kUsageError},
    {"MapTrailingComma", "l24 $RX 96 2 am824 $TX 97 1,2,", Answer::kUsageError},
    {"MapDuplicates", "l24 $RX 96 2 l24 $TX 97 2,2,1", Answer::kRuns},
    // Options.
    {"UnknownOption", BASE " --verbose", Answer::kUsageError},
    {"RepeatedOption", BASE " --json-status --json-status", Answer::kUsageError},
    {"MissingValue", BASE " --pcm-rate", Answer::kUsageError},
    {"PcmRate44100", PCM " --pcm-rate 44100", Answer::kUsageError},
    {"PcmRateLeadingZero", PCM " --pcm-rate 096000", Answer::kRuns},
    {"BadAddress", BASE " --output-address 127.0.0", Answer::kUsageError},
    {"BadBPort", BASE " --input-b-address 127.0.0.2 --input-b-port 0", Answer::kUsageError},
    {"UnknownInterface", BASE " --output-interface no-such-nic0", Answer::kInterfaceError,
     "no-such-nic0"},
    {"PtpAlone", BASE " --ptp-egress-preview", Answer::kUsageError},
    // B groups need address and port.
    {"InputBPortOnly", BASE " --input-b-port $RXB", Answer::kUsageError},
    {"OutputBAddressOnly", BASE " --output-b-address 127.0.0.2", Answer::kUsageError},
    // Addresses of the four ends.
    {"InputBroadcast", BASE " --input-address 255.255.255.255", Answer::kUsageError},
    {"InputAddressOffInterface", BASE " --input-address 127.0.0.2 --input-interface lo",
     Answer::kUsageError},
    {"InputOnInterfaceByName", BASE " --input-interface lo", Answer::kRuns},
    {"InputOnInterfaceByAddress", BASE " --input-address 127.0.0.1 --input-interface 127.0.0.1",
     Answer::kRuns},
    {"InputBBroadcast", BASE " --input-b-address 255.255.255.255 --input-b-port $RXB",
     Answer::kUsageError},
    {"OutputAnyAddress", BASE " --output-address 0.0.0.0", Answer::kUsageError},
    {"OutputBroadcast", BASE " --output-address 255.255.255.255", Answer::kUsageError},
    {"OutputBAnyAddress", BASE " --output-b-address 0.0.0.0 --output-b-port $TXB",
     Answer::kUsageError},
    {"BothLegsAndDestinations",
     BASE " --input-b-address 127.0.0.2 --input-b-port $RXB --output-b-address 127.0.0.2"
          " --output-b-port $TXB",
     Answer::kRuns},
    // Rates.
    {"OutputRateAboveInput", PCM " --pcm-output-rate 96000", Answer::kUsageError},
    {"OutputRateWithAm824", BASE " --pcm-output-rate 48000", Answer::kUsageError},
    {"Am824BothSidesAt96k", "am824 $RX 96 2 am824 $TX 97 1,2 --pcm-rate 96000", Answer::kUsageError},
    {"Am824ToL24At96k", "am824 $RX 96 2 l24 $TX 97 1,2 --pcm-rate 96000", Answer::kRuns},
    {"PcmDownTo48k", PCM " --pcm-rate 96000 --pcm-output-rate 48000", Answer::kRuns},
    // Packet budget: 6 x 96 x 3 = 1728 bytes in; 6 x 96 x 3 out from AM824.
    {"InputOverBudget", "l24 $RX 96 6 l24 $TX 97 1 --pcm-rate 96000", Answer::kUsageError},
    {"InputAtBudget", "l24 $RX 96 5 l24 $TX 97 1 --pcm-rate 96000", Answer::kRuns},
    {"OutputOverBudget", "am824 $RX 96 6 l24 $TX 97 1,2,3,4,5,6 --pcm-rate 96000",
     Answer::kUsageError},
    // Clashes between the engine's own ends.
    {"SamePortSameAddress", "l24 $RX 96 2 am824 $RX 97 1,2", Answer::kUsageError},
    {"SamePortAnyInput", "l24 $RX 96 2 am824 $RX 97 1,2 --input-address 0.0.0.0",
     Answer::kUsageError},
    {"SamePortOtherAddress", "l24 $RX 96 2 am824 $RX 97 1,2 --input-address 127.0.0.2",
     Answer::kRuns},
    {"InputBSameAsA", BASE " --input-b-address 127.0.0.1 --input-b-port $RX", Answer::kUsageError},
    {"OutputBSameAsA", BASE " --output-b-address 127.0.0.1 --output-b-port $TX",
     Answer::kUsageError},
    {"OutputBSameAsAOnOneInterface",
     BASE " --output-interface lo --output-b-address 127.0.0.1 --output-b-port $TX"
          " --output-b-interface 127.0.0.1",
     Answer::kUsageError},
    {"InputBCatchesOutputA", BASE " --input-b-address 127.0.0.1 --input-b-port $TX",
     Answer::kUsageError},
    {"OutputBIntoInputA", BASE " --output-b-address 127.0.0.1 --output-b-port $RX",
     Answer::kUsageError},
    {"OutputBIntoInputB",
     BASE " --input-b-address 127.0.0.2 --input-b-port $RXB --output-b-address 127.0.0.2"
          " --output-b-port $RXB",
     Answer::kUsageError},
    // AM824 channel counts.
    {"Am824ThreeInputChannels", "am824 $RX 96 3 l24 $TX 97 1,2", Answer::kUsageError},
    {"Am824ThreeOutputChannels", "l24 $RX 96 2 am824 $TX 97 1,2,1", Answer::kUsageError},
};

class CommandLine : public ::testing::TestWithParam<Row> {};

// Each row: the exit status and the exact bytes on stdout and stderr.
TEST_P(CommandLine, AnswersAsSpecified) {
  const Row& row = GetParam();
  EngineProcess engine;
  ASSERT_TRUE(engine.start(command_line(row.args)));

  switch (row.answer) {
    case Answer::kUsageError:
      EXPECT_EQ(engine.wait_exit(kBound), 2);
      EXPECT_EQ(engine.stderr_text(), kUsage);
      EXPECT_EQ(engine.stdout_text(), "");
      break;
    case Answer::kHelp:
      EXPECT_EQ(engine.wait_exit(kBound), 0);
      EXPECT_EQ(engine.stdout_text(), kUsage);
      EXPECT_EQ(engine.stderr_text(), "");
      break;
    case Answer::kInterfaceError:
      EXPECT_EQ(engine.wait_exit(kBound), 2);
      EXPECT_EQ(engine.stderr_text(), "Interface must identify one active IPv4 address: " +
                                          std::string(row.interface_value) + "\n" + kUsage);
      break;
    case Answer::kRuns:
      ASSERT_TRUE(engine.wait_stderr_contains("ready\n", kBound)) << engine.stderr_text();
      EXPECT_EQ(engine.stderr_text().rfind("ready\n", 0), 0u) << "nothing before ready";
      engine.close_stdin();
      EXPECT_EQ(engine.wait_exit(kBound), 0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Bridge, CommandLine, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Runs

class EngineRun : public ::testing::Test {
 protected:
  // Starts the default route on fresh ports and waits for "ready".
  void start_ready(const std::string& extra = "") {
    ASSERT_TRUE(engine_.start(command_line(BASE + (" " + extra))));
    ASSERT_TRUE(engine_.wait_stderr_contains("ready\n", kBound)) << engine_.stderr_text();
  }
  EngineProcess engine_;
};

// A byte on standard input is a stop request.
TEST_F(EngineRun, ByteOnStdinStops) {
  start_ready();
  ASSERT_TRUE(engine_.write_stdin("x"));
  EXPECT_EQ(engine_.wait_exit(kBound), 0);
}

// The end of standard input is a stop request.
TEST_F(EngineRun, EndOfStdinStops) {
  start_ready();
  engine_.close_stdin();
  EXPECT_EQ(engine_.wait_exit(kBound), 0);
}

// A non-blocking standard input (a terminal whose description the status
// output shares, once the bridge makes that non-blocking) has no byte yet:
// that is no stop request, so the first stats line is not the final one.
TEST_F(EngineRun, NonBlockingStdinWithoutInputKeepsRunning) {
  engine_.set_stdin_nonblocking(true);
  start_ready("--json-status");
  const auto ready_line = engine_.read_stdout_line(kBound);
  ASSERT_TRUE(ready_line.has_value());
  EXPECT_NE(ready_line->find("\"event\":\"ready\""), std::string::npos);
  const auto stats = engine_.read_stdout_line(kBound);
  ASSERT_TRUE(stats.has_value());
  EXPECT_NE(stats->find("\"final\":false"), std::string::npos) << *stats;
  engine_.close_stdin();
  EXPECT_EQ(engine_.wait_exit(kBound), 0);
}

// SIGTERM and SIGINT set the stop flag; the run ends in order with status 0.
TEST_F(EngineRun, SigtermStops) {
  start_ready();
  ASSERT_TRUE(engine_.signal(SIGTERM));
  EXPECT_EQ(engine_.wait_exit(kBound), 0);
}

TEST_F(EngineRun, SigintStops) {
  start_ready();
  ASSERT_TRUE(engine_.signal(SIGINT));
  EXPECT_EQ(engine_.wait_exit(kBound), 0);
}

// One run of each mode on fresh loopback ports, both with status lines.
struct ModeRow {
  const char* name;
  std::vector<std::string> args;
  bool bridge;
};

std::vector<ModeRow> both_modes() {
  UdpSocket picks[2];  // held together: two different ports
  const std::string rx = std::to_string(picks[0].port());
  const std::string tx = std::to_string(picks[1].port());
  return {
      {"bridge", {"l24", rx, "96", "2", "am824", tx, "97", "1,2", "--json-status"}, true},
      {"repack",
       {"--repack-pcm-matrix", "l16", "48", "127.0.0.1:" + tx + ":97", "1",
        "1:127.0.0.1:" + rx + ":96"},
       false},
  };
}

// A parent that spawns the engine from a thread blocking SIGINT and SIGTERM
// hands that mask down. The engine still stops when its standard input
// ends, in order and with its final lines, in both modes. (A mask left
// blocked would keep it running for good, so any bound tells; how soon it
// stops on a busy machine is no part of this.)
TEST(EngineStop, InheritedBlockedStopSignalsStillStop) {
  for (const ModeRow& row : both_modes()) {
    SCOPED_TRACE(row.name);
    EngineProcess engine;
    engine.set_blocked_signals({SIGINT, SIGTERM});
    ASSERT_TRUE(engine.start(row.args));
    if (row.bridge) {
      ASSERT_TRUE(engine.wait_stderr_contains("ready\n", kBound)) << engine.stderr_text();
    } else {
      ASSERT_TRUE(engine.read_stdout_line(kBound).has_value()) << engine.stderr_text();
    }
    engine.close_stdin();
    EXPECT_EQ(engine.wait_exit(kBound), 0) << "still running after its standard input ended";
    const std::string& out = engine.stdout_text();
    EXPECT_NE(out.find("\"final\":true"), std::string::npos) << out;
    if (row.bridge) {
      EXPECT_NE(engine.stderr_text().find("sent=0 rejected=0 send_errors=0\n"), std::string::npos)
          << engine.stderr_text();
    }
  }
}

// A stop request that an inherited mask held back is already pending when
// the engine starts: it is taken once the mode's handlers are in place, so
// the run ends in order with status 0, its ready line, its final line and
// (bridge) its counter line, instead of dying by SIGTERM's default action.
TEST(EngineStop, StopRequestPendingAtStartEndsInOrder) {
  for (const ModeRow& row : both_modes()) {
    SCOPED_TRACE(row.name);
    EngineProcess engine;
    engine.set_blocked_signals({SIGINT, SIGTERM});
    std::vector<std::string> args = {"--pending", std::to_string(SIGTERM), "--",
                                     test::engine_path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ASSERT_TRUE(engine.start_program(EXEC_WITH_PATH, args));
    EXPECT_EQ(engine.wait_exit(kBound), 0)
        << "ended by signal " << engine.term_signal() << "; stderr: " << engine.stderr_text();
    const std::string& out = engine.stdout_text();
    EXPECT_EQ(out.rfind("{\"event\":\"ready\"", 0), 0u) << out;
    EXPECT_NE(out.find("\"final\":true"), std::string::npos) << out;
    EXPECT_EQ(engine.stderr_text(), row.bridge ? "ready\nsent=0 rejected=0 send_errors=0\n" : "");
  }
}

// Datagrams arriving while the run waits do not keep it from stopping.
TEST_F(EngineRun, StopsWhileTrafficArrives) {
  uint16_t rx, tx;
  {
    UdpSocket rx_pick, tx_pick;  // held together: two different ports
    rx = rx_pick.port();
    tx = tx_pick.port();
  }
  ASSERT_TRUE(engine_.start({"l24", std::to_string(rx), "96", "2", "am824",
                             std::to_string(tx), "97", "1,2"}));
  ASSERT_TRUE(engine_.wait_stderr_contains("ready\n", kBound));
  UdpSocket peer;
  for (int i = 0; i < 200; ++i) peer.send_to(rx, std::vector<uint8_t>(300, 0));
  engine_.close_stdin();
  EXPECT_EQ(engine_.wait_exit(kBound), 0);
}

// SIGPIPE is ignored with "--json-status" only (read from the kernel's view
// of the process after setup).
TEST_F(EngineRun, SigpipeIgnoredOnlyWithJsonStatus) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json-status" : "without status lines");
    EngineProcess engine;
    ASSERT_TRUE(engine.start(command_line(json ? BASE " --json-status" : BASE)));
    ASSERT_TRUE(engine.wait_stderr_contains("ready\n", kBound));
    std::ifstream status("/proc/" + std::to_string(engine.pid()) + "/status");
    std::string line;
    unsigned long long ignored = 0;
    bool found = false;
    while (std::getline(status, line)) {
      if (line.rfind("SigIgn:", 0) == 0) {
        ignored = std::stoull(line.substr(7), nullptr, 16);
        found = true;
      }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, json ? 1u : 0u);
    engine.close_stdin();
    EXPECT_EQ(engine.wait_exit(kBound), 0);
  }
}

// The bridge's media thread (the main thread) waits with a 1 us timer slack,
// so its sub-millisecond deadlines are not rounded up by the default 50 us.
// Under SCHED_FIFO the kernel gives a thread no slack at all, so the run is
// one where real-time scheduling is out of reach.
TEST_F(EngineRun, BridgeWaitsWithFineTimerSlack) {
  std::vector<std::string> args = {"--no-realtime", "--", test::engine_path()};
  for (const std::string& w : command_line(BASE)) args.push_back(w);
  ASSERT_TRUE(engine_.start_program(EXEC_WITH_PATH, args));
  ASSERT_TRUE(engine_.wait_stderr_contains("ready\n", kBound)) << engine_.stderr_text();
  std::ifstream slack("/proc/" + std::to_string(engine_.pid()) + "/timerslack_ns");
  unsigned long long ns = 0;
  if (!(slack >> ns)) {
    // Another process's timer slack is only shown to a reader with CAP_SYS_NICE.
    GTEST_SKIP() << "timerslack_ns of the engine is not readable by this process";
  }
  EXPECT_EQ(ns, 1000u);
  engine_.close_stdin();
  EXPECT_EQ(engine_.wait_exit(kBound), 0);
}

// A receive port that is taken fails the setup with the system's reason, status 1.
TEST(EngineSetup, InputPortInUse) {
  UdpSocket holder;
  ASSERT_TRUE(holder.ok());
  EngineProcess engine;
  ASSERT_TRUE(engine.start({"l24", std::to_string(holder.port()), "96", "2", "am824",
                            std::to_string(free_udp_port()), "97", "1,2"}));
  EXPECT_EQ(engine.wait_exit(kBound), 1);
  EXPECT_EQ(engine.stderr_text(), "Bridge input A setup: Address already in use\n");
}

}  // namespace
}  // namespace quillon
