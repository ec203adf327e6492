// End-to-end figures of the real engine on loopback, beside a bare forwarder
// measured in the same run as the floor.
//
//   [QUILLON_BENCH_POLICY=fifo|normal|both] [QUILLON_BENCH_BUSY=N|all]
//   bench_bridge_e2e [SECONDS [ENGINE]]
//
// Streams L24 stereo at 48 kHz (1 ms packets, 288-byte payload) through
// `QuillonMedia l24 RX 96 2 l24 TX 97 1,2`, which passes the payload through
// unchanged, so each packet carries its own send time and index: latency is
// send -> arrival at the test's receiver. The bare forwarder (a
// receive-and-send loop on a thread of this tool) is measured in the same
// run, its phases alternating with the engine's in three rounds. Phases of
// SECONDS each (default 3): both at 1 packet per ms; a search for the highest
// rate the engine sustains (0.5 s trials upward, at most 0.1 % loss, then
// confirmed over a full phase); both at that rate. CPU time is read from
// /proc (per-thread schedstat, in ns): the engine's whole process, the
// forwarder's own thread. Everything stays on 127.0.0.1. Figures only;
// nothing here is a pass/fail test.
//
// QUILLON_BENCH_POLICY (support/policy.h) sets the engine's scheduling
// policy; "both" runs one engine under SCHED_FIFO and one at normal priority
// side by side, their phases alternating with the forwarder's, and the rate
// search runs on the first. QUILLON_BENCH_BUSY holds N cores (or all) with
// busy loops at normal priority while each phase's input is sent;
// QUILLON_BENCH_RATE_SEARCH=0 leaves out the search and the phase at the
// highest rate, for a quick comparison at 1 ms packets. The sender
// and the receiver run under SCHED_FIFO above the engine's priority, the
// sender on an absolute clock, so the figures measure the engine, not them.
// Every row carries the 1-minute load average and the engine's policy as the
// kernel showed it at the end of the phase.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "support/busy.h"
#include "support/policy.h"

namespace {

using quillon::bench::apply_policy;
using quillon::bench::BusyLoops;
using quillon::bench::load_average;
using quillon::bench::process_cpu_ns;
using quillon::bench::thread_cpu_ns;
using quillon::bench::Policy;
using quillon::bench::policy_label;
using quillon::bench::realtime_thread;
using quillon::bench::spawn_with_policy;
using quillon::bench::thread_policy;

// Above the engine's own (15): the input and its timing must not wait for
// the engine.
constexpr int kHarnessPriority = 20;

constexpr uint32_t kFrames = 48;
constexpr size_t kPayload = kFrames * 2 * 3;  // L24 stereo, 1 ms
constexpr size_t kDatagram = 12 + kPayload;

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

int bind_loopback(uint16_t port, uint16_t& bound, int rcvbuf) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  bound = ntohs(sa.sin_port);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t free_port() {
  uint16_t port = 0;
  const int fd = bind_loopback(0, port, 0);
  if (fd >= 0) close(fd);
  return port;
}


// --- the peer under measurement ---

struct Peer {
  virtual ~Peer() = default;
  virtual const char* name() const = 0;
  virtual uint16_t input_port() const = 0;
  virtual uint64_t cpu_ns() const = 0;
  // The policy of the thread that does the work, as the kernel shows it.
  virtual std::string policy() const = 0;
};

// QuillonMedia as a child: standard input held open on a pipe (closing it is
// the stop request), "ready" awaited on standard error.
class EnginePeer : public Peer {
 public:
  EnginePeer(const std::string& path, uint16_t out_port, Policy policy) : policy_(policy) {
    name_ = policy == Policy::as_built ? "engine" : std::string("eng-") + policy_label(policy);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(path, out_port);
  }
  ~EnginePeer() override { stop(); }
  bool ok() const { return pid_ > 0; }
  const char* name() const override { return name_.c_str(); }
  uint16_t input_port() const override { return in_port_; }
  uint64_t cpu_ns() const override { return process_cpu_ns(pid_); }
  std::string policy() const override { return pid_ > 0 ? thread_policy(pid_) : "?"; }

  // Closes standard input and returns the engine's counter line.
  std::string stop() {
    if (pid_ <= 0) return counters_;
    close(stdin_);
    int status = 0;
    std::string err = read_stderr(5000);
    waitpid(pid_, &status, 0);
    close(stderr_);
    pid_ = -1;
    const size_t at = err.find("sent=");
    if (at != std::string::npos) counters_ = err.substr(at, err.find('\n', at) - at);
    return counters_;
  }

