// Linux notes, kept here so the rest of the engine never sees them:
// - Per-packet interface information is IP_PKTINFO for both the socket
//   option and the control message; control buffers are sized and walked
//   with CMSG_SPACE / CMSG_LEN / CMSG_NXTHDR (the sizes differ between
//   systems, and a buffer one byte short truncates every message).
// - Linux hands a multicast group to every socket bound to its port unless
//   IP_MULTICAST_ALL is 0; receive sockets turn it off so a leg sees only
//   the groups it joined, on the interface it joined them.
// - sockaddr_in has no sin_len.
// - The wait for input is one ppoll call (nanosecond time-out, no descriptor
//   ceiling); systems without ppoll need pselect or kqueue here instead.
// - Timer slack is per thread (PR_SET_TIMERSLACK, nanoseconds).
// - Receive stamps are software receive stamps of SO_TIMESTAMPING: the
//   first of three struct timespec (CLOCK_REALTIME) in an SCM_TIMESTAMPING
//   control message of level SOL_SOCKET. The system stamps arrivals only
//   once a deferred work item has turned stamping on for the whole machine,
//   after the first socket asked; a datagram that came in before then has
//   no stamp, and SO_TIMESTAMPING says so by leaving the message out, where
//   SO_TIMESTAMPNS would stamp it as it is read, which looks like a late
//   arrival. Where SO_TIMESTAMPING is missing, SO_TIMESTAMPNS serves.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>  // arc4random_buf
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#ifdef SO_TIMESTAMPING
#include <linux/errqueue.h>  // scm_timestamping
#include <linux/net_tstamp.h>
#endif
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quillon {

namespace {

// Closes a half-made socket without losing the errno of the step that failed.
int fail_closing(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value);
}

sockaddr_in make_address(uint32_t address_be, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address_be;
  return sa;
}

}  // namespace

int open_udp_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail_closing(fd);
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return fail_closing(fd);
  return fd;
}

int open_rx_socket(const NetEndpoint& ep, uint16_t port) {
  const int fd = open_udp_socket();
  if (fd < 0) return -1;
  const bool group = is_multicast(ep.address);
  if (group && set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return fail_closing(fd);
  if (set_int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) != 0) return fail_closing(fd);
  if (ep.has_interface && set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1) != 0) {
    return fail_closing(fd);
  }
  const sockaddr_in local = make_address(ep.address, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail_closing(fd);
  }
  if (group) {
    ip_mreq join{};
    join.imr_multiaddr.s_addr = ep.address;
    join.imr_interface.s_addr = ep.has_interface ? ep.interface_address : 0;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      return fail_closing(fd);
    }
  }
  return fd;
}

int open_tx_socket(const NetEndpoint& ep) {
  const int fd = open_udp_socket();
  if (fd < 0) return -1;
  if (ep.has_interface) {
    const sockaddr_in source = make_address(ep.interface_address, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      return fail_closing(fd);
    }
  }
  if (is_multicast(ep.address)) {
    const unsigned char ttl = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
      return fail_closing(fd);
    }
    if (ep.has_interface) {
      in_addr via{};
      via.s_addr = ep.interface_address;
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
        return fail_closing(fd);
      }
    }
  }
  return fd;
}

int resolve_interface(NetEndpoint& ep, const char* text) {
  if (text == nullptr) return 0;
  in_addr wanted{};
  const bool by_address = inet_pton(AF_INET, text, &wanted) == 1;

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;

  bool matched = false;
  bool ambiguous = false;
  uint32_t address = 0;
  uint32_t index = 0;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in sa;
    std::memcpy(&sa, it->ifa_addr, sizeof sa);
    const bool match = by_address ? sa.sin_addr.s_addr == wanted.s_addr
                                  : std::strcmp(it->ifa_name, text) == 0;
    if (!match) continue;
    const unsigned idx = if_nametoindex(it->ifa_name);
    if (idx == 0) continue;
    if (!matched) {
      matched = true;
      address = sa.sin_addr.s_addr;
      index = idx;
    } else if (address != sa.sin_addr.s_addr || index != idx) {
      ambiguous = true;
    }
  }
  freeifaddrs(list);

  if (!matched || ambiguous) {
    ep.has_interface = false;
    return 0;
  }
  ep.interface_address = address;
  ep.interface_index = index;
  ep.has_interface = true;
  return 1;
}

