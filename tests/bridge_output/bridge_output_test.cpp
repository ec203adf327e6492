// The bridge's output side on loopback: sending to A and B with the
// per-destination counters, the output stream's marker and SSRC rules, and
// the output level meters.
#include "bridge_output.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/endpoints.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using test::Millis;
using test::RtpPacket;
using test::UdpSocket;

using test::addr;
using test::endpoint;

// ---------------------------------------------------------------------------
// Sending to A and B

class SendOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    lo_index_ = if_nametoindex("lo");
    ASSERT_NE(lo_index_, 0u) << "needs the loopback interface";
  }
  NetEndpoint lo_leg() const { return endpoint("127.0.0.1", lo_index_); }

  // Destination `i` sends to the peer socket `to` through a fresh send socket.
  void target(int i, const NetEndpoint& ep, const UdpSocket& to) {
    eps_[i] = ep;
    fds_[i] = open_tx_socket(ep);
    ASSERT_GE(fds_[i], 0) << strerror(errno);
    prepare_send_address(addrs_[i], ep, to.port());
  }
  // A destination on "lo" whose interface index does not exist: the
  // packet-info send fails.
  void failing_target(int i, const UdpSocket& to) {
    NetEndpoint ep = lo_leg();
    fds_[i] = open_tx_socket(ep);
    ASSERT_GE(fds_[i], 0);
    ep.interface_index = 0x7FFFFFF0;
    eps_[i] = ep;
    prepare_send_address(addrs_[i], ep, to.port());
  }
  SendTargets targets(uint32_t count) const {
    SendTargets t;
    for (int i = 0; i < 2; ++i) {
      t.fds[i] = fds_[i];
      t.endpoints[i] = eps_[i];
      t.addresses[i] = addrs_[i];
    }
    t.count = count;
    return t;
  }
  int send(uint32_t count, const std::vector<uint8_t>& packet) {
    return send_to_outputs(targets(count), packet.data(), packet.size(), stats_);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  int fds_[2] = {-1, -1};
  NetEndpoint eps_[2];
  sockaddr_in addrs_[2] = {};
  unsigned lo_index_ = 0;
  BridgeStats stats_;
  UdpSocket dest_a_, dest_b_;
  std::vector<uint8_t> packet_ = [] {
    RtpPacket p;
    p.payload.assign(288, 0);
    return p.build();
  }();
};

// A plain destination and one through the packet-info path both get the packet.
TEST_F(SendOutputs, BothDestinationsReceive) {
  target(0, endpoint("127.0.0.1"), dest_a_);
  target(1, lo_leg(), dest_b_);
  EXPECT_EQ(send(2, packet_), 1);
  EXPECT_EQ(dest_a_.recv(Millis(2000)), packet_);
  EXPECT_EQ(dest_b_.recv(Millis(2000)), packet_);
  EXPECT_EQ(stats_.sent, 1u);
  EXPECT_EQ(stats_.send_errors, 0u);
  EXPECT_EQ(stats_.tx_a.sent, 1u);
  EXPECT_EQ(stats_.tx_b.sent, 1u);
}

// A fails, B succeeds: sent +1, B sent +1, send_errors +1, A send_errors +1.
TEST_F(SendOutputs, AFailsBSucceeds) {
  failing_target(0, dest_a_);
  target(1, lo_leg(), dest_b_);
  EXPECT_EQ(send(2, packet_), 1);
  EXPECT_EQ(dest_b_.recv(Millis(2000)), packet_);
  EXPECT_EQ(stats_.sent, 1u);
  EXPECT_EQ(stats_.send_errors, 1u);
  EXPECT_EQ(stats_.tx_a.send_errors, 1u);
  EXPECT_EQ(stats_.tx_a.sent, 0u);
  EXPECT_EQ(stats_.tx_b.sent, 1u);
  EXPECT_EQ(stats_.tx_b.send_errors, 0u);
  EXPECT_FALSE(dest_a_.recv(Millis(0)).has_value());
}

// Nobody takes it: result 0, sent unchanged, one error per destination.
TEST_F(SendOutputs, AllFailCountsPerDestination) {
  failing_target(0, dest_a_);
  failing_target(1, dest_b_);
  EXPECT_EQ(send(2, packet_), 0);
  EXPECT_EQ(stats_.sent, 0u);
  EXPECT_EQ(stats_.send_errors, 2u);
  EXPECT_EQ(stats_.tx_a.send_errors, 1u);
  EXPECT_EQ(stats_.tx_b.send_errors, 1u);
  EXPECT_EQ(send(0, packet_), 0) << "no destination";
  EXPECT_EQ(stats_.send_errors, 2u);
}

// The trampoline counts exactly like a direct send, into the stream's own
// counters, and leaves the marker state alone.
TEST_F(SendOutputs, TrampolineSendsWithTheStream) {
  target(0, endpoint("127.0.0.1"), dest_a_);
  OutputStream out;
  out.targets = targets(1);
  EXPECT_EQ(egress_send_trampoline(&out, packet_.data(), packet_.size()), 1);
  EXPECT_EQ(dest_a_.recv(Millis(2000)), packet_);
  EXPECT_EQ(out.stats.sent, 1u);
  EXPECT_EQ(out.stats.tx_a.sent, 1u);
  EXPECT_FALSE(out.sent_since_restart);
  EXPECT_EQ(egress_send_trampoline(nullptr, packet_.data(), packet_.size()), 0);
}

