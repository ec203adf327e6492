// Repack receive on real loopback legs: the wait between passes (to the
// deadline, or on readability), the drain of a leg in batches up to the
// burst, the hand-over across legs in the order the system received the
// datagrams, up to the pass's cut, arrival times from receive stamps, and
// the pool accounting.
// Every test ends with every buffer back in the pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "net.h"
#include "net/receive_stamps.h"
#include "repack_rx.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using test::UdpSocket;

// What a pass handed over: the datagram's leg (its index among the legs
// added), its tag byte, its arrival.
struct Got {
  uint32_t leg;
  uint8_t tag;
  uint64_t arrival;
  bool operator==(const Got& o) const { return leg == o.leg && tag == o.tag; }
};

class RepackRxTest : public ::testing::Test {
 protected:
  RtpWindowPool pool{};
  std::unique_ptr<RepackReceiver> rx = std::make_unique<RepackReceiver>();
  std::vector<uint16_t> ports;  // per leg
  UdpSocket peer;

  void make(uint32_t legs, uint32_t pool_entries = 0) {
    ASSERT_EQ(rtp_window_pool_init(&pool, pool_entries != 0 ? pool_entries
                                                            : repack_rx_pool_share(legs)),
              0);
    rx->pool = &pool;
    for (uint32_t k = 0; k < legs; ++k) {
      NetEndpoint ep;
      ep.address = htonl(INADDR_LOOPBACK);
      const int fd = open_rx_socket(ep, 0);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_EQ(enable_receive_stamps(fd), 0);
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
      ports.push_back(ntohs(sa.sin_port));
      // Inputs of two legs each, so input and leg both show in what comes out.
      ASSERT_EQ(repack_rx_add_leg(*rx, fd, ep, k / 2, k % 2), 0);
    }
    ASSERT_TRUE(test::wait_for_arrival_stamps(rx->legs[0].fd, ports[0], peer));
  }

  void TearDown() override {
    repack_rx_close(*rx);
    if (pool.count != 0) {
      EXPECT_EQ(rtp_window_pool_free_count(&pool), pool.count) << "a buffer was not returned";
      rtp_window_pool_free(&pool);
    }
  }

  void send(uint32_t leg, uint8_t tag, size_t bytes = 20) {
    std::vector<uint8_t> d(bytes, tag);
    ASSERT_TRUE(peer.send_to(ports[leg], d));
  }

  // Everything the pass after a wait hands over, each lease released as
  // the window would after judging it.
  std::vector<Got> pass(uint64_t deadline, uint64_t interval = 900'000'000) {
    std::vector<Got> got;
    const int ready = repack_rx_wait(*rx, deadline, interval);
    EXPECT_GE(ready, 0) << strerror(errno);
    EXPECT_EQ(repack_rx_receive(*rx), 0);
    RepackRxDatagram d;
    while (repack_rx_next(*rx, &d)) {
      EXPECT_EQ(d.lease->arrival, d.arrival);
      EXPECT_LE(d.arrival, rx->clock.now);
      EXPECT_EQ(d.on_interface, 1);
      got.push_back({d.input * 2 + d.leg, d.lease->data[0], d.arrival});
      EXPECT_EQ(d.lease->length, 20u);
      lease_release(*d.lease);
    }
    return got;
  }

  // A deadline that has come: the pass drains every leg once its cut has
  // reached it, a queue margin later.
  static uint64_t due() { return monotonic_ns(); }

