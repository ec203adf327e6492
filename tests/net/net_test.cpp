// Sockets and RTP I/O: header parsing and writing, the clash rule, and real
// sends and receives on loopback (including the per-packet interface path).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "net.h"
#include "net/endpoints.h"
#include "net/receive_stamps.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using test::Millis;
using test::RtpPacket;
using test::UdpSocket;

using test::addr;
using test::endpoint;

// ---------------------------------------------------------------------------
// RTP header

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> datagram;
  bool valid;
  size_t payload_offset;  // expected when valid
  size_t payload_length;
};

std::vector<uint8_t> bytes(size_t n, uint8_t first = 0x80) {
  std::vector<uint8_t> d(n, 0xAB);
  if (n > 0) d[0] = first;
  return d;
}

// A datagram with CC = cc, an extension of `ext_words` words (when ext),
// `payload` payload bytes and padding count `pad` written in the last byte.
std::vector<uint8_t> shaped(uint8_t cc, bool ext, uint16_t ext_words, size_t payload,
                            uint8_t pad_flag_count = 0, bool pad = false) {
  std::vector<uint8_t> d(12 + 4u * cc, 0x11);
  d[0] = static_cast<uint8_t>(0x80 | (pad ? 0x20 : 0) | (ext ? 0x10 : 0) | cc);
  if (ext) {
    d.insert(d.end(), {0xBE, 0xDE, static_cast<uint8_t>(ext_words >> 8),
                       static_cast<uint8_t>(ext_words)});
    d.insert(d.end(), 4u * ext_words, 0x22);
  }
  d.insert(d.end(), payload, 0x33);
  if (pad && !d.empty()) d.back() = pad_flag_count;
  return d;
}