 private:
  void start(const std::string& path, uint16_t out_port) {
    in_port_ = free_port();
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    const std::string rx = std::to_string(in_port_), tx = std::to_string(out_port);
    const pid_t pid = spawn_with_policy({path, "l24", rx, "96", "2", "l24", tx, "97", "1,2"},
                                        policy_, in[0], -1, err[1]);
    close(in[0]);
    close(err[1]);
    if (pid < 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(errno));
      close(in[1]), close(err[0]);
      return;
    }
    stdin_ = in[1];
    stderr_ = err[0];
    pid_ = pid;
    const std::string text = read_stderr(10000, "ready\n");
    if (text.find("ready\n") == std::string::npos) {
      // Most likely the input port was taken in between: try another.
      std::fprintf(stderr, "engine did not start: %s", text.c_str());
      close(stdin_);
      waitpid(pid_, nullptr, 0);
      close(stderr_);
      pid_ = -1;
    } else if (!apply_policy(pid_, policy_)) {
      std::fprintf(stderr, "SCHED_FIFO refused for the engine: %s\n", std::strerror(errno));
    }
  }
  std::string read_stderr(int timeout_ms, const char* until = nullptr) {
    std::string text;
    const uint64_t deadline = now_ns() + uint64_t(timeout_ms) * 1'000'000;
    while (now_ns() < deadline) {
      pollfd p{stderr_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = read(stderr_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
      if (until != nullptr && text.find(until) != std::string::npos) break;
    }
    return text;
  }

  Policy policy_;
  std::string name_;
  pid_t pid_ = -1;
  int stdin_ = -1, stderr_ = -1;
  uint16_t in_port_ = 0;
  std::string counters_;
};

// The floor: receive one datagram, send it on, wait when nothing is there.
// Default receive buffer, like the engine's.
class ForwarderPeer : public Peer {
 public:
  explicit ForwarderPeer(uint16_t out_port) {
    fd_ = bind_loopback(0, in_port_, 0);
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    thread_ = std::thread([this, out_port] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      const sockaddr_in to = loopback(out_port);
      uint8_t buf[1500];
      while (!stop_.load(std::memory_order_relaxed)) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
          pollfd p{fd_, POLLIN, 0};
          poll(&p, 1, 100);
          continue;
        }
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~ForwarderPeer() override {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const char* name() const override { return "forwarder"; }
  uint16_t input_port() const override { return in_port_; }
  uint64_t cpu_ns() const override {
    return thread_cpu_ns("/proc/self/task/" + std::to_string(tid_.load()));
  }
  std::string policy() const override { return thread_policy(tid_.load()); }

 private:
  int fd_ = -1;
  uint16_t in_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// --- one measured stream ---

struct Result {
  double rate = 0;
  double load = 0;     // 1-minute load average at the end
  std::string policy;  // the peer's, at the end
  uint64_t sent = 0, received = 0;
  uint64_t cpu_ns = 0;
  std::vector<uint64_t> latencies;  // ns, sorted
  double loss() const { return sent == 0 ? 0 : double(sent - received) / double(sent); }
  double percentile_us(double p) const {
    if (latencies.empty()) return 0;
    const size_t at = std::min(latencies.size() - 1, size_t(double(latencies.size()) * p));
    return double(latencies[at]) / 1e3;
  }
  double cpu_us_per_packet() const { return sent == 0 ? 0 : double(cpu_ns) / 1e3 / double(sent); }
  // One packet is 1 ms of audio.
  double cpu_ms_per_audio_s() const { return sent == 0 ? 0 : double(cpu_ns) / 1e6 / (double(sent) / 1e3); }
  // Adds another measurement at the same rate.
  void add(const Result& o) {
    rate = o.rate;
    load = std::max(load, o.load);
    policy = o.policy;
    sent += o.sent;
    received += o.received;
    cpu_ns += o.cpu_ns;
    latencies.insert(latencies.end(), o.latencies.begin(), o.latencies.end());
    std::sort(latencies.begin(), latencies.end());
  }
};

// The sender's stream continues across phases, so the engine always sees one
// continuous stream (sequence + 1, timestamp + 48).
struct Stream {
  uint16_t seq = 1;
  uint32_t ts = 0;
  uint64_t index = 0;
};

// `busy` loops hold the machine while the input is sent.
Result measure(Peer& peer, int out_fd, Stream& stream, double rate, double seconds, long busy) {
  const uint64_t count = std::max<uint64_t>(1, uint64_t(rate * seconds));
  std::vector<uint64_t> latencies;
  latencies.reserve(count);
  std::atomic<bool> stop{false};
  const uint64_t first_index = stream.index;

  std::thread receiver([&] {
    realtime_thread(kHarnessPriority);
    uint8_t buf[2048];
    while (true) {
      const ssize_t n = recv(out_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (stop.load()) break;
        pollfd p{out_fd, POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      const uint64_t arrival = now_ns();
      if (size_t(n) != kDatagram) continue;
      uint64_t sent_at = 0, index = 0;
      std::memcpy(&sent_at, buf + 12, 8);
      std::memcpy(&index, buf + 20, 8);
      if (index < first_index || index >= first_index + count) continue;  // an earlier phase
      latencies.push_back(arrival - sent_at);
    }
  });

  const uint64_t cpu_before = peer.cpu_ns();
  {
    BusyLoops load(busy, int(seconds) + 5);
    // Slot i is due at t0 + i periods, slept to on an absolute clock; a late
    // wake-up sends at once, so the offered rate is the nominal one.
    std::thread sender([&] {
      realtime_thread(kHarnessPriority);
      const int send_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(peer.input_port());
      uint8_t packet[kDatagram] = {0x80, 96};
      for (size_t i = 28; i < kDatagram; ++i) packet[i] = uint8_t(i * 29);
      const uint32_t ssrc = htonl(0x0BE7C4A1);
      std::memcpy(packet + 8, &ssrc, 4);
      const double period_ns = 1e9 / rate;
      const uint64_t t0 = now_ns() + 2'000'000;
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t due = t0 + uint64_t(double(i) * period_ns);
        const timespec at{time_t(due / 1'000'000'000u), long(due % 1'000'000'000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const uint16_t seq = htons(stream.seq);
        const uint32_t ts = htonl(stream.ts);
        std::memcpy(packet + 2, &seq, 2);
        std::memcpy(packet + 4, &ts, 4);
        const uint64_t sent_at = now_ns();
        std::memcpy(packet + 12, &sent_at, 8);
        std::memcpy(packet + 20, &stream.index, 8);
        sendto(send_fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++stream.seq;
        stream.ts += kFrames;
        ++stream.index;
      }
      close(send_fd);
    });
    sender.join();
  }
  const timespec tail{0, 100'000'000};
  nanosleep(&tail, nullptr);
  const uint64_t cpu_after = peer.cpu_ns();
  const std::string policy = peer.policy();
  stop = true;
  receiver.join();

  Result r;
  r.rate = rate;
  r.load = load_average();
  r.policy = policy;
  r.sent = count;
  r.received = latencies.size();
  r.cpu_ns = cpu_after - cpu_before;
  std::sort(latencies.begin(), latencies.end());
  r.latencies = std::move(latencies);
  return r;
}

void print_row(const char* who, const char* phase, const Result& r) {
  std::printf("%-11s %-14s %9.0f/s %8llu %7llu %6.3f%% %8.1f %8.1f %9.1f %10.2f %10.1f %-8s %5.2f\n",
              who, phase,
              r.rate, static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.sent - r.received), 100.0 * r.loss(),
              r.percentile_us(0.5), r.percentile_us(0.99), r.percentile_us(1.0),
              r.cpu_us_per_packet(), r.cpu_ms_per_audio_s(), r.policy.c_str(), r.load);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string engine_path = argc > 2 ? argv[2] : QUILLON_MEDIA_PATH;
  const std::vector<Policy> policies = quillon::bench::policies_from_env();
  const long busy = quillon::bench::busy_from_env(0, quillon::bench::usable_cores());
  if (!(seconds > 0) || seconds > 600 || policies.empty()) {
    std::fprintf(stderr,
                 "usage: [QUILLON_BENCH_POLICY=fifo|normal|both] [QUILLON_BENCH_BUSY=N|all] "
                 "%s [SECONDS (0..600] [ENGINE]]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  uint16_t out_port = 0;
  const int out_fd = bind_loopback(0, out_port, 4 << 20);  // the test's receiver
  if (out_fd < 0) {
    std::perror("receiver socket");
    return 1;
  }

  std::printf("QuillonMedia l24 -> l24 (map 1,2), 288-byte payload, on 127.0.0.1; %.1f s per phase;"
              " %ld busy loops on %ld usable cores; load %.2f at the start\n",
              seconds, busy, quillon::bench::usable_cores(), load_average());
  std::printf("%-11s %-14s %11s %8s %7s %7s %8s %8s %9s %10s %10s %-8s %5s\n", "peer", "phase",
              "rate", "sent", "lost", "loss", "p50 us", "p99 us", "max us", "cpu us/pk",
              "cpu ms/s", "policy", "load");

  // Every peer lives through the whole run, and their phases alternate in
  // rounds, so a change in the machine's load falls on all alike; the CPU
  // ratio to the forwarder is also given per round, as the median of the
  // rounds' ratios.
  constexpr int kRounds = 5;
  const double slice = seconds / kRounds;
  std::vector<std::unique_ptr<EnginePeer>> engines;
  for (Policy policy : policies) {
    engines.push_back(std::make_unique<EnginePeer>(engine_path, out_port, policy));
    if (!engines.back()->ok()) return 1;
  }
  ForwarderPeer forwarder(out_port);
  std::vector<Peer*> peers;
  for (auto& e : engines) peers.push_back(e.get());
  peers.push_back(&forwarder);
  const size_t n = peers.size();
  std::vector<Stream> streams(n);

  // Each peer's rows over the rounds at `rate`, and each engine's per-round
  // CPU ratio to the forwarder.
  struct Phase {
    std::vector<Result> results;
    std::vector<std::vector<double>> ratios;
  };
  auto alternate = [&](double rate) {
    Phase phase{std::vector<Result>(n), std::vector<std::vector<double>>(n)};
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Result> row(n);
      for (size_t p = 0; p < n; ++p) row[p] = measure(*peers[p], out_fd, streams[p], rate, slice, busy);
      for (size_t p = 0; p < n; ++p) {
        phase.ratios[p].push_back(row[p].cpu_us_per_packet() /
                                  std::max(row[n - 1].cpu_us_per_packet(), 1e-9));
        phase.results[p].add(row[p]);
      }
    }
    return phase;
  };

  const Phase at_1ms = alternate(1000);
  for (size_t p = 0; p < n; ++p) print_row(peers[p]->name(), "1 ms packets", at_1ms.results[p]);
  std::fflush(stdout);
  const char* search = std::getenv("QUILLON_BENCH_RATE_SEARCH");
  if (search != nullptr && std::strcmp(search, "0") == 0) {
    for (size_t e = 0; e < engines.size(); ++e) {
      const Result& r = at_1ms.results[e];
      const std::string counters = engines[e]->stop();
      std::printf("%s's own counters: %s; loss at 1 ms packets: %llu of %llu\n", engines[e]->name(),
                  counters.c_str(), static_cast<unsigned long long>(r.sent - r.received),
                  static_cast<unsigned long long>(r.sent));
    }
    std::printf("load %.2f at the end\n", load_average());
    close(out_fd);
    return 0;
  }

  // The highest rate with at most 0.1 % loss for the first engine: 0.5 s
  // trials upward, then confirmed over the full phase with every peer in
  // turn, stepping down while it loses more.
  const std::vector<double> rates = {1000,  2000,   5000,   10000, 20000,
                                     50000, 100000, 200000, 400000};
  size_t best = 0;
  for (size_t i = 1; i < rates.size(); ++i) {
    const Result trial = measure(*peers[0], out_fd, streams[0], rates[i], 0.5, busy);
    print_row(peers[0]->name(), "search", trial);
    if (trial.loss() > 0.001) break;
    best = i;
  }
  Phase at_max;
  for (;;) {
    at_max = alternate(rates[best]);
    if (at_max.results[0].loss() <= 0.001 || best == 0) break;
    print_row(peers[0]->name(), "not sustained", at_max.results[0]);
    --best;
  }
  const double sustained = rates[best];
  for (size_t p = 0; p < n; ++p) {
    print_row(peers[p]->name(), p == 0 ? "sustained max" : "same rate", at_max.results[p]);
  }
  std::vector<std::string> counters;
  for (auto& e : engines) counters.push_back(e->stop());
  close(out_fd);

  const Result& fwd_1ms = at_1ms.results[n - 1];
  const Result& fwd_max = at_max.results[n - 1];
  for (size_t e = 0; e < engines.size(); ++e) {
    const Result& e_1ms = at_1ms.results[e];
    const Result& e_max = at_max.results[e];
    std::printf("%s's own counters: %s\n", engines[e]->name(), counters[e].c_str());
    std::printf("%s cpu per packet / forwarder's: %.2fx at 1 ms packets (median of rounds %.2fx),"
                " %.2fx at %.0f/s (median of rounds %.2fx)\n",
                engines[e]->name(),
                e_1ms.cpu_us_per_packet() / std::max(fwd_1ms.cpu_us_per_packet(), 1e-9),
                median(at_1ms.ratios[e]),
                e_max.cpu_us_per_packet() / std::max(fwd_max.cpu_us_per_packet(), 1e-9), sustained,
                median(at_max.ratios[e]));
    std::printf("%s loss at 1 ms packets: %llu of %llu\n", engines[e]->name(),
                static_cast<unsigned long long>(e_1ms.sent - e_1ms.received),
                static_cast<unsigned long long>(e_1ms.sent));
  }
  std::printf("%s sustains %.0f packets/s (%.0fx real time); load %.2f at the end\n",
              peers[0]->name(), sustained, sustained / 1000, load_average());
  return 0;
}