  // Passes until nothing is carried over (a readability wake-up hands over
  // nothing stamped within the queue margin before it), at most a few.
  std::vector<Got> passes(uint64_t deadline) {
    std::vector<Got> got = pass(deadline);
    for (int k = 0; k < 4 && rx->carried > 0; ++k) {
      const std::vector<Got> more = pass(0);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(rx->carried, 0u);
    return got;
  }

  // Runs `between` after each leg's receive calls of the passes that follow.
  std::function<void(uint32_t)> between;
  void use_seam() {
    rx->after_leg = [](void* user, uint32_t leg) {
      static_cast<RepackRxTest*>(user)->between(leg);
    };
    rx->after_leg_user = this;
  }

  // Adds a leg whose socket gives no receive stamps.
  void add_unstamped_leg() {
    NetEndpoint ep;
    ep.address = htonl(INADDR_LOOPBACK);
    const int fd = open_rx_socket(ep, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ports.push_back(ntohs(sa.sin_port));
    ASSERT_EQ(repack_rx_add_leg(*rx, fd, ep, rx->leg_count / 2, rx->leg_count % 2), 0);
  }

  // Until the datagram just sent to `leg` can be read, without reading it.
  void until_queued(uint32_t leg) {
    pollfd p{rx->legs[leg].fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }
};

// Datagrams of one pass come out in the order they arrived across legs,
// each leg's own order kept, whether the pass woke at its deadline or on
// readability; draining leg by leg would give 0,0,1,2,2.
TEST_F(RepackRxTest, HandsOverAcrossLegsInTheOrderTheyArrived) {
  make(3);
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "deadline" : "readability");
    const std::vector<std::pair<uint32_t, uint8_t>> sent = {{2, 1}, {0, 2}, {1, 3}, {2, 4}, {0, 5}};
    for (auto [leg, tag] : sent) send(leg, tag);
    // Readability: the wait sees a leg ready, since all was sent before.
    const std::vector<Got> got = passes(timed ? due() : 0);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].leg, sent[i].first);
      EXPECT_EQ(got[i].tag, sent[i].second);
      if (i > 0) {
        EXPECT_GE(got[i].arrival, got[i - 1].arrival);
      }
    }
  }
}

