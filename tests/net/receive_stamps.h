// Receive stamps in tests: the system turns arrival stamping on a moment
// after the first socket asks for stamps (a deferred switch, shared by the
// whole machine); until then a datagram is stamped when it is read. A test
// that tells the two apart waits for the switch first.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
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

}  // namespace quillon::test
