// Arrival stamps while the system has not turned stamping on yet, as on a
// machine where the first socket has just asked for them. These cases hold
// the system's switch off (ArrivalStampingHeldOff), which works only while
// no other socket of the machine stamps: they run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "net/receive_stamps.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

// A datagram that arrived before stamping was on comes without a stamp,
// however late it is read, never with the time it was read; the next one
// after stamping came on is stamped at its arrival.
TEST(ArrivalStamping, DatagramFromBeforeStampingWasOnComesWithoutAStamp) {
  std::string why_not;
  // The system turns stamping off a moment after the last socket that asked
  // closes: a test that ran just before may leave it on for that moment.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    UdpSocket rx, peer;
    ASSERT_TRUE(rx.ok() && peer.ok());
    {
      ArrivalStampingHeldOff off;
      if (!off.held()) {
        why_not = off.why_not();
        continue;
      }
      ASSERT_EQ(enable_receive_stamps(rx.fd()), 0);
      ASSERT_TRUE(peer.send_to(rx.port(), std::vector<uint8_t>(40, 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      uint64_t stamp = 1;
      ASSERT_TRUE(receive_one(rx.fd(), stamp, std::chrono::milliseconds(1000)));
      EXPECT_EQ(stamp, 0u) << "a datagram from before stamping was on carried a stamp, "
                           << "taken when it was read";
      ASSERT_TRUE(off.still_held()) << "stamping came on while the test ran";
    }
    ASSERT_TRUE(wait_for_arrival_stamps(rx.fd(), rx.port(), peer))
        << "stamping did not come on once the hold ended";
    return;
  }
  GTEST_SKIP() << "in 3 attempts: " << why_not;
}

}  // namespace
}  // namespace quillon::test