// The output stream's rules: the marker on the first packet after a
// (re)start only, its SSRC in every header, a new SSRC (never 0 or the old
// one) at each new stream; a packet no destination took keeps the marker
// for the next one.
TEST_F(SendOutputs, StreamMarkerAndSsrcRules) {
  failing_target(0, dest_a_);
  OutputStream out;
  out.targets = targets(1);
  output_new_stream(out);
  const uint32_t first_ssrc = out.ssrc;
  EXPECT_NE(first_ssrc, 0u);

  struct Step {
    const char* name;
    bool destination_works;
    bool new_stream_before;
    bool marker;
  };
  const Step steps[] = {
      {"nobody takes the first packet", false, false, true},
      {"so the next still has the marker", true, false, true},
      {"then none", true, false, false},
      {"a new stream marks its first packet", true, true, true},
      {"and only that one", true, false, false},
  };
  uint16_t sequence = 65534;
  uint32_t ssrc = out.ssrc;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // The first working step swaps the failing destination for one that works.
    if (st.destination_works && fds_[0] >= 0 && eps_[0].interface_index != 0) {
      close(fds_[0]);
      fds_[0] = -1;
      target(0, endpoint("127.0.0.1"), dest_a_);
      out.targets = targets(1);
    }
    if (st.new_stream_before) {
      output_new_stream(out);
      EXPECT_NE(out.ssrc, ssrc);
      EXPECT_NE(out.ssrc, 0u);
      ssrc = out.ssrc;
    }
    std::vector<uint8_t> packet(kRtpHeaderBytes + 4, 0);
    output_write_header(out, packet.data(), 97, sequence, 1000u * sequence);
    const auto parsed = RtpPacket::parse(packet);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->marker, st.marker);
    EXPECT_EQ(parsed->ssrc, ssrc);
    EXPECT_EQ(parsed->sequence, sequence);
    EXPECT_EQ(parsed->payload_type, 97);
    EXPECT_EQ(output_send(out, packet.data(), packet.size()), st.destination_works ? 1 : 0);
    EXPECT_EQ(out.sent_since_restart, st.destination_works);
    if (st.destination_works) {
      EXPECT_EQ(dest_a_.recv(Millis(2000)), packet);
    }
    sequence = static_cast<uint16_t>(sequence + 1);
  }
  EXPECT_EQ(out.stats.sent, 4u);
  EXPECT_EQ(out.stats.send_errors, 1u);
}

// Output levels on the 24-bit magnitude scale, only with status lines on and
// only for whole frames.
TEST_F(SendOutputs, MeasuresOutputLevels) {
  target(0, endpoint("127.0.0.1"), dest_a_);
  struct Row {
    const char* name;
    WireFormat format;
    uint32_t channels;
    std::vector<uint8_t> payload;
    bool measured;
    std::vector<uint32_t> peaks;
  } rows[] = {
      // 0x7FFF * 256 = 8388352; 0x8000 is -32768 -> 32768 * 256 = 8388608.
      {"L16 extremes", WireFormat::l16, 2, {0x7F, 0xFF, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF}, true,
       {8388352, 8388608}},
      // -1 and +1 in 24 bits are both magnitude 1; the second frame raises channel 0.
      {"L24 small", WireFormat::l24, 2, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0, 0, 0},
       true, {0x1000, 1}},
      // The label byte (first of each quadlet) is not part of the sample.
      {"AM824 quadlets", WireFormat::am824, 2, {0x40, 0x80, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x02}, true,
       {8388608, 2}},
      {"not a whole frame", WireFormat::l24, 2, {1, 2, 3, 4, 5}, false, {}},
      {"nine channels", WireFormat::l16, 9, std::vector<uint8_t>(18, 1), false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    stats_.status_lines = true;
    stats_.tx_format = r.format;
    stats_.tx_channels = r.channels;
    peak_reset(stats_.output_peaks);
    RtpPacket p;
    p.payload = r.payload;
    ASSERT_EQ(send(1, p.build()), 1);
    EXPECT_EQ(stats_.output_peaks.valid, r.measured);
    if (r.measured) {
      EXPECT_EQ(stats_.output_peaks.count, r.channels);
      for (size_t ch = 0; ch < r.peaks.size(); ++ch) EXPECT_EQ(stats_.output_peaks.values[ch], r.peaks[ch]);
    }
  }
  // Without status lines nothing is measured.
  stats_.status_lines = false;
  stats_.tx_format = WireFormat::l16;
  stats_.tx_channels = 2;
  peak_reset(stats_.output_peaks);
  RtpPacket p;
  p.payload = {0x7F, 0xFF, 0x7F, 0xFF};
  ASSERT_EQ(send(1, p.build()), 1);
  EXPECT_FALSE(stats_.output_peaks.valid);
  EXPECT_EQ(stats_.output_peaks.values[0], 0u);
}

}  // namespace
}  // namespace quillon
