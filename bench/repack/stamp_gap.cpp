// How long after its receive stamp a loopback datagram becomes readable.
// The system stamps a datagram as it enters the receive path and queues it
// on its socket a moment later; the repack loop hands over only datagrams
// stamped at or before a cut it reads before its receive calls, and needs
// that cut to lie far enough back that everything stamped before it is
// already queued. This tool measures the distance.
//
// A sender thread (real-time priority where granted, on an absolute clock)
// sends pairs of datagrams, one to leg A and at once one to leg B, every
// 125 us; a receiver thread polls both legs without waiting, reading the
// clock before each receive call. A datagram that a call missed although
// it was stamped before the clock reading of that call shows the gap: the
// reading minus the stamp. Reported for a quiet machine and with busy loops
// on every core: datagrams seen, how many were missed so, the largest and
// the 99.9th percentile of the gap, and the misses above each margin of a
// small table.
//
// QUILLON_BENCH_SECONDS (default 5) sets the length of each run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net.h"
#include "support/busy.h"
#include "support/loopback.h"
#include "support/policy.h"

namespace {

using quillon::NetEndpoint;
using quillon::ReceiveClock;
using quillon::RxDatagram;

constexpr uint64_t kIntervalNs = 125'000;

uint64_t mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

struct Result {
  uint64_t seen = 0;
  std::vector<uint64_t> gaps;  // ns, one per missed datagram
  uint64_t late_sends = 0;     // pairs the sender sent a whole interval late
};

Result run(int seconds, bool busy) {
  Result r;
  uint16_t port[2] = {};
  int fd[2];
  for (int leg = 0; leg < 2; ++leg) {
    fd[leg] = quillon::bench::bind_loopback(port[leg], 2 << 20);
    if (fd[leg] < 0 || quillon::enable_receive_stamps(fd[leg]) != 0) {
      std::perror("receive socket");
      std::exit(1);
    }
  }
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to[2] = {};
  for (int leg = 0; leg < 2; ++leg) {
    to[leg].sin_family = AF_INET;
    to[leg].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to[leg].sin_port = htons(port[leg]);
  }
  const long cores = quillon::bench::usable_cores();
  quillon::bench::BusyLoops loops(busy ? cores : 0, seconds + 2);
  std::atomic<bool> done{false};
  // Stamping reaches the arrival a moment after the first socket asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::thread sender([&] {
    quillon::bench::realtime_thread(20);
    uint8_t payload[48] = {};
    const uint64_t start = mono_ns() + 1'000'000;
    const uint64_t count = uint64_t(seconds) * 1'000'000'000u / kIntervalNs;
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t due = start + k * kIntervalNs;
      const timespec at{time_t(due / 1'000'000'000u), long(due % 1'000'000'000u)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      if (mono_ns() >= due + kIntervalNs) r.late_sends += 1;
      for (int leg = 0; leg < 2; ++leg)
        sendto(tx, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to[leg]),
               sizeof to[leg]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
  });

  std::thread receiver([&] {
    quillon::bench::realtime_thread(15);
    const NetEndpoint any;
    uint8_t buffers[8][quillon::kRxBufferBytes];
    RxDatagram batch[8];
    uint64_t last_empty[2] = {};  // real-time ns read before a call that found nothing
    while (!done.load(std::memory_order_relaxed)) {
      for (int leg = 0; leg < 2; ++leg) {
        const ReceiveClock c = quillon::read_receive_clock();
        const uint64_t real_now = c.now + uint64_t(c.real_minus_mono);
        for (int i = 0; i < 8; ++i) batch[i] = RxDatagram{buffers[i], 0, 1, 0};
        const int n = quillon::receive_datagrams(fd[leg], any, batch, 8);
        if (n <= 0) {
          last_empty[leg] = real_now;
          continue;
        }
        for (int i = 0; i < n; ++i) {
          r.seen += 1;
          const uint64_t s = batch[i].stamp_ns;
          if (s != 0 && s <= last_empty[leg]) r.gaps.push_back(last_empty[leg] - s);
        }
      }
    }
  });
  sender.join();
  receiver.join();
  close(fd[0]);
  close(fd[1]);
  close(tx);
  return r;
}

void report(const char* name, Result r, int seconds) {
  std::sort(r.gaps.begin(), r.gaps.end());
  const uint64_t max = r.gaps.empty() ? 0 : r.gaps.back();
  const uint64_t p999 = r.gaps.empty() ? 0 : r.gaps[std::min(r.gaps.size() - 1, r.gaps.size() * 999 / 1000)];
  const double load = quillon::bench::load_average();
  std::printf("%-6s %ds load %.2f: seen %llu, missed though stamped before the call %zu, gap max %.1f us, p99.9 %.1f us, sender late %llu\n",
              name, seconds, load, (unsigned long long)r.seen, r.gaps.size(), max / 1e3, p999 / 1e3,
              (unsigned long long)r.late_sends);
  for (const uint64_t margin : {0ull, 5'000ull, 20'000ull, 50'000ull, 100'000ull}) {
    const auto above = r.gaps.end() - std::upper_bound(r.gaps.begin(), r.gaps.end(), margin);
    std::printf("       margin %5.0f us: %td missed\n", margin / 1e3, above);
  }
}

}  // namespace

int main() {
  int seconds = 5;
  if (const char* s = std::getenv("QUILLON_BENCH_SECONDS"); s != nullptr && std::atoi(s) > 0)
    seconds = std::atoi(s);
  report("quiet", run(seconds, false), seconds);
  report("busy", run(seconds, true), seconds);
  return 0;
}
