#include "repack_rx.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillon {

namespace {

constexpr uint32_t ring_at(uint32_t start, uint32_t offset) { return (start + offset) % kRepackRxBurst; }

// One leg: batched receives into its spares while they come back full,
// until the leg holds the burst. 0, or 1 when the pool has no buffer left.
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
  rx.turn_count = 0;
  rx.next = 0;
  rx.carried = 0;
}

int repack_rx_wait(RepackReceiver& rx, uint64_t deadline, uint64_t interval_ns) {
  rx.polled = false;
  // After a leg stopped at its burst the next pass begins at once, unless
  // the last pass could hand over nothing yet (all it holds arrived within
  // the margin): then when the oldest of it can go.
  if (rx.backlog && (rx.turn_count > 0 || rx.carried == 0)) return 0;
  // A pass that ended past its wake-up goes on without a system call. The
  // first deadline of an anchoring is a whole latency away: passes one
  // interval apart until then keep the legs drained at the pace of the
  // stream, where one pass at the deadline would face the latency's
  // datagrams at once and run its first releases late.
  const auto sleep_toward = [interval_ns](uint64_t wake) {
    const uint64_t now = monotonic_ns();
    if (wake <= now) return 0;
    return sleep_until(wake - now > interval_ns ? now + interval_ns : wake);
  };
  if (rx.backlog) return sleep_toward(rx.carried_from);
  if (deadline != 0) return sleep_toward(deadline + kRepackRxQueueMarginNs);
  if (rx.carried > 0) return sleep_toward(rx.carried_until);
  rx.polled = true;
  return wait_for_input(rx.polls, rx.leg_count, static_cast<long>(interval_ns));
}

