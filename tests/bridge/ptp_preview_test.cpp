// The PTP egress preview run by the real engine on loopback. The product's
// clock sources never deliver a snapshot, so the clock never qualifies: the
// run must send nothing, count every packet that passes the header checks as
// unqualified and report the observer's state on every status line.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/bridge_harness.h"

namespace quillon::bridgetest {
namespace {

const char kPreviewNote[] = "PTP preview: egress clock only; source timing is not qualified\n";
const char kPtpOptions[] =
    " --output-interface lo --ptp-egress-preview --ptp-interface lo"
    " --ptp-grandmaster 001B21FFFE123456 --ptp-domain 0 --ptp-transport-specific 0";

// A scratch folder for the service's socket and runtime paths, removed at
// the end (it must be empty by then: nothing may open either path).
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/quillon-ptp-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(path_.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return names;
  }

 private:
  std::string path_;
};

struct PreviewRoute {
  const char* name;
  const char* words;  // the route's positional arguments
  InputStream stream;
};

InputStream stream_of(Format f, uint32_t channels) {
  InputStream s;
  s.format = f;
  s.channels = channels;
  s.sample = noise_sample;
  return s;
}

const PreviewRoute kRoutes[] = {
    {"L24toL24", "l24 $RX 96 2 l24 $TX 97 1,2", stream_of(Format::l24, 2)},
    {"Am824toL16", "am824 $RX 96 2 l16 $TX 97 2,1", stream_of(Format::am824, 2)},
    {"L16toAm824", "l16 $RX 96 2 am824 $TX 97 1,2", stream_of(Format::l16, 2)},
};

enum class Source { kLocal, kService };

struct PreviewCase {
  const PreviewRoute* route;
  Source source;
  bool stop_by_signal;  // SIGTERM, else the end of standard input
};

std::string case_name(const PreviewCase& c) {
  return std::string(c.route->name) + (c.source == Source::kLocal ? "Local" : "Service") +
         (c.stop_by_signal ? "Sigterm" : "EndOfInput");
}

std::vector<PreviewCase> all_cases() {
  // Each source is stopped both ways across the routes.
  std::vector<PreviewCase> cases;
  size_t i = 0;
  for (const PreviewRoute& r : kRoutes) {
    cases.push_back({&r, Source::kLocal, i % 2 == 0});
    cases.push_back({&r, Source::kService, i % 2 == 1});
    ++i;
  }
  return cases;
}

class PreviewRun : public ::testing::TestWithParam<PreviewCase> {};

// 20 valid packets and 3 malformed ones: nothing leaves; the valid ones are
// unqualified, the malformed ones rejected; the observer's state is on every
// line; stderr carries exactly the note, "ready" and the counter line.
TEST_P(PreviewRun, SendsNothingAndCountsEveryPacketUnqualified) {
  const PreviewCase& c = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string words = std::string(c.route->words) + kPtpOptions + " --json-status";
  words += c.source == Source::kLocal
               ? std::string(" --ptp-local-snapshot")
               : " --ptp-socket " + dir.path() + "/ptp.sock --ptp-runtime-dir " + dir.path();
  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(words));

  const InputStream& in = c.route->stream;
  Pacer pacer(bridge);
  uint64_t slot = 0;
  for (uint64_t i = 0; i < 20; ++i) {
    pacer.slot(slot++);
    ASSERT_TRUE(bridge.send_a(in.datagram(i)));
    if (i % 7 == 3) {  // wrong payload type, short payload, not RTP
      pacer.slot(slot++);
      std::vector<uint8_t> bad = in.datagram(100 + i);
      if (i == 3) bad[1] = 0x7F;
      if (i == 10) bad.resize(bad.size() - 1);
      if (i == 17) bad = {0x00, 0x01, 0x02};
      ASSERT_TRUE(bridge.send_a(bad));
    }
  }
  // Past one stats line, so the lines during the run are seen too.
  bridge.wait_until(Clock::now() + Millis(1300));
  if (c.stop_by_signal) {
    ASSERT_TRUE(bridge.process().signal(SIGTERM));
    EXPECT_EQ(bridge.finish(), 0);
  } else {
    EXPECT_EQ(bridge.stop(), 0);
  }

