// Sockets, interface resolution, datagram receive/send, the wait for input,
// the monotonic clock, the RTP header and the media thread's scheduling: the
// engine's only contact with the network, the clock and the scheduler.
// Platform differences (per-packet interface information, multicast delivery
// rules, real-time scheduling) stay inside net.cpp.
// Not here: what a packet means, or which counters a caller's rules touch.
// All operations run on the media thread and keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>

namespace quillon {

// Stream format codes; the values are part of the status-line contract.
enum class WireFormat : uint32_t { am824 = 0, l16 = 1, l24 = 2 };

// One network end. Addresses in network byte order; the UDP port is kept
// beside the endpoint by its owner.
struct NetEndpoint {
  uint32_t address = 0;            // unicast address or multicast group; 0 = 0.0.0.0
  uint32_t interface_address = 0;  // IPv4 address of the chosen interface; 0 = none
  uint32_t interface_index = 0;    // system interface index; 0 = none
  bool has_interface = false;
};

// What the header parser gives. `payload` points into the caller's datagram.
struct RtpHeaderInfo {
  uint8_t payload_type = 0;  // low 7 bits of byte 1
  uint8_t marker = 0;        // 0 or 1
  uint8_t csrc_count = 0;    // low 4 bits of byte 0
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  const uint8_t* payload = nullptr;  // after header, CSRC list and extension
  uint64_t payload_length = 0;       // bytes, padding excluded
};

constexpr size_t kRtpHeaderBytes = 12;     // the header the engine writes
constexpr size_t kMaxPayloadBytes = 1460;  // largest payload sent or accepted
constexpr size_t kMaxDatagramBytes = 1472; // 12 + 1460
// Receive capacity: one byte above the largest accepted datagram, so a
// length of kRxBufferBytes or more means "too long" whether or not the
// system truncated it.
constexpr size_t kRxBufferBytes = 1473;

// True when the address (network byte order) is an IPv4 multicast group.
inline bool is_multicast(uint32_t address_be) {
  return (ntohl(address_be) & 0xF0000000u) == 0xE0000000u;
}

// --- setup (may allocate inside the system; not on the per-packet path) ---

// AF_INET datagram socket, close-on-exec, non-blocking. -1 with errno.
int open_udp_socket();
// Bound receive socket for the endpoint and port (host order). -1 with errno.
int open_rx_socket(const NetEndpoint& ep, uint16_t port);
// Send socket for a destination endpoint. -1 with errno.
int open_tx_socket(const NetEndpoint& ep);
// 1 when `text` (dotted address or interface name) names exactly one active
// IPv4 interface address; fills the endpoint's interface fields. Else 0.
int resolve_interface(NetEndpoint& ep, const char* text);
// 1 when two receive ends would catch the same traffic.
int endpoints_clash(const NetEndpoint& a, const NetEndpoint& b);
// Fills the prepared destination address of one target (port in host order).
void prepare_send_address(sockaddr_in& out, const NetEndpoint& ep, uint16_t port);

// Asks for a receive buffer of `bytes` on `fd`; the system caps the request
// at its own maximum. 0, or -1 with errno.
int set_receive_buffer(int fd, int bytes);
// The receive buffer every input socket asks for, in every mode, A and B,
// best effort: what a socket holds is all the input that survives a media
// thread held up by a busy machine, and a sender that was held catches up in
// a burst. Linux doubles the request after capping it at net.core.rmem_max;
// loopback charges a 1 ms L24 stereo datagram about 1,280 bytes, so the
// system's default buffer (212,992 bytes) holds 166 of them (about 170 ms),
// this request under the default cap (212,992) 332 (330 ms), and under a cap
// of 2 MiB or more 3,276 (3.2 s).
constexpr int kInputReceiveBufferBytes = 2 << 20;

// --- media thread: batched receive and wake-up precision ---

// Most datagrams one batched receive takes.
constexpr unsigned kRxBatchMax = 32;

// One datagram of a batched receive: the caller's buffer (capacity
// kRxBufferBytes) goes in; its length, on-interface flag and receive stamp
// come out.
struct RxDatagram {
  uint8_t* buffer = nullptr;
  uint64_t length = 0;
  int on_interface = 1;
  uint64_t stamp_ns = 0;  // when the system received it, real-time clock; 0 = not stamped
};

// Takes the datagrams waiting on `fd`, up to `count` (at most kRxBatchMax),
// with one system call and without waiting: entry i gets the i-th in arrival
// order, with its length and on-interface flag by the rules of
// receive_datagram, and its receive stamp when the socket asked for stamps.
// The number taken (1..count), or -1 with errno (EAGAIN when none is
// waiting).
int receive_datagrams(int fd, const NetEndpoint& leg, RxDatagram* entries, unsigned count);

// Asks the system to stamp every datagram `fd` receives with the time it
// took it in (receive_datagrams reads the stamp back). A stamp keeps a
// datagram's arrival time however late the receive call comes. The system
// turns stamping on a moment after the first socket of the machine asks: a
// datagram that arrived before then comes without a stamp (0), never with
// the time it was read. 0, or -1 with errno.
int enable_receive_stamps(int fd);
// Receive stamps are on the real-time clock; the engine's times are
// monotonic. One reading of both clocks serves a whole pass of receives, so
// every stamp of the pass moves by the same offset and their order stays.
struct ReceiveClock {
  uint64_t now = 0;             // monotonic ns at the reading
  int64_t real_minus_mono = 0;  // ns
};
ReceiveClock read_receive_clock();
// The monotonic arrival of a stamp taken before `clock` was read: never
// after clock.now (a step of the real-time clock can push a converted stamp
// there) and clock.now for an absent or unconvertible stamp.
uint64_t stamp_to_monotonic(const ReceiveClock& clock, uint64_t stamp_ns);
// Sleeps until the monotonic time `deadline_ns` (at once when it has
// passed), watching no descriptor. 0, or -1 with errno (EINTR when a signal
// arrived).
int sleep_until(uint64_t deadline_ns);

// --- media thread ---

// Receives one datagram into `buf` (capacity kRxBufferBytes). `on_interface`
// is 1 unless the leg has an interface and the datagram arrived elsewhere,
// carried no packet-info, or came back truncated. Length, or -1 with errno.
ssize_t receive_datagram(int fd, const NetEndpoint& leg, uint8_t* buf, int& on_interface);
// Waits until an entry is readable or `timeout_ns` (< 1 s) passes. Returns
// the number of ready entries, with revents filled in, or -1 with errno
// (EINTR when a signal arrived). Entries with fd -1 are skipped.
int wait_for_input(pollfd* entries, unsigned count, long timeout_ns);
// Asks the system to end the calling thread's timed waits as close to their
// time-out as it can: a 1 ms output grid and sub-millisecond deadlines must
// not be rounded up by the default slack (Linux: 50 us, set to 1 us; a
// 125 us repack interval could not absorb it). 0, or -1 with errno; a
// failure only costs precision.
int set_fine_timer_slack();
// CLOCK_MONOTONIC in nanoseconds; 0 when it cannot be read.
uint64_t monotonic_ns();
// Fills `out` with `length` bytes from the system's random source.
void random_bytes(void* out, size_t length);
// SSRC for a new output stream from the system's random source: never 0
// (kept for "none") and never `previous`, so a receiver always sees that the
// stream restarted.
uint32_t new_ssrc(uint32_t previous);
// 0 and `out` filled for a valid RTP datagram, -1 otherwise. Never reads
// outside [data, data + length).
int parse_rtp_header(const uint8_t* data, size_t length, RtpHeaderInfo* out);
// Writes the engine's 12-byte fixed header (V=2, no P/X/CC) into `out`.
void write_rtp_header(uint8_t* out, bool marker, uint8_t payload_type, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc);
// Sends one datagram, `header` followed by `payload` (which may be empty),
// to one destination without copying the two. A unicast destination with an
// interface leaves through that interface with its address as the source. 1
// when the whole datagram was taken, else 0. Never blocks.
int send_datagram(int fd, const NetEndpoint& destination, const sockaddr_in& address,
                  const uint8_t* header, size_t header_length, const uint8_t* payload,
                  size_t payload_length);

// --- media thread: scheduling ---

// Real-time priority the media thread asks for: modest, as audio servers
// take by default, so the kernel's own interrupt threads (priority 50)
// still come first.
constexpr int kMediaThreadPriority = 15;

// Asks the system to run the calling thread, the one that runs the media
// loop, ahead of ordinary work: its deadlines come every `period_ns`
// (the packet interval) and a busy machine must not make it miss them.
// Linux: SCHED_FIFO at kMediaThreadPriority (or at the RLIMIT_RTPRIO
// ceiling when that is lower but not 0), with SCHED_RESET_ON_FORK so that
// nothing it starts inherits the priority. macOS: the time-constraint
// policy with the period set to `period_ns`. 1 when granted; 0 when the
// system refuses (no CAP_SYS_NICE and an RLIMIT_RTPRIO of 0, say), and the
// thread then simply carries on at normal priority: nothing is printed.
// The loop never busy-waits, but the priority is not free: on a virtual
// machine a SCHED_FIFO thread woken from another processor (a datagram's
// arrival) was measured to use more CPU per packet under load than at
// normal priority, with no steadier timing to show for it, so only loops
// driven by their own deadlines ask for it (the bridge's resampled or
// PTP-paced output, the repack's release clock). A loop that
// needed nearly a whole core would gain little anyway, since Linux stops
// real-time threads for the rest of each second once they have used 95 % of
// it (sched_rt_runtime_us). Setup-time call, once, before the loop.
int request_realtime_scheduling(uint64_t period_ns);

}  // namespace quillon
