// Repack receive: the input legs' sockets and receive buffers, the wait
// between passes of the repack loop, the drain of the legs, and the
// hand-over of what came in, across all legs, in the order the system
// received it.
// While the window is anchored a pass begins one queue margin (below) after
// its release deadline, which is at most one packet interval away, so that
// its cut reaches the deadline, and drains every leg then: at 256,000
// datagrams a second a wake-up per readable socket costs more than the
// receiving itself. Unanchored, the wait is for readability (at most one
// packet interval), and then for the queue margin: input 0's first packet
// anchors the window no sooner than one margin after it arrived, in the
// first pass whose cut has passed it. Either way a datagram's arrival is
// the system's receive stamp, moved onto the monotonic clock with one
// offset per pass, so it keeps its precision however late the pass that
// takes it, and a pass hands over only what arrived before its cut, in
// arrival order. A datagram the system did not stamp has no known arrival.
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
// Datagrams a leg holds at once, those carried over from the pass before
// included, so every other leg and the release deadline are served after a
// stall.
constexpr uint32_t kRepackRxBurst = 32;
// Buffers a leg keeps ready between passes: one receive call's batch.
// Between passes a leg holds what arrived within the queue margin, at 6
// frames (125 us) about eight datagrams, and each pass receives about one
// more, so a batch covers a late pass; a call that comes back full is
// followed by another, up to the burst.
constexpr uint32_t kRepackRxSpares = 8;
static_assert(kRepackRxSpares <= kRxBatchMax && kRepackRxSpares <= kRepackRxBurst);
// The system stamps a datagram as it enters the receive path and queues it
// on its socket a moment later: on loopback bench_stamp_gap saw a receive
// call miss about one datagram in fifteen that was stamped before the call,
// by up to 45 us on a quiet machine and 86 us with busy loops on every
// core; with the whole test suite running beside it, now and then by 500
// to 880 us (deferred delivery), never by 1 ms. A pass hands over only what
// was stamped this long before its clock reading (its cut): everything
// stamped earlier is then already queued when the pass drains, on whichever
// leg, so no datagram is handed over before one that arrived ahead of it on
// another leg. The window's latency (10 ms, 28 ms with B legs) absorbs it.
constexpr uint64_t kRepackRxQueueMarginNs = 1'000'000;

// One receive leg. Its buffers form a ring: from `start`, `count` datagrams
// taken and not yet handed over (those stamped after an earlier pass's cut
// first), then `spares` empty buffers ready for the next receive call.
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

// One datagram of a pass's hand-over: its place in the order (the receive
// stamp, real-time ns) and its leg.
struct RepackRxTurn {
  uint64_t stamp = 0;
  uint32_t leg = 0;
};

struct RepackReceiver {
  RtpWindowPool* pool = nullptr;
  uint32_t leg_count = 0;
  bool polled = false;        // the last wait watched readability: its events are checked
  // A leg stopped at the burst with more perhaps waiting: those datagrams
  // are late already, so the next pass begins at once.
  bool backlog = false;
  ReceiveClock clock;         // read once per pass, before its receive calls
  uint64_t pass_ns = 0;       // the pass's time: its cut, monotonic ns
  // How far the pass's hand-over reaches, monotonic ns: its cut, or, while a
  // leg is at its burst, the arrival of the newest datagram that leg took.
  uint64_t reach_ns = 0;
  // Datagrams stamped after the last cut wait in their rings; a pass that
  // begins at `carried_from` (monotonic ns) or later hands over the oldest
  // of them, one at `carried_until` or later all of them.
  uint32_t carried = 0;
  uint64_t carried_from = 0;
  uint64_t carried_until = 0;
  RepackRxLeg legs[kRepackRxMaxLegs];
  pollfd polls[kRepackRxMaxLegs] = {};  // one per leg, for the readability wait
  // The pass's hand-over, sorted by stamp (ties: the leg added first);
  // `next` is the first not yet handed over.
  RepackRxTurn turns[kRepackRxMaxLegs * kRepackRxBurst];
  uint32_t turn_count = 0;
  uint32_t next = 0;
  // A test's seam between the legs' receive calls: called after each leg's,
  // with the leg's index. None in the engine.
  void (*after_leg)(void* user, uint32_t leg) = nullptr;
  void* after_leg_user = nullptr;
};

// What `repack_rx_next` hands over. The lease is the leg's; the caller takes
// it over (dispatching it consumes it).
struct RepackRxDatagram {
  uint32_t input = 0;
  uint32_t leg = 0;
  BufferLease* lease = nullptr;  // `length` is the datagram's, `arrival` as below
  int on_interface = 1;
  uint64_t arrival = 0;          // monotonic ns; 0 = unknown (the datagram has no stamp)
};

// What a pass hands over.
enum class RepackRxTake {
  arrived,     // what was stamped at or before the pass's cut
  everything,  // all the legs hold: the last pass of a run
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
// `deadline` (not 0): until the pass's cut reaches it (the deadline plus the
// queue margin), without watching the sockets. Without: until a leg is
// readable, or, while datagrams are carried over, until they can be handed
// over. After a pass that left a backlog it does not wait. The number of
// readable legs (0 after a timed wait), or -1 with errno (EINTR when a
// signal arrived).
int repack_rx_wait(RepackReceiver& rx, uint64_t deadline, uint64_t interval_ns);
// Reads the pass's clock, then drains every leg: per leg one batched receive
// into its spares, repeated while a call comes back full, until the leg
// holds kRepackRxBurst; then orders what the pass hands over (`take`),
// holding back, while a leg is at its burst, whatever arrived after the
// newest datagram that leg took. Every datagram the previous pass handed
// over must have been taken. A datagram without a stamp takes its place in
// the order at the clock reading: it is handed over in the pass that
// received it, after the stamped ones, unless a leg at its burst holds the
// pass back; then it waits, at the reading, for the passes that follow at
// once. Its arrival stays unknown. 0, or 1 when the run must end: an error
// event on a socket the wait watched, or no buffer left in the pool.
int repack_rx_receive(RepackReceiver& rx, RepackRxTake take = RepackRxTake::arrived);
// The earliest-received datagram of the pass not yet handed over, across all
// legs, with each leg's own order kept. False when none is left.
bool repack_rx_next(RepackReceiver& rx, RepackRxDatagram* out);

}  // namespace quillon
