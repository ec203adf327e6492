// Interoperability with a real RTP peer: GStreamer sends L24 in 1 ms packets
// (rtpL24pay) into the engine and depayloads the engine's L16 or L24 output
// (rtpL16depay / rtpL24depay) into a raw file. The test sits between the
// GStreamer sender and the engine, records every datagram it forwards, and
// checks that the audio GStreamer wrote is exactly the forwarded audio,
// mapped and converted.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge_harness.h"

namespace quillon::bridgetest {
namespace {

constexpr const char* kGstLaunch = "/usr/bin/gst-launch-1.0";

// True when something holds a UDP socket bound to 127.0.0.1:`port` or
// 0.0.0.0:`port` (the kernel's table), so a peer is ready to receive.
bool udp_port_bound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // header
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct GstCase {
  const char* name;
  const char* wave;      // audiotestsrc wave
  const char* tx;        // engine output format
  const char* map;
  const char* depay;     // GStreamer depayloader
  const char* encoding;  // RTP encoding name in the receiver's caps
  Format out_format;
  std::vector<uint32_t> map_entries;
};

void PrintTo(const GstCase& c, std::ostream* os) { *os << c.name; }

const GstCase kCases[] = {
    {"SineToL16", "sine", "l16", "1,2", "rtpL16depay", "L16", Format::l16, {1, 2}},
    {"NoiseToL24Swapped", "white-noise", "l24", "2,1", "rtpL24depay", "L24", Format::l24, {2, 1}},
};

class GstPeer : public ::testing::TestWithParam<GstCase> {
 protected:
  void SetUp() override {
    if (::access(kGstLaunch, X_OK) != 0) GTEST_SKIP() << kGstLaunch << " is not installed";
    char name[] = "/tmp/quillon-gst-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    raw_path_ = name;
  }
  void TearDown() override {
    if (!raw_path_.empty()) std::remove(raw_path_.c_str());
  }
  std::string raw_path_;
};

// 300 packets of GStreamer L24 through the engine come back out of
// GStreamer's depayloader sample for sample as the test's model says.
TEST_P(GstPeer, AudioComesOutAsItWentIn) {
  const GstCase& c = GetParam();

  // The receiving peer first, on a port of its own; ready once it is bound.
  // A port taken between our pick and GStreamer's bind makes it exit: retry.
  std::unique_ptr<EngineProcess> receiver;
  uint16_t out_port = 0;
  for (int attempt = 0; attempt < 5 && out_port == 0; ++attempt) {
    const uint16_t port = free_udp_port();
    receiver = std::make_unique<EngineProcess>();
    ASSERT_TRUE(receiver->start_program(
        kGstLaunch,
        {"-q", "-e", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
         std::string("caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=") +
             c.encoding + ",channels=2,payload=97\"",
         "!", c.depay, "!", "filesink", "location=" + raw_path_, "buffer-mode=unbuffered",
         "sync=false"}));
    const auto deadline = Clock::now() + kBound;
    while (!udp_port_bound(port) && receiver->wait_exit(Millis(20)) < 0 &&
           Clock::now() < deadline) {
    }
    if (receiver->running() && udp_port_bound(port)) out_port = port;
  }
  ASSERT_NE(out_port, 0) << "GStreamer receiver did not start: " << receiver->stderr_text();

  BridgeUnderTest bridge;
  ASSERT_TRUE(bridge.start(std::string("l24 $RX 96 2 ") + c.tx + " " + std::to_string(out_port) +
                           " 97 " + c.map + " --json-status"));

  // The sending peer, into the test's tee. GStreamer sends on its own
  // clock whether or not the tee keeps up: the tee holds a few seconds of it
  // (default: about 200 packets) and reads under a real-time priority where
  // allowed, so a busy machine cannot make it drop what it forwards.
  UdpSocket tee;
  ASSERT_TRUE(tee.ok());
  const int tee_buffer = 4 << 20;  // the system caps it at its own maximum
  ::setsockopt(tee.fd(), SOL_SOCKET, SO_RCVBUF, &tee_buffer, sizeof tee_buffer);
  test::RealtimeScope realtime;
  constexpr int kPackets = 300;
  EngineProcess sender;
  ASSERT_TRUE(sender.start_program(
      kGstLaunch,
      {"-q", "audiotestsrc", "is-live=true", std::string("wave=") + c.wave, "freq=1000",
       "volume=0.5", "samplesperbuffer=48", "num-buffers=" + std::to_string(kPackets), "!",
       "audio/x-raw,format=S24BE,rate=48000,channels=2", "!", "rtpL24pay", "pt=96",
       "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=127.0.0.1",
       "port=" + std::to_string(tee.port())}));

  // Forward everything GStreamer sends until it has ended and gone quiet.
  std::vector<std::vector<uint8_t>> forwarded;
  auto last = Clock::now();
  const auto bound = last + kBound;
  while (Clock::now() < bound) {
    if (auto d = tee.recv(Millis(20))) {
      ASSERT_TRUE(bridge.send_a(*d));
      forwarded.push_back(std::move(*d));
      last = Clock::now();
      continue;
    }
    if (!sender.running() || sender.wait_exit(Millis(0)) >= 0) {
      if (Clock::now() - last > Millis(200)) break;
    }
  }
  EXPECT_EQ(sender.wait_exit(kBound), 0) << sender.stderr_text();
  ASSERT_EQ(forwarded.size(), size_t{kPackets});

  // What GStreamer must write: each forwarded packet's audio, mapped and
  // converted by the test's model.
  std::vector<uint8_t> expected;
  size_t channels_differ = 0;  // a swapped map is seen only where they do
  for (const auto& d : forwarded) {
    const auto p = RtpPacket::parse(d);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->payload.size(), 48u * 2 * 3) << "rtpL24pay made a packet other than 1 ms";
    const auto in = read_pcm(p->payload, Format::l24);
    for (size_t f = 0; f < 48; ++f) channels_differ += in[f * 2] != in[f * 2 + 1];
    std::vector<int32_t> mapped;
    for (size_t f = 0; f < 48; ++f) {
      for (uint32_t m : c.map_entries) mapped.push_back(quantize(in[f * 2 + m - 1], c.out_format));
    }
    const auto bytes = pcm_payload(mapped, c.out_format);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }

  if (c.map_entries[0] != 1) {
    EXPECT_GT(channels_differ, 0u);
  }

  const auto deadline = Clock::now() + kBound;
  while (file_size(raw_path_) < static_cast<off_t>(expected.size()) && Clock::now() < deadline) {
    receiver->wait_exit(Millis(20));
  }
  ASSERT_TRUE(receiver->signal(SIGINT));  // with -e: end of stream, file complete
  EXPECT_EQ(receiver->wait_exit(kBound), 0) << receiver->stderr_text();
  ASSERT_EQ(bridge.stop(), 0);

  const auto got = read_file(raw_path_);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "GStreamer's decoded audio differs from the sent audio";
  const auto stats = bridge.final_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["valid_input"], kPackets);
  EXPECT_EQ((*stats)["sent"], kPackets);
  EXPECT_EQ((*stats)["rejected"], 0);
}

INSTANTIATE_TEST_SUITE_P(Bridge, GstPeer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::bridgetest