int endpoints_clash(const NetEndpoint& a, const NetEndpoint& b) {
  // The same group joined on two different networks carries different traffic.
  if (is_multicast(a.address) && is_multicast(b.address) && a.has_interface &&
      b.has_interface && a.interface_index != b.interface_index) {
    return 0;
  }
  return (a.address == 0 || b.address == 0 || a.address == b.address) ? 1 : 0;
}

void prepare_send_address(sockaddr_in& out, const NetEndpoint& ep, uint16_t port) {
  out = make_address(ep.address, port);
}

namespace {

#ifdef SO_TIMESTAMPING
constexpr int kStampMessage = SCM_TIMESTAMPING;
constexpr size_t kStampBytes = sizeof(scm_timestamping);
#else
constexpr int kStampMessage = SCM_TIMESTAMPNS;
constexpr size_t kStampBytes = sizeof(timespec);
#endif

// Reads what the control messages of one received datagram say into its
// entry. The on-interface flag of a leg with an interface is 0 unless the
// message came whole and its first IP_PKTINFO names the leg's interface; the
// stamp is the first receive stamp message's, 0 when there is none.
void read_control(const msghdr& msg, const NetEndpoint& leg, RxDatagram& out) {
  out.on_interface = leg.has_interface ? 0 : 1;
  out.stamp_ns = 0;
  bool pktinfo_seen = false;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && !pktinfo_seen &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      pktinfo_seen = true;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      if (leg.has_interface)
        out.on_interface = static_cast<uint32_t>(info.ipi_ifindex) == leg.interface_index ? 1 : 0;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == kStampMessage &&
               out.stamp_ns == 0 && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      // The software stamp is the first timespec of either message.
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.tv_sec >= 0 && ts.tv_nsec >= 0)
        out.stamp_ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u +
                       static_cast<uint64_t>(ts.tv_nsec);
    }
  }
  // A cut datagram or control area proves nothing about the interface.
  if (leg.has_interface && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) out.on_interface = 0;
}

}  // namespace

int receive_datagrams(int fd, const NetEndpoint& leg, RxDatagram* entries, unsigned count) {
  if (entries == nullptr || count == 0) {
    errno = EINVAL;
    return -1;
  }
  if (count > kRxBatchMax) count = kRxBatchMax;
  // Room for the packet-info message and the receive stamp together.
  constexpr size_t kControlBytes = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(kStampBytes);
  iovec parts[kRxBatchMax];
  mmsghdr messages[kRxBatchMax];
  alignas(cmsghdr) unsigned char control[kRxBatchMax][kControlBytes];
  for (unsigned i = 0; i < count; ++i) {
    parts[i] = iovec{entries[i].buffer, kRxBufferBytes};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    messages[i].msg_hdr.msg_controllen = kControlBytes;
  }
  const int n = recvmmsg(fd, messages, count, MSG_DONTWAIT, nullptr);
  if (n < 0) return -1;
  for (int i = 0; i < n; ++i) {
    entries[i].length = messages[i].msg_len;
    read_control(messages[i].msg_hdr, leg, entries[i]);
  }
  return n;
}

int enable_receive_stamps(int fd) {
#ifdef SO_TIMESTAMPING
  // Software stamps taken as the datagram arrives, reported on receive; no
  // stamp at all for one that arrived before stamping was on.
  return set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPING,
                        SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
#else
  return set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
#endif
}