int repack_rx_receive(RepackReceiver& rx, RepackRxTake take) {
  // IMPORTANT: the clock is read before the first receive call. A datagram
  // stamped at or before the cut was queued on its socket by then, so the
  // drains below find it, and every datagram that arrived ahead of it on
  // any leg; one stamped later may have missed its leg's drain while its
  // twin on a later leg did not, and waits for the next pass.
  rx.clock = read_receive_clock();
  // 0 (no clock) makes the window refuse what the pass hands over.
  rx.pass_ns = rx.clock.now > kRepackRxQueueMarginNs ? rx.clock.now - kRepackRxQueueMarginNs : 0;
  // Without a real-time reading the stamps cannot be placed against the
  // clock: only the legs' own stamps order what goes.
  const bool cut_applies = take == RepackRxTake::arrived && rx.clock.real_minus_mono != 0;
  const uint64_t real_now = rx.clock.now + static_cast<uint64_t>(rx.clock.real_minus_mono);
  // Where a datagram stands in the order: its stamp; one without a stamp
  // stands at the clock reading, and so does one taken by an earlier pass
  // but stamped after the reading (the real-time clock stepped back, and
  // its stamp says nothing of the order any more).
  const auto place = [real_now](uint64_t stamp, bool earlier_pass) {
    return stamp == 0 || (earlier_pass && stamp > real_now) ? real_now : stamp;
  };
  const bool polled = rx.polled;
  rx.polled = false;
  rx.backlog = false;
  uint32_t earlier[kRepackRxMaxLegs];  // per leg, datagrams carried over from earlier passes
  const uint64_t cut = cut_applies ? real_now - kRepackRxQueueMarginNs : UINT64_MAX;
  uint64_t full_leg_limit = UINT64_MAX;
  for (uint32_t k = 0; k < rx.leg_count; ++k) {
    RepackRxLeg& l = rx.legs[k];
    if (polled && (rx.polls[k].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return 1;
    earlier[k] = l.count;
    if (drain_leg(rx, l) != 0) return 1;
    if (rx.after_leg != nullptr) rx.after_leg(rx.after_leg_user, k);
    // IMPORTANT: a leg stopped at its burst may hold more in its socket,
    // stamped after what it took: nothing placed later than the newest it
    // took goes in this pass, from any leg. (The newest, not the last: the
    // leg's own datagrams are never held back by it, so the passes that
    // follow at once make room.)
    if (l.count == kRepackRxBurst) {
      uint64_t newest = 0;
      for (uint32_t i = 0; i < l.count; ++i)
        newest = std::max(newest, place(l.stamp[ring_at(l.start, i)], i < earlier[k]));
      full_leg_limit = std::min(full_leg_limit, newest);
    }
  }
  // How far the hand-over reaches: the cut, or, while a leg is at its
  // burst, the newest datagram that leg took. A release due later waits
  // for the passes that work the backlog off at once, so no slot leaves
  // before a datagram that arrived ahead of its release, still in that
  // leg's socket, has been judged.
  rx.reach_ns = rx.pass_ns;
  if (cut_applies && full_leg_limit < cut)
    rx.reach_ns = std::min(rx.pass_ns, full_leg_limit - static_cast<uint64_t>(rx.clock.real_minus_mono));
  rx.turn_count = 0;
  rx.next = 0;
  rx.carried = 0;
  uint64_t newest_carried = 0;
  uint64_t oldest_carried = UINT64_MAX;
  for (uint32_t k = 0; k < rx.leg_count; ++k) {
    RepackRxLeg& l = rx.legs[k];
    // The leg's own order is kept: its hand-over ends at its first datagram
    // stamped after the cut, or placed after a full leg's last.
    uint32_t i = 0;
    for (; i < l.count; ++i) {
      const uint64_t at = place(l.stamp[ring_at(l.start, i)], i < earlier[k]);
      const uint64_t limit = at == real_now ? full_leg_limit : std::min(cut, full_leg_limit);
      if (at > limit) break;
      rx.turns[rx.turn_count++] = RepackRxTurn{at, k};
    }
    // By where they stand in the order: one without a stamp (0) stands at
    // the clock reading, not at the start of time.
    for (uint32_t j = i; j < l.count; ++j) {
      const uint64_t at = place(l.stamp[ring_at(l.start, j)], j < earlier[k]);
      newest_carried = std::max(newest_carried, at);
      oldest_carried = std::min(oldest_carried, at);
    }
    rx.carried += l.count - i;
  }
  std::sort(rx.turns, rx.turns + rx.turn_count, [](const RepackRxTurn& a, const RepackRxTurn& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.leg < b.leg;
  });
  // The carried datagrams arrived before their receive calls; a cut taken a
  // margin after the newest of them takes them all.
  if (rx.carried > 0) {
    const uint64_t offset = static_cast<uint64_t>(rx.clock.real_minus_mono);
    // A stamp from before the monotonic clock's start would wrap: such a
    // datagram can go at once.
    const auto due_at = [offset](uint64_t placed) {
      return (placed > offset ? placed - offset : 0) + kRepackRxQueueMarginNs;
    };
    rx.carried_from = due_at(oldest_carried);
    rx.carried_until = due_at(newest_carried);
  }
  return 0;
}

bool repack_rx_next(RepackReceiver& rx, RepackRxDatagram* out) {
  if (rx.next >= rx.turn_count || out == nullptr) return false;
  RepackRxLeg& l = rx.legs[rx.turns[rx.next++].leg];
  const uint32_t at = l.start;
  out->input = l.input;
  out->leg = l.leg;
  out->lease = &l.ring[at];
  out->on_interface = l.on_interface[at];
  // Without a stamp, or without a real-time reading to place one, the
  // arrival is unknown (0): the reading would only say when it was read.
  const bool placed = l.stamp[at] != 0 && rx.clock.real_minus_mono != 0;
  out->arrival = placed ? stamp_to_monotonic(rx.clock, l.stamp[at]) : 0;
  l.ring[at].arrival = out->arrival;
  l.start = ring_at(l.start, 1);
  l.count -= 1;
  return true;
}

}  // namespace quillon
