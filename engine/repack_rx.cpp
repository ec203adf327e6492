#include "repack_rx.h"

#include <unistd.h>

#include <cerrno>

namespace quillon {

namespace {

constexpr uint32_t ring_at(uint32_t start, uint32_t offset) { return (start + offset) % kRepackRxBurst; }

// Heap order: the leg whose next datagram the system received first; on
// equal stamps the leg added first.
bool before(const RepackReceiver& rx, uint32_t a, uint32_t b) {
  const RepackRxLeg& la = rx.legs[a];
  const RepackRxLeg& lb = rx.legs[b];
  const uint64_t sa = la.stamp[la.start];
  const uint64_t sb = lb.stamp[lb.start];
  return sa != sb ? sa < sb : a < b;
}

void sift_down(RepackReceiver& rx, uint32_t at) {
  while (true) {
    const uint32_t left = 2 * at + 1;
    if (left >= rx.heap_size) return;
    uint32_t least = left;
    if (left + 1 < rx.heap_size && before(rx, rx.heap[left + 1], rx.heap[left])) least = left + 1;
    if (!before(rx, rx.heap[least], rx.heap[at])) return;
    const uint32_t t = rx.heap[at];
    rx.heap[at] = rx.heap[least];
    rx.heap[least] = t;
    at = least;
  }
}

// One leg: batched receives into its spares while they come back full, up
// to the burst. 0, or 1 when the pool has no buffer left.
int drain_leg(RepackReceiver& rx, RepackRxLeg& l) {
  RxDatagram batch[kRepackRxSpares];
  while (l.count < kRepackRxBurst) {
    const uint32_t room = kRepackRxBurst - l.count;
    const uint32_t want = room < kRepackRxSpares ? room : kRepackRxSpares;
    for (; l.spares < want; ++l.spares) {
      BufferLease& spare = l.ring[ring_at(l.start, l.count + l.spares)];
      lease_release(spare);  // empty unless a handed-over lease was left behind
      if (rtp_window_pool_acquire(rx.pool, &spare) != 1) return 1;
    }
    for (uint32_t s = 0; s < want; ++s)
      batch[s] = RxDatagram{l.ring[ring_at(l.start, l.count + s)].data, 0, 1, 0};
    // A failure, EAGAIN included, ends this leg's turn.
    const int got = receive_datagrams(l.fd, l.endpoint, batch, want);
    if (got <= 0) return 0;
    const auto n = static_cast<uint32_t>(got);
    for (uint32_t s = 0; s < n; ++s) {
      const uint32_t at = ring_at(l.start, l.count + s);
      // The lease spans the whole buffer until now; the window judges the
      // datagram by this length.
      l.ring[at].length = batch[s].length;
      l.stamp[at] = batch[s].stamp_ns;
      l.on_interface[at] = batch[s].on_interface;
    }
    l.count += n;
    l.spares -= n;
    if (n < want) return 0;  // the socket is empty
  }
  rx.backlog = true;
  return 0;
}

}  // namespace

uint32_t repack_rx_pool_share(uint32_t legs) { return legs * kRepackRxBurst; }

int repack_rx_add_leg(RepackReceiver& rx, int fd, const NetEndpoint& endpoint, uint32_t input,
                      uint32_t leg) {
  if (rx.leg_count >= kRepackRxMaxLegs) return -1;
  RepackRxLeg& l = rx.legs[rx.leg_count];
  l = RepackRxLeg{};
  l.fd = fd;
  l.endpoint = endpoint;
  l.input = input;
  l.leg = leg;
  rx.polls[rx.leg_count] = pollfd{fd, POLLIN, 0};
  ++rx.leg_count;
  return 0;
}

void repack_rx_close(RepackReceiver& rx) {
  for (uint32_t k = 0; k < rx.leg_count; ++k) {
    RepackRxLeg& l = rx.legs[k];
    for (BufferLease& b : l.ring) lease_release(b);
    l.count = 0;
    l.spares = 0;
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    rx.polls[k].fd = -1;
  }
  rx.leg_count = 0;
  rx.heap_size = 0;
}

int repack_rx_wait(RepackReceiver& rx, uint64_t deadline, uint64_t interval_ns) {
  if (rx.backlog) {
    rx.timed = true;
    return 0;
  }
  rx.timed = deadline != 0;
  if (!rx.timed) return wait_for_input(rx.polls, rx.leg_count, static_cast<long>(interval_ns));
  // A pass that ended past the deadline goes on without a system call. The
  // first deadline of an anchoring is a whole latency away: passes one
  // interval apart until then keep the legs drained at the pace of the
  // stream, where one pass at the deadline would face the latency's
  // datagrams at once and run its first releases late.
  const uint64_t now = monotonic_ns();
  if (deadline <= now) return 0;
  return sleep_until(deadline - now > interval_ns ? now + interval_ns : deadline);
}

int repack_rx_receive(RepackReceiver& rx) {
  rx.heap_size = 0;
  rx.backlog = false;
  for (uint32_t k = 0; k < rx.leg_count; ++k) {
    RepackRxLeg& l = rx.legs[k];
    if (!rx.timed) {
      const short ev = rx.polls[k].revents;
      if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) return 1;
      if ((ev & POLLIN) == 0) continue;
    }
    if (drain_leg(rx, l) != 0) return 1;
  }
  // After the receive calls: every stamp of the pass is older than this.
  rx.clock = read_receive_clock();
  for (uint32_t k = 0; k < rx.leg_count; ++k)
    if (rx.legs[k].count > 0) rx.heap[rx.heap_size++] = k;
  for (uint32_t i = rx.heap_size / 2; i-- > 0;) sift_down(rx, i);
  return 0;
}

bool repack_rx_next(RepackReceiver& rx, RepackRxDatagram* out) {
  if (rx.heap_size == 0 || out == nullptr) return false;
  const uint32_t k = rx.heap[0];
  RepackRxLeg& l = rx.legs[k];
  const uint32_t at = l.start;
  out->input = l.input;
  out->leg = l.leg;
  out->lease = &l.ring[at];
  out->on_interface = l.on_interface[at];
  out->arrival = stamp_to_monotonic(rx.clock, l.stamp[at]);
  l.ring[at].arrival = out->arrival;
  l.start = ring_at(l.start, 1);
  l.count -= 1;
  if (l.count == 0) rx.heap[0] = rx.heap[--rx.heap_size];
  sift_down(rx, 0);
  return true;
}

}  // namespace quillon