ReceiveClock read_receive_clock() {
  ReceiveClock c;
  timespec real{};
  c.now = monotonic_ns();
  if (c.now == 0 || clock_gettime(CLOCK_REALTIME, &real) != 0 || real.tv_sec < 0) return c;
  const uint64_t real_ns =
      static_cast<uint64_t>(real.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(real.tv_nsec);
  c.real_minus_mono = static_cast<int64_t>(real_ns - c.now);
  return c;
}

uint64_t stamp_to_monotonic(const ReceiveClock& clock, uint64_t stamp_ns) {
  if (stamp_ns == 0 || clock.real_minus_mono == 0) return clock.now;
  // Modulo 2^64 the difference is exact; what does not land in (0, now] is
  // a stamp from before a step of the real-time clock.
  const uint64_t mono = stamp_ns - static_cast<uint64_t>(clock.real_minus_mono);
  return mono != 0 && mono <= clock.now ? mono : clock.now;
}

int sleep_until(uint64_t deadline_ns) {
  const timespec at{static_cast<time_t>(deadline_ns / 1'000'000'000u),
                    static_cast<long>(deadline_ns % 1'000'000'000u)};
  const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

int set_receive_buffer(int fd, int bytes) { return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

ssize_t receive_datagram(int fd, const NetEndpoint& leg, uint8_t* buf, int& on_interface) {
  on_interface = 1;
  if (!leg.has_interface) return recv(fd, buf, kRxBufferBytes, 0);

  iovec part{buf, kRxBufferBytes};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return -1;

  // From here a datagram whose interface cannot be proven is off-interface.
  on_interface = 0;
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    on_interface = static_cast<uint32_t>(info.ipi_ifindex) == leg.interface_index ? 1 : 0;
    break;
  }
  return n;
}

int wait_for_input(pollfd* entries, unsigned count, long timeout_ns) {
  if (timeout_ns < 0) timeout_ns = 0;
  if (timeout_ns > 999'999'999) timeout_ns = 999'999'999;
  // One call: ppoll takes a nanosecond time-out, skips entries with fd -1,
  // has no descriptor ceiling and fills in revents itself.
  const timespec timeout{0, timeout_ns};
  return ppoll(entries, count, &timeout, nullptr);
}

int set_fine_timer_slack() { return prctl(PR_SET_TIMERSLACK, 1'000UL, 0UL, 0UL, 0UL) == 0 ? 0 : -1; }

uint64_t monotonic_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void random_bytes(void* out, size_t length) { arc4random_buf(out, length); }

uint32_t new_ssrc(uint32_t previous) {
  uint32_t value = 0;
  random_bytes(&value, sizeof value);
  if (value == 0) value = 1;
  if (value == previous) value = value == 1 ? 2 : 1;
  return value;
}

int parse_rtp_header(const uint8_t* data, size_t length, RtpHeaderInfo* out) {
  if (data == nullptr || out == nullptr || length < kRtpHeaderBytes || length > 65535) return -1;
  if ((data[0] & 0xC0) != 0x80) return -1;
  const bool padding = (data[0] & 0x20) != 0;
  const bool extension = (data[0] & 0x10) != 0;
  const uint8_t csrc_count = data[0] & 0x0F;

  size_t h = kRtpHeaderBytes + 4u * csrc_count;
  if (h > length) return -1;
  if (extension) {
    if (length - h < 4) return -1;
    const size_t words = static_cast<size_t>(data[h + 2]) << 8 | data[h + 3];
    h += 4;
    if (4 * words > length - h) return -1;
    h += 4 * words;
  }
  if (padding) {
    const uint8_t count = data[length - 1];
    if (count == 0 || count > length - h) return -1;
    length -= count;
  }
  if (length <= h) return -1;

  out->payload_type = data[1] & 0x7F;
  out->marker = data[1] >> 7;
  out->csrc_count = csrc_count;
  out->sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
  out->timestamp = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                   static_cast<uint32_t>(data[6]) << 8 | data[7];
  out->ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
              static_cast<uint32_t>(data[10]) << 8 | data[11];
  out->payload = data + h;
  out->payload_length = length - h;
  return 0;
}

void write_rtp_header(uint8_t* out, bool marker, uint8_t payload_type, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  out[2] = static_cast<uint8_t>(sequence >> 8);
  out[3] = static_cast<uint8_t>(sequence);
  out[4] = static_cast<uint8_t>(timestamp >> 24);
  out[5] = static_cast<uint8_t>(timestamp >> 16);
  out[6] = static_cast<uint8_t>(timestamp >> 8);
  out[7] = static_cast<uint8_t>(timestamp);
  out[8] = static_cast<uint8_t>(ssrc >> 24);
  out[9] = static_cast<uint8_t>(ssrc >> 16);
  out[10] = static_cast<uint8_t>(ssrc >> 8);
  out[11] = static_cast<uint8_t>(ssrc);
}

int send_datagram(int fd, const NetEndpoint& destination, const sockaddr_in& address,
                  const uint8_t* header, size_t header_length, const uint8_t* payload,
                  size_t payload_length) {
  const size_t length = header_length + payload_length;
  const bool via_interface = destination.has_interface && !is_multicast(destination.address);
  ssize_t n;
  if (!via_interface && payload_length == 0) {
    n = sendto(fd, header, header_length, 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
  } else {
    iovec parts[2] = {{const_cast<uint8_t*>(header), header_length},
                      {const_cast<uint8_t*>(payload), payload_length}};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&address);
    msg.msg_namelen = sizeof address;
    msg.msg_iov = parts;
    msg.msg_iovlen = payload_length > 0 ? 2 : 1;
    if (via_interface) {
      // Unicast through a chosen interface: the packet-info message fixes the
      // outgoing interface and the source address for this one send.
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(destination.interface_index);
      info.ipi_spec_dst.s_addr = destination.interface_address;
      info.ipi_addr.s_addr = 0;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    n = sendmsg(fd, &msg, 0);
  }
  return n >= 0 && static_cast<size_t>(n) == length ? 1 : 0;
}

}  // namespace quillon

// --- media thread: scheduling ---
//
// Kept apart from the socket code above: the one place that talks to the
// scheduler. Linux has a fixed-priority class with no notion of a period;
// macOS has a time-constraint policy that is given one.

#ifdef __APPLE__

#include <mach/mach.h>
#include <mach/mach_time.h>
#include <mach/thread_policy.h>
#include <pthread.h>

namespace quillon {

int request_realtime_scheduling(uint64_t period_ns) {
  mach_timebase_info_data_t base{};
  if (period_ns == 0 || mach_timebase_info(&base) != KERN_SUCCESS || base.numer == 0) return 0;
  const auto ticks = [&base](uint64_t ns) {
    return static_cast<uint32_t>(ns * base.denom / base.numer);
  };
  // Every period the thread needs the processor for a while and must be
  // done before the next one: at most half a period of work (the loop uses
  // far less), finished within the period, and preemptible in between.
  thread_time_constraint_policy_data_t policy{};
  policy.period = ticks(period_ns);
  policy.computation = ticks(period_ns / 2);
  policy.constraint = ticks(period_ns);
  policy.preemptible = TRUE;
  const kern_return_t rc =
      thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_TIME_CONSTRAINT_POLICY,
                        reinterpret_cast<thread_policy_t>(&policy),
                        THREAD_TIME_CONSTRAINT_POLICY_COUNT);
  return rc == KERN_SUCCESS ? 1 : 0;
}

}  // namespace quillon

#else  // Linux

#include <sched.h>
#include <sys/resource.h>

namespace quillon {

int request_realtime_scheduling(uint64_t) {
  // SCHED_RESET_ON_FORK: a child or thread started later begins at normal
  // priority instead of inheriting this one. Pid 0 is the calling thread.
  constexpr int kPolicy = SCHED_FIFO | SCHED_RESET_ON_FORK;
  sched_param param{};
  param.sched_priority = kMediaThreadPriority;
  if (sched_setscheduler(0, kPolicy, &param) == 0) return 1;
  // Without CAP_SYS_NICE a user may still take priorities up to its
  // RLIMIT_RTPRIO (limits.conf "rtprio"); a lower ceiling than ours is
  // better than none.
  rlimit ceiling{};
  if (getrlimit(RLIMIT_RTPRIO, &ceiling) != 0 || ceiling.rlim_cur == 0 ||
      ceiling.rlim_cur >= static_cast<rlim_t>(kMediaThreadPriority)) {
    return 0;
  }
  param.sched_priority = static_cast<int>(ceiling.rlim_cur);
  return sched_setscheduler(0, kPolicy, &param) == 0 ? 1 : 0;
}

}  // namespace quillon

#endif