TEST(RtpHeader, TableOfValidAndInvalidDatagrams) {
  const HeaderCase cases[] = {
      {"11 bytes", bytes(11), false, 0, 0},
      {"12 bytes, no payload", bytes(12), false, 0, 0},
      {"13 bytes, one payload byte", bytes(13), true, 12, 1},
      {"version 1", bytes(20, 0x40), false, 0, 0},
      {"version 3", bytes(20, 0xC0), false, 0, 0},
      {"version 0", bytes(20, 0x00), false, 0, 0},
      // CC = 15 needs 12 + 60 = 72 header bytes.
      {"CC 15 on 70 bytes", bytes(70, 0x8F), false, 0, 0},
      {"CC 15 on 72 bytes, no payload", shaped(15, false, 0, 0), false, 0, 0},
      {"CC 15 on 73 bytes", shaped(15, false, 0, 1), true, 72, 1},
      // X: 12 + 4 (extension header) + 4 * 2 words = 24 bytes of header.
      {"extension reaching the end", shaped(0, true, 2, 0), false, 0, 0},
      {"extension plus one byte", shaped(0, true, 2, 1), true, 24, 1},
      {"extension header cut short", std::vector<uint8_t>{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0},
       false, 0, 0},
      {"extension length beyond the end",
       [] { auto d = shaped(0, true, 2, 7); d[15] = 4; return d; }(), false, 0, 0},
      {"CC 2 and extension", shaped(2, true, 1, 5), true, 12 + 8 + 4 + 4, 5},
      // P: 12 header + 10 bytes, the last one the padding count.
      {"padding count 0", shaped(0, false, 0, 10, 0, true), false, 0, 0},
      {"padding of all 10 bytes after the header", shaped(0, false, 0, 10, 10, true), false, 0, 0},
      {"padding count above what follows the header", shaped(0, false, 0, 10, 11, true), false, 0, 0},
      {"padding of 9 leaves one payload byte", shaped(0, false, 0, 10, 9, true), true, 12, 1},
      {"padding after extension", shaped(0, true, 1, 6, 4, true), true, 20, 2},
      {"65535 bytes", bytes(65535), true, 12, 65535 - 12},
      {"65536 bytes", bytes(65536), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeaderInfo info;
    const int rc = parse_rtp_header(c.datagram.data(), c.datagram.size(), &info);
    ASSERT_EQ(rc, c.valid ? 0 : -1);
    if (c.valid) {
      EXPECT_EQ(info.payload, c.datagram.data() + c.payload_offset);
      EXPECT_EQ(info.payload_length, c.payload_length);
    }
  }
}

// Fields come from the fixed header, big-endian; absent inputs are refused.
TEST(RtpHeader, DecodesFixedFieldsAndRefusesNull) {
  RtpPacket p;
  p.marker = true;
  p.payload_type = 97;
  p.sequence = 0xFFFE;
  p.timestamp = 0x89ABCDEF;
  p.ssrc = 0x01020304;
  p.csrcs = {7, 8, 9};
  p.payload = {1, 2, 3, 4};
  const auto d = p.build();
  RtpHeaderInfo info;
  ASSERT_EQ(parse_rtp_header(d.data(), d.size(), &info), 0);
  EXPECT_EQ(info.payload_type, 97);
  EXPECT_EQ(info.marker, 1);
  EXPECT_EQ(info.csrc_count, 3);
  EXPECT_EQ(info.sequence, 0xFFFE);
  EXPECT_EQ(info.timestamp, 0x89ABCDEFu);
  EXPECT_EQ(info.ssrc, 0x01020304u);
  EXPECT_EQ(info.payload_length, 4u);
  EXPECT_EQ(info.payload[0], 1);

  EXPECT_EQ(parse_rtp_header(nullptr, 20, &info), -1);
  EXPECT_EQ(parse_rtp_header(d.data(), d.size(), nullptr), -1);
}

// The engine's header: 0x80, marker|PT, then sequence, timestamp, SSRC big-endian.
TEST(RtpHeader, WritesTheFixedTwelveBytes) {
  uint8_t out[12];
  write_rtp_header(out, true, 97, 0x1234, 0xA1B2C3D4, 0x0BADF00D);
  const uint8_t expected[12] = {0x80, 0x80 | 97, 0x12, 0x34, 0xA1, 0xB2,
                                0xC3, 0xD4, 0x0B, 0xAD, 0xF0, 0x0D};
  EXPECT_EQ(0, memcmp(out, expected, 12));
  write_rtp_header(out, false, 96 | 0x80, 1, 2, 3);
  EXPECT_EQ(out[1], 96) << "marker only from the flag, PT masked to 7 bits";
}

// ---------------------------------------------------------------------------
// Clash rule

TEST(EndpointsClash, Table) {
  struct Row {
    const char* name;
    NetEndpoint a, b;
    int clash;
  } rows[] = {
      {"same group on interfaces 4 and 5", endpoint("239.1.1.1", 4, "10.0.0.1"),
       endpoint("239.1.1.1", 5, "10.0.1.1"), 0},
      {"same group on interface 4 and without", endpoint("239.1.1.1", 4, "10.0.0.1"),
       endpoint("239.1.1.1"), 1},
      {"same group on the same interface", endpoint("239.1.1.1", 4, "10.0.0.1"),
       endpoint("239.1.1.1", 4, "10.0.0.1"), 1},
      {"different groups", endpoint("239.1.1.1"), endpoint("239.1.1.2"), 0},
      {"unicast and any address", endpoint("10.0.0.1"), endpoint("0.0.0.0"), 1},
      {"any address and a group", endpoint("0.0.0.0"), endpoint("239.1.1.1", 4, "10.0.0.1"), 1},
      {"equal unicast", endpoint("10.0.0.1"), endpoint("10.0.0.1"), 1},
      {"different unicast", endpoint("10.0.0.1"), endpoint("10.0.0.2"), 0},
      // Interfaces only separate multicast groups: one unicast address is one socket.
      {"equal unicast on different interfaces", endpoint("10.0.0.1", 4), endpoint("10.0.0.1", 5), 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(endpoints_clash(r.a, r.b), r.clash);
    EXPECT_EQ(endpoints_clash(r.b, r.a), r.clash) << "symmetric";
  }
}

// ---------------------------------------------------------------------------
// Sockets on loopback

uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    lo_index_ = if_nametoindex("lo");
    ASSERT_NE(lo_index_, 0u) << "needs the loopback interface";
  }
  // A receive leg on 127.0.0.1 with an ephemeral port.
  int open_leg(const NetEndpoint& ep) {
    const int fd = open_rx_socket(ep, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }
  // Waits for the leg to become readable, then receives one datagram.
  ssize_t receive(int fd, const NetEndpoint& leg, int& on_interface) {
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 20 && p.revents == 0; ++i) wait_for_input(&p, 1, 100'000'000);
    EXPECT_NE(p.revents & POLLIN, 0) << "nothing arrived";
    return receive_datagram(fd, leg, buf_.data(), on_interface);
  }
  NetEndpoint lo_leg() const { return endpoint("127.0.0.1", lo_index_); }

  unsigned lo_index_ = 0;
  UdpSocket peer_;
  std::array<uint8_t, kRxBufferBytes> buf_{};
};