// A leg's first receive call fills its spares; a full call is followed by
// another, so one pass takes what is queued up to the burst of 32 and
// leaves the rest for a next pass that follows without waiting.
TEST_F(RepackRxTest, DrainsALegInBatchesUpToTheBurst) {
  make(2);
  struct Case {
    uint32_t queued;
    std::vector<size_t> passes;  // datagrams per pass
  };
  const Case cases[] = {
      {kRepackRxSpares - 1, {kRepackRxSpares - 1}},
      {kRepackRxSpares, {kRepackRxSpares}},
      {20, {20}},
      {kRepackRxBurst, {kRepackRxBurst, 0}},
      {45, {kRepackRxBurst, 45 - kRepackRxBurst}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    for (uint32_t i = 0; i < c.queued; ++i) send(1, uint8_t(i));
    uint32_t next_tag = 0;
    for (size_t p = 0; p < c.passes.size(); ++p) {
      SCOPED_TRACE(p);
      // The pass after a burst does not wait for its deadline.
      const uint64_t deadline = p == 0 ? due() : monotonic_ns() + 900'000'000;
      const std::vector<Got> got = pass(deadline);
      if (p > 0) {
        EXPECT_LT(monotonic_ns(), deadline) << "waited after a burst";
      }
      ASSERT_EQ(got.size(), c.passes[p]);
      for (const Got& g : got) EXPECT_EQ(g.tag, next_tag++);
      // Between passes a leg holds its spares and nothing else.
      EXPECT_GE(rtp_window_pool_free_count(&pool), pool.count - 2 * kRepackRxSpares);
    }
    EXPECT_EQ(pass(due()).size(), 0u);
  }
}

// A leg stopped at its burst may hold more in its socket: what another leg
// took that arrived after the newest datagram the full leg took waits until
// the full leg's earlier datagrams have gone, in the pass that follows at
// once; until then the pass's reach (how far a release may go) is that
// newest datagram's arrival, not the pass's time.
TEST_F(RepackRxTest, ALegAtItsBurstHoldsBackLaterDatagramsOfOtherLegs) {
  make(2);
  const uint32_t queued = kRepackRxBurst + 8;
  for (uint32_t i = 0; i < queued; ++i) send(0, uint8_t(i));
  send(1, 200);
  std::vector<Got> want;
  for (uint32_t i = 0; i < kRepackRxBurst; ++i) want.push_back({0, uint8_t(i), 0});
  const std::vector<Got> first = pass(due());
  EXPECT_EQ(first, want) << "leg 1's datagram went before leg 0's older ones";
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(rx->reach_ns, first.back().arrival);
  EXPECT_LT(rx->reach_ns, rx->pass_ns);
  want.clear();
  for (uint32_t i = kRepackRxBurst; i < queued; ++i) want.push_back({0, uint8_t(i), 0});
  want.push_back({1, 200, 0});
  const uint64_t far = monotonic_ns() + 900'000'000;
  EXPECT_EQ(pass(far), want);
  EXPECT_LT(monotonic_ns(), far) << "waited after a burst";
  EXPECT_EQ(rx->reach_ns, rx->pass_ns);
  EXPECT_EQ(rx->carried, 0u);
}

// A datagram that reaches leg A just after leg A was drained, and its copy
// that reaches leg B before leg B is drained, both arrived after the pass
// read its clock: neither is handed over in that pass (handing over B's copy
// alone would put it first), and the next pass hands over A's, then B's.
// That next pass follows a short timed wait, not a wait for readability:
// the sockets may be empty while the rings still hold datagrams.
TEST_F(RepackRxTest, DatagramsAfterTheCutWaitForTheNextPassInTheirOrder) {
  make(2);
  use_seam();
  bool sent = false;
  between = [&](uint32_t leg) {
    if (leg != 0 || sent) return;
    sent = true;
    send(0, 1);
    until_queued(0);
    send(1, 2);
    until_queued(1);
  };
  EXPECT_EQ(pass(due()), std::vector<Got>{}) << "handed over what arrived after the cut";
  EXPECT_EQ(rx->carried, 1u);
  between = [](uint32_t) {};
  const uint64_t before = monotonic_ns();
  EXPECT_EQ(pass(0), (std::vector<Got>{{0, 1, 0}, {1, 2, 0}}));
  EXPECT_LT(monotonic_ns() - before, 500'000'000u) << "waited on empty sockets";
  EXPECT_EQ(rx->carried, 0u);
}

// Unanchored the wait ends when a leg becomes readable, well before its
// interval, and the pass drains every leg. A deadline wait ignores
// readability, lasts until the deadline (or one interval, when that is
// sooner) and then drains every leg.
TEST_F(RepackRxTest, ReadabilityWaitEndsOnAnyLegAndDeadlineWaitOnTime) {
  make(2);
  send(1, 7);
  send(0, 8);
  const uint64_t start = monotonic_ns();
  EXPECT_GE(repack_rx_wait(*rx, 0, 900'000'000), 1) << "a readable leg must end the wait";
  EXPECT_LT(monotonic_ns() - start, 500'000'000u);
  std::vector<Got> got;
  ASSERT_EQ(repack_rx_receive(*rx), 0);
  RepackRxDatagram d;
  while (repack_rx_next(*rx, &d)) {
    got.push_back({d.input * 2 + d.leg, d.lease->data[0], d.arrival});
    lease_release(*d.lease);
  }
  // What was stamped within the margin before the reading follows.
  if (rx->carried > 0) {
    const std::vector<Got> more = passes(0);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, (std::vector<Got>{{1, 7, 0}, {0, 8, 0}}));

  send(1, 9);
  const uint64_t deadline = monotonic_ns() + 30'000'000;
  EXPECT_EQ(pass(deadline), (std::vector<Got>{{1, 9, 0}}));
  EXPECT_GE(monotonic_ns(), deadline) << "a deadline wait woke before its deadline";

  const uint64_t far = monotonic_ns() + 800'000'000;
  const uint64_t before = monotonic_ns();
  EXPECT_EQ(pass(far, 2'000'000).size(), 0u);
  EXPECT_GE(monotonic_ns(), before + 2'000'000);
  EXPECT_LT(monotonic_ns(), far) << "waited past one interval for a far deadline";
}

// A leg whose socket gives no stamps: its datagrams take their place in
// the order at the pass's clock reading, so they go in the pass that took
// them, after the stamped datagrams of that pass, whichever came first; and
// their arrival is unknown (0), not the reading, which says only when they
// were read.
TEST_F(RepackRxTest, UnstampedDatagramsGoAtTheClockReading) {
  make(1);
  add_unstamped_leg();
  send(1, 1);
  until_queued(1);
  send(0, 2);
  const std::vector<Got> got = passes(due());
  ASSERT_EQ(got, (std::vector<Got>{{0, 2, 0}, {1, 1, 0}}));
  EXPECT_NE(got[0].arrival, 0u);
  EXPECT_EQ(got[1].arrival, 0u);
}

// An unstamped datagram that a leg at its burst holds back waits at the
// clock reading: the next pass may take it a queue margin later, not at a
// time computed from a stamp of 0.
TEST_F(RepackRxTest, UnstampedDatagramHeldBackByABurstWaitsAtTheReading) {
  make(1, repack_rx_pool_share(2));
  add_unstamped_leg();
  const uint32_t queued = kRepackRxBurst + 4;
  for (uint32_t i = 0; i < queued; ++i) send(0, uint8_t(i));
  send(1, 200);
  until_queued(1);
  EXPECT_EQ(pass(due()).size(), kRepackRxBurst);
  ASSERT_EQ(rx->carried, 1u);
  EXPECT_EQ(rx->carried_from, rx->clock.now + kRepackRxQueueMarginNs);
  EXPECT_EQ(rx->carried_until, rx->clock.now + kRepackRxQueueMarginNs);
  const std::vector<Got> rest = pass(0);
  ASSERT_EQ(rest.size(), queued - kRepackRxBurst + 1);
  EXPECT_EQ(rest.back(), (Got{1, 200, 0}));
  EXPECT_EQ(rx->carried, 0u);
}

// The arrival handed over is when the datagram came in, not when the pass
// read it: a datagram read 50 ms later keeps its time.
TEST_F(RepackRxTest, ArrivalIsTheReceiveStamp) {
  make(1);
  const uint64_t before = monotonic_ns();
  send(0, 1);
  const uint64_t after = monotonic_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<Got> got = pass(due());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].arrival + 1'000, before);  // the clocks are read a moment apart
  EXPECT_LE(got[0].arrival, after + (rx->clock.now - after) / 2) << "timed by the read";
}

// A pool that cannot give a leg its spares ends the run; so does an error
// reported on a leg the readability wait found.
TEST_F(RepackRxTest, EmptyPoolOrSocketErrorEndsTheRun) {
  make(1, kRepackRxSpares - 1);
  send(0, 1);
  ASSERT_EQ(repack_rx_wait(*rx, due(), 1'000'000), 0);
  EXPECT_EQ(repack_rx_receive(*rx), 1);

  // A connected socket learns of the port it sent to being closed.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(test::free_udp_port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  RepackReceiver errored;
  errored.pool = &pool;
  ASSERT_EQ(repack_rx_add_leg(errored, fd, NetEndpoint{}, 0, 0), 0);
  int ready = 0;
  for (int i = 0; i < 20 && ready == 0; ++i) ready = repack_rx_wait(errored, 0, 100'000'000);
  ASSERT_EQ(ready, 1);
  EXPECT_NE(errored.polls[0].revents & POLLERR, 0);
  EXPECT_EQ(repack_rx_receive(errored), 1);
  repack_rx_close(errored);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closing the receiver closes its sockets";
}

}  // namespace
}  // namespace quillon
