// Receive stamps in tests: the system turns arrival stamping on a moment
// after the first socket asks for stamps (a deferred switch, shared by the
// whole machine); until then a datagram arrives without a stamp. A test
// that needs arrival stamps waits for the switch first; one that needs
// datagrams without them holds the switch off (ArrivalStampingHeldOff).
#pragma once

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "support/test_support.h"

namespace quillon::test {

// Sends probes from `peer` to `port`, where `fd` (with stamps enabled)
// receives, until one comes back stamped well before it was read; up to
// about 2 s. False when stamping never reached the arrival.
inline bool wait_for_arrival_stamps(int fd, uint16_t port, UdpSocket& peer) {
  const NetEndpoint any;
  std::array<uint8_t, kRxBufferBytes> buffer{};
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!peer.send_to(port, std::vector<uint8_t>(12, 0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RxDatagram d{buffer.data(), 0, 1, 0};
    if (receive_datagrams(fd, any, &d, 1) != 1) continue;
    const ReceiveClock clock = read_receive_clock();
    if (d.stamp_ns != 0 && clock.now - stamp_to_monotonic(clock, d.stamp_ns) >= 5'000'000) return true;
  }
  return false;
}

// The next datagram on `fd` within `timeout`: its receive stamp (0 for
// none) in `stamp`. False when none came.
inline bool receive_one(int fd, uint64_t& stamp, std::chrono::milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, int(timeout.count())) != 1) return false;
  std::array<uint8_t, kRxBufferBytes> buffer{};
  RxDatagram d{buffer.data(), 0, 1, 0};
  if (receive_datagrams(fd, NetEndpoint{}, &d, 1) != 1) return false;
  stamp = d.stamp_ns;
  return true;
}

// For its lifetime, keeps the system from turning arrival stamping on,
// where it can: so datagrams arrive without stamps, as they do on a machine
// where the first socket has just asked for them. The work item that turns
// stamping on runs at normal priority on the processor that asked first; a
// real-time thread spinning on that processor keeps it from running, and
// every socket that asks for stamps meanwhile, on any processor, finds the
// item already waiting. It takes a processor of its own (the calling
// thread, and what it starts, keep off it for the lifetime), real-time
// priority, and a machine where no socket stamps at the start: a test that
// runs alone. held() tells whether it worked, why_not() what the machine did
// instead. Linux gives real-time work 95 % of each second, so a hold lasts
// at least 0.95 s: a test keeps well inside that.
class ArrivalStampingHeldOff {
 public:
  ArrivalStampingHeldOff() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 2) {
      why_not_ = "fewer than two processors to run on";
      return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &usable)) cpu_ = cpu;
    before_ = usable;
    cpu_set_t others = usable;
    CPU_CLR(cpu_, &others);
    if (sched_setaffinity(0, sizeof others, &others) != 0) {
      why_not_ = "the test could not keep off a processor";
      return;
    }
    moved_ = true;
    std::atomic<int> spinning{0};
    spinner_ = std::thread([this, &spinning] {
      // Refused real-time priority, a spinner would only take a processor
      // from everything else.
      if (!on_cpu_at(1)) {
        spinning = -1;
        return;
      }
      spinning = 1;
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    while (spinning == 0) std::this_thread::yield();
    if (spinning < 0) {
      why_not_ = "real-time priority was refused";
      return;
    }
    // The witness asks for stamps from the spinner's processor, above it,
    // so the work item waits there. It asks for software receive stamps
    // itself, whatever the engine's own call does: those report exactly
    // whether the system stamped a datagram as it arrived.
    bool asked = false;
    std::thread([this, &asked] {
      const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
      asked = on_cpu_at(2) &&
              setsockopt(witness_.fd(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
    }).join();
    if (!asked || !witness_.ok() || !peer_.ok()) {
      why_not_ = "the witness socket could not ask for stamps";
      return;
    }
    held_ = still_held();
    if (!held_ && why_not_.empty())
      why_not_ = "arrival stamping was on already: another socket of this machine stamps";
  }
  ~ArrivalStampingHeldOff() {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
    if (moved_) sched_setaffinity(0, sizeof before_, &before_);
  }
  ArrivalStampingHeldOff(const ArrivalStampingHeldOff&) = delete;
  ArrivalStampingHeldOff& operator=(const ArrivalStampingHeldOff&) = delete;

  bool held() const { return held_; }
  const std::string& why_not() const { return why_not_; }
  // Whether a datagram sent now still arrives without a stamp.
  bool still_held() {
    pollfd ready{witness_.fd(), POLLIN, 0};
    if (!peer_.send_to(witness_.port(), std::vector<uint8_t>(12, 0)) || poll(&ready, 1, 100) != 1) {
      why_not_ = "the witness socket got no datagram";
      return false;
    }
    std::array<uint8_t, 64> buffer{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(scm_timestamping))];
    iovec part{buffer.data(), buffer.size()};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(witness_.fd(), &m, MSG_DONTWAIT) < 0) {
      why_not_ = "the witness socket could not be read";
      return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) return false;
    return true;
  }

 private:
  // Pins the calling thread to the held processor under SCHED_FIFO at
  // `priority`. The priority comes first: at normal priority the thread
  // would never run there again.
  bool on_cpu_at(int priority) const {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    sched_param p{};
    p.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0 &&
           pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }

  int cpu_ = -1;
  cpu_set_t before_{};
  bool moved_ = false;
  bool held_ = false;
  std::string why_not_;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
  UdpSocket witness_, peer_;
};

}  // namespace quillon::test