// The factory's descriptor is non-blocking and close-on-exec.
TEST_F(Loopback, UdpSocketIsNonBlockingAndCloseOnExec) {
  Fd s(open_udp_socket());
  ASSERT_GE(s.fd, 0);
  EXPECT_EQ(fcntl(s.fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(fcntl(s.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Linux would hand every receive socket the groups other sockets joined on
// its port; legs opt out. Only a leg with an interface asks for packet-info.
TEST_F(Loopback, RxSocketOptions) {
  for (const bool with_interface : {false, true}) {
    SCOPED_TRACE(with_interface ? "leg on lo" : "leg without interface");
    Fd rx(open_leg(with_interface ? lo_leg() : endpoint("127.0.0.1")));
    ASSERT_GE(rx.fd, 0);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(rx.fd, IPPROTO_IP, IP_MULTICAST_ALL, &value, &len), 0);
    EXPECT_EQ(value, 0);
    len = sizeof value;
    ASSERT_EQ(getsockopt(rx.fd, IPPROTO_IP, IP_PKTINFO, &value, &len), 0);
    EXPECT_EQ(value, with_interface ? 1 : 0);
  }
}

// "lo" and 127.0.0.1 both resolve to the loopback interface; unknown names
// and addresses do not, and leave the endpoint without an interface.
TEST_F(Loopback, ResolvesLoopbackByNameAndAddress) {
  for (const char* text : {"lo", "127.0.0.1"}) {
    SCOPED_TRACE(text);
    NetEndpoint ep;
    ASSERT_EQ(resolve_interface(ep, text), 1);
    EXPECT_TRUE(ep.has_interface);
    EXPECT_EQ(ep.interface_index, lo_index_);
    EXPECT_EQ(ep.interface_address, addr("127.0.0.1"));
  }
  for (const char* text : {"no-such-nic0", "192.0.2.254", "", "LO"}) {
    SCOPED_TRACE(text);
    NetEndpoint ep;
    EXPECT_EQ(resolve_interface(ep, text), 0);
    EXPECT_FALSE(ep.has_interface);
  }
}

// Without an interface: a 1472-byte datagram comes whole, a longer one is cut
// to the 1473-byte capacity (which the caller refuses).
TEST_F(Loopback, ReceivesWholeAndOversizedDatagrams) {
  const NetEndpoint leg = endpoint("127.0.0.1");
  Fd rx(open_leg(leg));
  ASSERT_GE(rx.fd, 0);
  const uint16_t port = local_port(rx.fd);
  int on = -1;

  std::vector<uint8_t> max(kMaxDatagramBytes, 0x5A);
  ASSERT_TRUE(peer_.send_to(port, max));
  EXPECT_EQ(receive(rx.fd, leg, on), 1472);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(buf_[1471], 0x5A);

  ASSERT_TRUE(peer_.send_to(port, std::vector<uint8_t>(1500, 1)));
  EXPECT_EQ(receive(rx.fd, leg, on), 1473);
  EXPECT_EQ(on, 1);

  // Nothing queued: the non-blocking receive reports EAGAIN.
  errno = 0;
  EXPECT_EQ(receive_datagram(rx.fd, leg, buf_.data(), on), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// A leg on "lo" goes through the packet-info path: loopback traffic is on the
// interface; an oversized datagram is flagged off-interface.
TEST_F(Loopback, LegWithInterfaceSeesItsPacketInfo) {
  const NetEndpoint leg = lo_leg();
  Fd rx(open_leg(leg));
  ASSERT_GE(rx.fd, 0);
  const uint16_t port = local_port(rx.fd);
  int on = -1;

  RtpPacket p;
  p.payload.assign(100, 7);
  const auto d = p.build();
  ASSERT_TRUE(peer_.send_to(port, d));
  ASSERT_EQ(receive(rx.fd, leg, on), static_cast<ssize_t>(d.size()));
  EXPECT_EQ(on, 1);
  EXPECT_EQ(0, memcmp(buf_.data(), d.data(), d.size()));

  ASSERT_TRUE(peer_.send_to(port, std::vector<uint8_t>(2000, 1)));
  EXPECT_EQ(receive(rx.fd, leg, on), 1473);
  EXPECT_EQ(on, 0) << "truncated: the interface cannot be trusted";
}

// A leg that expects another interface index flags loopback traffic as
// off-interface; a socket without packet-info gives no proof either.
TEST_F(Loopback, DatagramFromAnotherInterfaceIsOffInterface) {
  NetEndpoint elsewhere = lo_leg();
  elsewhere.interface_index = lo_index_ + 1000;
  Fd rx(open_leg(elsewhere));
  ASSERT_GE(rx.fd, 0);
  int on = -1;
  ASSERT_TRUE(peer_.send_to(local_port(rx.fd), std::vector<uint8_t>(40, 1)));
  EXPECT_EQ(receive(rx.fd, elsewhere, on), 40);
  EXPECT_EQ(on, 0);

  // Opened without an interface, read as a leg with one: no packet-info message.
  Fd plain(open_leg(endpoint("127.0.0.1")));
  ASSERT_GE(plain.fd, 0);
  ASSERT_TRUE(peer_.send_to(local_port(plain.fd), std::vector<uint8_t>(40, 1)));
  EXPECT_EQ(receive(plain.fd, lo_leg(), on), 40);
  EXPECT_EQ(on, 0);
}

// One call takes what is queued, up to the count asked for, in arrival
// order, each datagram into its own buffer with its own length and
// on-interface flag by the rules of the single receive, and with its
// receive stamp when the socket asked for stamps (the packet-info and the
// stamp fit side by side); an empty socket answers EAGAIN.
TEST_F(Loopback, BatchedReceiveKeepsOrderLengthsAndFlags) {
  NetEndpoint elsewhere = lo_leg();
  elsewhere.interface_index = lo_index_ + 1000;
  const std::vector<size_t> sizes = {40, kMaxDatagramBytes, 2000, 12, 100};
  struct Case {
    const char* name;
    NetEndpoint leg;
    bool stamped;
    std::vector<int> on_interface;  // per datagram
  };
  const Case cases[] = {
      {"no interface", endpoint("127.0.0.1"), false, {1, 1, 1, 1, 1}},
      {"on lo", lo_leg(), false, {1, 1, 0, 1, 1}},  // the cut one cannot prove its interface
      {"expects another interface", elsewhere, false, {0, 0, 0, 0, 0}},
      {"no interface, stamped", endpoint("127.0.0.1"), true, {1, 1, 1, 1, 1}},
      {"on lo, stamped", lo_leg(), true, {1, 1, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd rx(open_leg(c.leg));
    ASSERT_GE(rx.fd, 0);
    if (c.stamped) {
      ASSERT_EQ(enable_receive_stamps(rx.fd), 0) << strerror(errno);
      // Until the system has stamping on, datagrams arrive without stamps.
      ASSERT_TRUE(test::wait_for_arrival_stamps(rx.fd, local_port(rx.fd), peer_));
    }
    for (size_t i = 0; i < sizes.size(); ++i)
      ASSERT_TRUE(peer_.send_to(local_port(rx.fd), std::vector<uint8_t>(sizes[i], uint8_t(i + 1))));

    std::vector<std::array<uint8_t, kRxBufferBytes>> buffers(3 + kRxBatchMax);
    std::vector<RxDatagram> batch(3 + kRxBatchMax);
    for (size_t i = 0; i < batch.size(); ++i) batch[i] = RxDatagram{buffers[i].data(), 0, -1};
    // Three asked for: the first three come, the rest stay queued.
    ASSERT_EQ(receive_datagrams(rx.fd, c.leg, batch.data(), 3), 3);
    // More than the batch limit asked for: the rest, no more than the limit.
    ASSERT_EQ(receive_datagrams(rx.fd, c.leg, batch.data() + 3, kRxBatchMax + 1), 2);
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch[i].length, std::min(sizes[i], kRxBufferBytes));
      EXPECT_EQ(batch[i].on_interface, c.on_interface[i]);
      EXPECT_EQ(batch[i].stamp_ns != 0, c.stamped);
      EXPECT_EQ(buffers[i][0], uint8_t(i + 1));
      EXPECT_EQ(buffers[i][batch[i].length - 1], uint8_t(i + 1));
    }
    errno = 0;
    EXPECT_EQ(receive_datagrams(rx.fd, c.leg, batch.data(), kRxBatchMax), -1);
    EXPECT_EQ(errno, EAGAIN);
    errno = 0;
    EXPECT_EQ(receive_datagrams(rx.fd, c.leg, batch.data(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

// A receive stamp is when the datagram came in, not when it was read: on
// the monotonic clock it lies between the send and the reading of the
// clock, and two datagrams sent 2 ms apart and read together keep their
// distance and their order.
TEST_F(Loopback, ReceiveStampsKeepWhenEachDatagramArrived) {
  const NetEndpoint leg = endpoint("127.0.0.1");
  Fd rx(open_leg(leg));
  ASSERT_GE(rx.fd, 0);
  ASSERT_EQ(enable_receive_stamps(rx.fd), 0) << strerror(errno);
  ASSERT_TRUE(test::wait_for_arrival_stamps(rx.fd, local_port(rx.fd), peer_));
  uint64_t sent[2][2];  // per datagram: monotonic before and after its send
  for (int i = 0; i < 2; ++i) {
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sent[i][0] = monotonic_ns();
    ASSERT_TRUE(peer_.send_to(local_port(rx.fd), std::vector<uint8_t>(40, uint8_t(i))));
    sent[i][1] = monotonic_ns();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read well after the arrival

  std::array<std::array<uint8_t, kRxBufferBytes>, 2> buffers{};
  RxDatagram batch[2] = {{buffers[0].data(), 0, -1, 0}, {buffers[1].data(), 0, -1, 0}};
  ASSERT_EQ(receive_datagrams(rx.fd, leg, batch, 2), 2);
  const ReceiveClock clock = read_receive_clock();
  uint64_t arrival[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(batch[i].stamp_ns, 0u);
    arrival[i] = stamp_to_monotonic(clock, batch[i].stamp_ns);
    // The two clocks are read a moment apart; a microsecond covers that.
    EXPECT_GE(arrival[i] + 1'000, sent[i][0]);
    EXPECT_LE(arrival[i], sent[i][1] + (clock.now - sent[i][1]) / 2)
        << "stamped when read, not when it arrived";
  }
  EXPECT_GE(arrival[1] - arrival[0], 2'000'000u);
}

// Turning a stamp into a monotonic arrival: one offset per reading; no
// stamp, or one that the offset cannot place at or before the reading (a
// step of the real-time clock), gives the reading's own time.
TEST(ReceiveClock, StampsBecomeMonotonicArrivals) {
  constexpr uint64_t kNow = 5'000'000'000;
  constexpr int64_t kOffset = 1'700'000'000'000'000'000;  // real-time minus monotonic
  struct Case {
    const char* name;
    uint64_t stamp;
    int64_t offset;
    uint64_t arrival;
  };
  const Case cases[] = {
      {"stamp 3 ms before the reading", kOffset + kNow - 3'000'000, kOffset, kNow - 3'000'000},
      {"stamp at the reading", kOffset + kNow, kOffset, kNow},
      {"no stamp", 0, kOffset, kNow},
      {"stamp after the reading", kOffset + kNow + 1, kOffset, kNow},
      {"stamp before the monotonic epoch", kOffset / 2, kOffset, kNow},
      {"real-time clock not read", kOffset + kNow - 3'000'000, 0, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiveClock clock{kNow, c.offset};
    EXPECT_EQ(stamp_to_monotonic(clock, c.stamp), c.arrival);
  }
  const ReceiveClock live = read_receive_clock();
  EXPECT_NE(live.now, 0u);
  EXPECT_NE(live.real_minus_mono, 0);
}

// The sleep to a deadline never ends before it, returns for one that has
// passed, and a signal ends it with EINTR, as it ends the wait for input.
TEST(SleepUntil, EndsAtItsDeadlineOrOnASignal) {
  for (const uint64_t ahead : {0ull, 300'000ull, 2'000'000ull}) {
    SCOPED_TRACE(ahead);
    const uint64_t deadline = monotonic_ns() + ahead;
    EXPECT_EQ(sleep_until(deadline), 0);
    EXPECT_GE(monotonic_ns(), deadline);
  }
  EXPECT_EQ(sleep_until(monotonic_ns() - 1'000'000), 0) << "a passed deadline";

  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t sleeper = pthread_self();
  std::thread poke([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(sleeper, SIGUSR1);
  });
  const uint64_t deadline = monotonic_ns() + 900'000'000;
  errno = 0;
  const int rc = sleep_until(deadline);
  const int saved = errno;
  const uint64_t woke = monotonic_ns();
  poke.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(saved, EINTR);
  EXPECT_LT(woke, deadline);
}

// The request is granted up to the system's maximum (Linux books twice the
// granted size for its own overhead).
TEST_F(Loopback, ReceiveBufferUpToTheSystemMaximum) {
  long system_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> system_max;
  ASSERT_GT(system_max, 0);
  for (const long asked : {64L << 10, 64L << 20}) {
    SCOPED_TRACE(asked);
    Fd rx(open_leg(endpoint("127.0.0.1")));
    ASSERT_GE(rx.fd, 0);
    ASSERT_EQ(set_receive_buffer(rx.fd, int(asked)), 0);
    int granted = 0;
    socklen_t len = sizeof granted;
    ASSERT_EQ(getsockopt(rx.fd, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
    EXPECT_EQ(granted, 2 * std::min(asked, system_max));
  }
}

// The slack is the calling thread's own: another thread keeps the default.
TEST(TimerSlack, TightensOnlyTheCallingThread) {
  const long before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  long inside = -1;
  std::thread([&] {
    EXPECT_EQ(set_fine_timer_slack(), 0);
    inside = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  }).join();
  EXPECT_EQ(inside, 1000);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
}

// A unicast port is not shared: the second bind fails with its own errno.
TEST_F(Loopback, RxSocketFailureKeepsErrno) {
  const NetEndpoint leg = endpoint("127.0.0.1");
  Fd first(open_leg(leg));
  ASSERT_GE(first.fd, 0);
  errno = 0;
  EXPECT_EQ(open_rx_socket(leg, local_port(first.fd)), -1);
  EXPECT_EQ(errno, EADDRINUSE);
}

// A send socket with an interface is bound to the interface's address.
TEST_F(Loopback, TxSocketWithInterfaceFixesTheSource) {
  Fd tx(open_tx_socket(lo_leg()));
  ASSERT_GE(tx.fd, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(tx.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(sa.sin_addr.s_addr, addr("127.0.0.1"));
  EXPECT_NE(sa.sin_port, 0);
}

// The wait reports which entry is readable, skips -1 entries, and times out.
TEST_F(Loopback, WaitReportsReadableEntries) {
  UdpSocket a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  pollfd entries[3] = {{a.fd(), POLLIN, 0}, {-1, POLLIN, 0}, {b.fd(), POLLIN, 0}};
  EXPECT_EQ(wait_for_input(entries, 3, 1'000'000), 0);

  ASSERT_TRUE(peer_.send_to(b.port(), {1, 2, 3}));
  int ready = 0;
  for (int i = 0; i < 20 && ready == 0; ++i) ready = wait_for_input(entries, 3, 100'000'000);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(entries[0].revents, 0);
  EXPECT_EQ(entries[1].revents, 0);
  EXPECT_EQ(entries[2].revents & POLLIN, POLLIN);

  // No descriptor at all is a plain sleep.
  pollfd none{-1, POLLIN, 0};
  EXPECT_EQ(wait_for_input(&none, 1, 1'000'000), 0);
}

// Descriptors at 1024 and above are waited on like any other (no fd_set
// ceiling), and a 1 ns time-out with nothing ready returns at once.
TEST_F(Loopback, WaitHandlesHighDescriptors) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur <= 1100) GTEST_SKIP() << "descriptor limit too low";
  UdpSocket s;
  ASSERT_TRUE(s.ok());
  Fd high(fcntl(s.fd(), F_DUPFD_CLOEXEC, 1100));
  ASSERT_GE(high.fd, 1100);
  pollfd e{high.fd, POLLIN, 0};
  EXPECT_EQ(wait_for_input(&e, 1, 1), 0);
  ASSERT_TRUE(peer_.send_to(s.port(), {9}));
  int ready = 0;
  for (int i = 0; i < 20 && ready == 0; ++i) ready = wait_for_input(&e, 1, 100'000'000);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(e.revents & POLLIN, POLLIN);
}

// The time-out is kept to the nanosecond, never cut short: a wait with
// nothing ready lasts at least what was asked (sub-millisecond included),
// out-of-range time-outs are clamped, and stale revents are cleared.
TEST_F(Loopback, WaitLastsAtLeastItsTimeOut) {
  UdpSocket s;
  ASSERT_TRUE(s.ok());
  for (const long ns : {150'000L, 400'000L, 2'500'000L}) {
    SCOPED_TRACE(ns);
    pollfd e{s.fd(), POLLIN, POLLIN};
    const uint64_t before = monotonic_ns();
    EXPECT_EQ(wait_for_input(&e, 1, ns), 0);
    EXPECT_GE(monotonic_ns() - before, static_cast<uint64_t>(ns));
    EXPECT_EQ(e.revents, 0);
  }
  pollfd e{s.fd(), POLLIN, 0};
  EXPECT_EQ(wait_for_input(&e, 1, -5), 0) << "a negative time-out is no wait";
}

// A signal whose handler runs during the wait ends it with EINTR, which is how
// a stop request reaches a waiting media loop.
TEST_F(Loopback, WaitEndsWithEintrOnASignal) {
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  UdpSocket s;
  ASSERT_TRUE(s.ok());
  const pthread_t waiter = pthread_self();
  std::thread poke([waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(waiter, SIGUSR1);
  });
  pollfd e{s.fd(), POLLIN, 0};
  const uint64_t before = monotonic_ns();
  errno = 0;
  const int rc = wait_for_input(&e, 1, 900'000'000);
  const int saved = errno;
  const uint64_t waited = monotonic_ns() - before;
  poke.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(saved, EINTR);
  EXPECT_LT(waited, 900'000'000u);
}

TEST(MonotonicClock, AdvancesAndIsNeverZero) {
  const uint64_t a = monotonic_ns();
  const uint64_t b = monotonic_ns();
  EXPECT_NE(a, 0u);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace quillon