  EXPECT_TRUE(bridge.out_a().empty()) << bridge.out_a().size() << " packets left the engine";
  const std::string observer = c.source == Source::kLocal ? "clock-snapshot-unavailable"
                                                          : "clock-evidence-unqualified";
  ASSERT_GE(bridge.lines().size(), 2u);  // at least one line during the run, and the final one
  for (const StatusLine& line : bridge.lines()) {
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.json["ptp_egress"], "unqualified");
    EXPECT_EQ(line.json["ptp_observer"], observer);
    EXPECT_EQ(keys_of(line.json), kStatsKeys);
  }
  const auto s = bridge.final_stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["received"], 23);
  EXPECT_EQ((*s)["unqualified"], 20);
  EXPECT_EQ((*s)["rejected"], 3);
  EXPECT_EQ((*s)["sent"], 0);
  EXPECT_EQ((*s)["valid_input"], 0);
  EXPECT_EQ((*s)["source_resets"], 0);
  EXPECT_EQ((*s)["missing"], 0) << "the preview without a clock never reaches continuity";
  EXPECT_TRUE((*s)["input_peak"].is_null());
  EXPECT_TRUE((*s)["output_peak"].is_null());
  EXPECT_EQ(bridge.process().stderr_text(),
            std::string(kPreviewNote) + "ready\nsent=0 rejected=3 send_errors=0\n");
  EXPECT_TRUE(dir.entries().empty()) << "something was created beside the PTP socket path";
}

INSTANTIATE_TEST_SUITE_P(PtpPreview, PreviewRun, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

// An all-zero grandmaster passes the command line but no clock can follow
// it: one line, status 1, nothing on standard output.
TEST(PtpPreview, AllZeroGrandmasterFailsTheObserverSetup) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start({"l24", std::to_string(free_udp_port()), "96", "2", "l24",
                            std::to_string(free_udp_port()), "97", "1,2", "--output-interface", "lo",
                            "--ptp-egress-preview", "--ptp-interface", "lo",
                            "--ptp-local-snapshot", "--ptp-grandmaster", "0000000000000000",
                            "--ptp-domain", "0", "--ptp-transport-specific", "0",
                            "--json-status"}));
  EXPECT_EQ(engine.wait_exit(kBound), 1);
  EXPECT_EQ(engine.stderr_text(), "PTP egress observer setup failed\n");
  EXPECT_EQ(engine.stdout_text(), "");
}

// The input port is taken: the observer had started (the note is out), the
// socket setup fails with its perror line, and the run ends with status 1,
// its observer stopped. (That the stop cuts the observer's wait short is
// Observer.StopDuringTheWaitReturnsWithinIt; how soon a busy machine lets a
// sanitized engine start and end is no part of this.)
TEST(PtpPreview, BusyInputPortEndsTheSetupPromptly) {
  UdpSocket holder;
  ASSERT_TRUE(holder.ok());
  EngineProcess engine;
  ASSERT_TRUE(engine.start({"l24", std::to_string(holder.port()), "96", "2", "l24",
                            std::to_string(free_udp_port()), "97", "1,2", "--output-interface", "lo",
                            "--ptp-egress-preview", "--ptp-interface", "lo",
                            "--ptp-local-snapshot", "--ptp-grandmaster", "001B21FFFE123456",
                            "--ptp-domain", "0", "--ptp-transport-specific", "0",
                            "--json-status"}));
  EXPECT_EQ(engine.wait_exit(kBound), 1);
  EXPECT_EQ(engine.stderr_text(),
            std::string(kPreviewNote) + "Bridge input A setup: Address already in use\n");
  EXPECT_EQ(engine.stdout_text(), "");
}

}  // namespace
}  // namespace quillon::bridgetest
