// Repack receive: the input legs' sockets and receive buffers, the wait
// between passes of the repack loop, the drain of the legs, and the
// hand-over of what came in, across all legs, in the order the system
// received it.
// While the window is anchored a pass begins at its release deadline (at
// most one packet interval away) and drains every leg then: at 256,000
// datagrams a second a wake-up per readable socket costs more than the
// receiving itself. Unanchored, the wait is for readability (at most one
// packet interval), so input 0's first packet anchors the window at once.
// Either way a datagram's arrival is the system's receive stamp, moved onto
// the monotonic clock with one offset per pass, so it keeps its precision
// however late the pass that takes it.
// Not here: what a datagram means (repack_window.h), sockets' options
// (net.h), sending.
// Threads: adding legs and closing are setup-only; wait, receive and next
// run on the media thread and never allocate.
#pragma once

#include <poll.h>

#include <cstdint>

#include "lease.h"
#include "net.h"
#include "repack_pool.h"

namespace quillon {

constexpr uint32_t kRepackRxMaxLegs = 64;  // 32 inputs, A and B
// Datagrams taken from one leg per pass, so every other leg and the release
// deadline are served after a stall.
constexpr uint32_t kRepackRxBurst = 32;
// Buffers a leg keeps ready between passes: one receive call's batch. At
// full rate a leg holds about one datagram per pass, so a few cover a late
// pass; a call that comes back full is followed by another, up to the burst.
constexpr uint32_t kRepackRxSpares = 8;
static_assert(kRepackRxSpares <= kRxBatchMax && kRepackRxSpares <= kRepackRxBurst);

// One receive leg. Its buffers form a ring: from `start`, `count` datagrams
// taken in this pass and not yet handed over, then `spares` empty buffers
// ready for the next receive call.
struct RepackRxLeg {
  int fd = -1;
  NetEndpoint endpoint;
  uint32_t input = 0;
  uint32_t leg = 0;  // 0 = A, 1 = B
  BufferLease ring[kRepackRxBurst];
  uint64_t stamp[kRepackRxBurst] = {};     // receive stamp, real-time ns; 0 = none
  int on_interface[kRepackRxBurst] = {};
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t spares = 0;
};

struct RepackReceiver {
  RtpWindowPool* pool = nullptr;
  uint32_t leg_count = 0;
  bool timed = false;         // the last wait ran to a deadline: every leg is drained
  // A leg stopped at the burst with more perhaps waiting: those datagrams
  // are late already, so the next pass begins at once.
  bool backlog = false;
  ReceiveClock clock;         // read once per pass, after its receive calls
  RepackRxLeg legs[kRepackRxMaxLegs];
  pollfd polls[kRepackRxMaxLegs] = {};  // one per leg, for the readability wait
  // Legs with datagrams left, as a min-heap on the stamp of each leg's next
  // datagram (ties: the lower leg first).
  uint32_t heap[kRepackRxMaxLegs] = {};
  uint32_t heap_size = 0;
};

// What `repack_rx_next` hands over. The lease is the leg's; the caller takes
// it over (dispatching it consumes it).
struct RepackRxDatagram {
  uint32_t input = 0;
  uint32_t leg = 0;
  BufferLease* lease = nullptr;  // `length` is the datagram's, `arrival` set
  int on_interface = 1;
  uint64_t arrival = 0;          // monotonic ns
};

// --- setup ---

// Pool entries the receiver can hold at once, for `legs` legs: its share of
// the pool beside the window's.
uint32_t repack_rx_pool_share(uint32_t legs);
// Takes the receive socket `fd` over as the next leg (legs are drained in
// the order they are added; ties of stamps go to the earlier one). 0, or -1
// when the legs are full.
int repack_rx_add_leg(RepackReceiver& rx, int fd, const NetEndpoint& endpoint, uint32_t input,
                      uint32_t leg);
// Gives every buffer back to the pool and closes the sockets.
void repack_rx_close(RepackReceiver& rx);

// --- media thread ---

// Waits for the next pass, never longer than `interval_ns`. With a release
// `deadline` (not 0): until it, without watching the sockets; the next
// receive drains every leg. Without: until a leg is readable; the next
// receive drains the readable legs. After a pass that left a backlog it
// does not wait, and the next receive drains every leg. The number of
// readable legs (0 after a timed wait), or -1 with errno (EINTR when a
// signal arrived).
int repack_rx_wait(RepackReceiver& rx, uint64_t deadline, uint64_t interval_ns);
// Drains the legs the last wait chose: per leg one batched receive into its
// spares, repeated while a call comes back full, up to kRepackRxBurst; then
// reads the pass's clock and orders what came in. Every datagram of the
// previous pass must have been handed over. 0, or 1 when the run must end:
// an error event on a socket, or no buffer left in the pool.
int repack_rx_receive(RepackReceiver& rx);
// The earliest-received datagram not yet handed over, across all legs, with
// each leg's own order kept. False when none is left.
bool repack_rx_next(RepackReceiver& rx, RepackRxDatagram* out);

}  // namespace quillon
