// The resampled output on a busy machine: how much of 96 kHz input comes out
// of the resampler, and how often its output restarts under pressure, while
// busy loops hold every usable core.
//
//   [QUILLON_BENCH_POLICY=fifo|normal|both] [QUILLON_BENCH_BUSY=N|all]
//   bench_resampled_busy [--seconds S] [--rounds R] [--busy N] [ENGINE...]
//
// Each ENGINE is a QuillonMedia path (default: the engine built beside this
// tool), run as `l24 RX 96 2 l24 TX 97 1,2 --pcm-rate 96000
// --pcm-output-rate 48000 --json-status` once under each policy that
// QUILLON_BENCH_POLICY names (support/policy.h; default "both": SCHED_FIFO,
// then normal priority). In each round every engine and policy gets S
// seconds (default 10) of input in turn, R rounds (default 3), with N busy
// loops (--busy, else QUILLON_BENCH_BUSY, else one per usable core; 0 for a
// quiet machine) spinning at normal priority from just before the input
// starts until it has been sent.
//
// The sender is clock-exact: one 1 ms packet of 96 stereo L24 frames at
// start + k ms, slept to with an absolute clock, from a thread that asks for
// SCHED_FIFO above the engine's priority (and says when it was refused and
// how late its slots came), so the figure measures the engine, not the
// sender. The receiver counts every output frame, on a real-time thread of
// its own. Per run: the 1-minute load average, the engine's scheduling
// policy as the kernel shows it, audio out (output frames / half the input
// frames: 48 kHz out of 96 kHz in), the longest gap between two output
// packets as the receiver saw them (a stall of the machine shows there and
// in the sender's lateness alike), the output's lateness p50 and p99 (an
// output packet's arrival against its stream's own clock, its RTP timestamp
// at 48 kHz, counted from the earliest packet of the stream: how well the
// paced output keeps its deadlines), the engine's CPU time per input packet
// (all its threads, from the scheduler's own count), and the engine's own
// counters from its final status line: pressure events, source resets,
// underruns, packets dropped for pressure. Everything stays on 127.0.0.1.
// Figures only; nothing here is a pass/fail test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/busy.h"
#include "support/loopback.h"
#include "support/policy.h"

namespace {

using quillon::bench::apply_policy;
using quillon::bench::bind_loopback;
using quillon::bench::load_average;
using quillon::bench::Policy;
using quillon::bench::policy_label;
using quillon::bench::process_cpu_ns;
using quillon::bench::spawn_with_policy;
using quillon::bench::thread_policy;
using quillon::bench::BusyLoops;
using quillon::bench::free_port;
using quillon::bench::realtime_thread;
using quillon::bench::usable_cores;

constexpr uint32_t kInFrames = 96;                // 1 ms at 96 kHz
constexpr size_t kInPayload = kInFrames * 2 * 3;  // stereo L24
constexpr size_t kOutFrameBytes = 2 * 3;          // stereo L24
constexpr uint64_t kOutRate = 48000;              // Hz
// Above the engine's own (15): the input must not wait for the engine.
constexpr int kHarnessPriority = 20;

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

timespec at_ns(uint64_t t) { return timespec{time_t(t / 1'000'000'000u), long(t % 1'000'000'000u)}; }

// The number after `"key":` in a status line (0 when absent).
unsigned long long field(const std::string& line, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k);
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + k.size(), nullptr, 10);
}

// One engine process: standard input held open (closing it is the stop
// request), standard output read line by line on a thread of its own.
class Engine {
 public:
  Engine(const std::string& path, Policy policy, uint16_t out_port) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(path, policy, out_port);
  }
  ~Engine() { stop(); }
  bool ok() const { return pid_ > 0; }
  uint16_t input_port() const { return in_port_; }
  pid_t pid() const { return pid_; }

  // Closes standard input, waits for the end, returns the last status line.
  std::string stop() {
    if (pid_ <= 0) return last_;
    close(stdin_);
    if (reader_.joinable()) reader_.join();
    waitpid(pid_, nullptr, 0);
    close(stdout_);
    pid_ = -1;
    return last_;
  }

 private:
  void start(const std::string& path, Policy policy, uint16_t out_port) {
    in_port_ = free_port();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return;
    }
    const std::string rx = std::to_string(in_port_), tx = std::to_string(out_port);
    const pid_t pid = spawn_with_policy({path, "l24", rx, "96", "2", "l24", tx, "97", "1,2",
                                         "--pcm-rate", "96000", "--pcm-output-rate", "48000",
                                         "--json-status"},
                                        policy, in[0], out[1], -1);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]), close(out[0]);
      return;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    pid_ = pid;
    const std::string ready = read_line(10'000);
    if (ready.find("\"event\":\"ready\"") == std::string::npos) {
      // Most likely the input port was taken in between: try another.
      close(stdin_);
      waitpid(pid_, nullptr, 0);
      close(stdout_);
      pid_ = -1;
      return;
    }
    if (!apply_policy(pid_, policy)) std::fprintf(stderr, "SCHED_FIFO refused for the engine\n");
    reader_ = std::thread([this] {
      for (std::string line; !(line = read_line(-1)).empty();) last_ = line;
    });
  }
  // The next line, or "" at the end or after `timeout_ms` (-1: no limit).
  std::string read_line(int timeout_ms) {
    std::string line;
    const uint64_t end = now_ns() + uint64_t(timeout_ms < 0 ? 0 : timeout_ms) * 1'000'000;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      const int wait = timeout_ms < 0 ? 1000 : int(std::max<int64_t>(0, int64_t(end - now_ns()) / 1'000'000));
      if (timeout_ms >= 0 && now_ns() >= end) return "";
      if (poll(&p, 1, wait) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  uint16_t in_port_ = 0;
  std::string buffer_, last_;
  std::thread reader_;
};

struct RunResult {
  std::string policy;
  double load = 0;  // 1-minute load average at the end of the input
  uint64_t cpu_ns = 0;
  std::vector<uint64_t> lateness;  // ns, sorted
  double lateness_us(double p) const {
    if (lateness.empty()) return 0;
    return double(lateness[std::min(lateness.size() - 1, size_t(double(lateness.size()) * p))]) / 1e3;
  }
  uint64_t in_packets() const { return in_frames / kInFrames; }
  double cpu_us_per_packet() const { return in_frames == 0 ? 0 : double(cpu_ns) / 1e3 / double(in_packets()); }
  bool sender_realtime = false;
  uint64_t sender_worst_late_us = 0;
  uint64_t worst_gap_us = 0;  // between two output packets, as the receiver saw them
  uint64_t in_frames = 0, out_frames = 0, out_packets = 0, streams = 0;
  unsigned long long pressure = 0, resets = 0, underruns = 0, dropped = 0, valid = 0, faults = 0;
  double audio_pct() const { return in_frames == 0 ? 0 : 100.0 * double(out_frames) / (double(in_frames) / 2); }
};

RunResult run_once(const std::string& path, Policy policy, double seconds, long busy) {
  RunResult r;
  uint16_t out_port = 0;
  const int out_fd = bind_loopback(out_port, 4 << 20);
  if (out_fd < 0) return r;
  Engine engine(path, policy, out_port);
  if (!engine.ok()) {
    std::fprintf(stderr, "engine %s did not start\n", path.c_str());
    close(out_fd);
    return r;
  }

  std::atomic<bool> receiving{true};
  // Per output stream: arrival minus the stream's own clock (its RTP
  // timestamp at 48 kHz), kept from the stream's earliest packet.
  std::vector<int64_t> offsets;
  std::vector<size_t> stream_starts;
  offsets.reserve(size_t(seconds * 2000) + 1000);  // 1 ms output packets, with room
  std::thread receiver([&] {
    realtime_thread(kHarnessPriority);
    uint8_t buf[2048];
    uint32_t ssrc = 0;
    uint64_t last_at = 0;
    uint32_t ts0 = 0;
    while (receiving.load(std::memory_order_relaxed)) {
      pollfd p{out_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      for (ssize_t n; (n = recv(out_fd, buf, sizeof buf, MSG_DONTWAIT)) > 12;) {
        const uint64_t at = now_ns();
        if (r.out_packets > 0) r.worst_gap_us = std::max(r.worst_gap_us, (at - last_at) / 1000);
        last_at = at;
        const uint32_t s = uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
        const uint32_t ts = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
        if (r.out_packets == 0 || s != ssrc) {
          ++r.streams;
          stream_starts.push_back(offsets.size());
          ts0 = ts;
        }
        ssrc = s;
        offsets.push_back(int64_t(at) - int64_t(uint64_t(ts - ts0) * 1'000'000'000u / kOutRate));
        ++r.out_packets;
        r.out_frames += uint64_t(n - 12) / kOutFrameBytes;
      }
    }
  });

  const uint64_t packets = uint64_t(seconds * 1000);
  std::atomic<bool> realtime_sender{false};
  std::atomic<uint64_t> worst_late{0};
  const uint64_t cpu_before = process_cpu_ns(engine.pid());
  {
    BusyLoops load(busy, int(seconds) + 5);
    // The packets: a 1 kHz sine at half scale on both channels.
    std::thread sender([&] {
      realtime_sender = realtime_thread(kHarnessPriority);
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(engine.input_port());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      uint8_t packet[12 + kInPayload] = {0x80, 96};
      const uint32_t ssrc = htonl(0x5A3B1E01);
      std::memcpy(packet + 8, &ssrc, 4);
      const uint64_t t0 = now_ns() + 20'000'000;
      for (uint64_t k = 0; k < packets; ++k) {
        const uint64_t due = t0 + k * 1'000'000;
        const timespec t = at_ns(due);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
        const uint64_t late = now_ns() - due;
        if (late > worst_late.load()) worst_late = late;
        const uint16_t seq = htons(uint16_t(k));
        const uint32_t ts = htonl(uint32_t(k * kInFrames));
        std::memcpy(packet + 2, &seq, 2);
        std::memcpy(packet + 4, &ts, 4);
        for (uint32_t f = 0; f < kInFrames; ++f) {
          const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * double(k * kInFrames + f) / 96000.0);
          const int32_t s = int32_t(std::lrint(v * 8388607.0));
          for (int ch = 0; ch < 2; ++ch) {
            uint8_t* q = packet + 12 + (f * 2 + ch) * 3;
            q[0] = uint8_t(s >> 16), q[1] = uint8_t(s >> 8), q[2] = uint8_t(s);
          }
        }
        sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      close(fd);
    });
    sender.join();
    r.policy = thread_policy(engine.pid());
    r.load = load_average();
  }
  // What the engine still holds leaves within its pacing's depth.
  const timespec tail{0, 200'000'000};
  nanosleep(&tail, nullptr);
  r.cpu_ns = process_cpu_ns(engine.pid()) - cpu_before;
  const std::string last = engine.stop();
  receiving = false;
  receiver.join();
  close(out_fd);
  stream_starts.push_back(offsets.size());
  for (size_t s = 0; s + 1 < stream_starts.size(); ++s) {
    const auto first = offsets.begin() + ptrdiff_t(stream_starts[s]);
    const auto end = offsets.begin() + ptrdiff_t(stream_starts[s + 1]);
    if (first == end) continue;
    const int64_t earliest = *std::min_element(first, end);
    for (auto o = first; o != end; ++o) r.lateness.push_back(uint64_t(*o - earliest));
  }
  std::sort(r.lateness.begin(), r.lateness.end());

  r.sender_realtime = realtime_sender.load();
  r.sender_worst_late_us = worst_late.load() / 1000;
  r.in_frames = packets * kInFrames;
  r.pressure = field(last, "src_pressure_events");
  r.resets = field(last, "source_resets");
  r.underruns = field(last, "src_underruns");
  r.dropped = field(last, "src_pressure_dropped");
  r.valid = field(last, "valid_input");
  r.faults = field(last, "src_faults");
  if (last.find("\"final\":true") == std::string::npos) r.policy += " (no final line)";
  return r;
}

void print_row(const std::string& label, int round, const RunResult& r) {
  std::printf("%-14s %5d %-8s %6s %5.2f %9llu %9llu %8.1f %8.1f %9.2f %8.3f%% %8llu %7llu %9llu %8llu "
              "%7llu %6llu\n",
              label.c_str(), round, r.policy.c_str(), r.sender_realtime ? "FIFO" : "OTHER", r.load,
              static_cast<unsigned long long>(r.sender_worst_late_us),
              static_cast<unsigned long long>(r.worst_gap_us), r.lateness_us(0.5),
              r.lateness_us(0.99), r.cpu_us_per_packet(), r.audio_pct(), r.pressure, r.resets,
              r.underruns, r.dropped, static_cast<unsigned long long>(r.streams), r.faults);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int rounds = 3;
  long busy = quillon::bench::busy_from_env(usable_cores(), usable_cores());
  const std::vector<Policy> policies = quillon::bench::policies_from_env({Policy::fifo, Policy::normal});
  std::vector<std::string> engines;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--busy" && i + 1 < argc) {
      busy = std::atol(argv[++i]);
    } else if (!a.empty() && a[0] != '-') {
      engines.push_back(a);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R] [--busy N] [ENGINE...]\n", argv[0]);
      return 2;
    }
  }
  if (!(seconds > 0) || seconds > 600 || rounds < 1 || busy < 0 || policies.empty()) {
    std::fprintf(stderr, "seconds 0..600, rounds >= 1, busy >= 0, QUILLON_BENCH_POLICY fifo|normal|both\n");
    return 2;
  }
  if (engines.empty()) engines = {QUILLON_MEDIA_PATH};
  // One contestant per engine and policy, in turn.
  struct Contestant {
    std::string path, label;
    Policy policy;
  };
  std::vector<Contestant> contestants;
  for (size_t e = 0; e < engines.size(); ++e) {
    for (Policy p : policies) {
      std::string label;
      if (engines.size() > 1) label.append("#").append(std::to_string(e + 1)).append(" ");
      label.append(policy_label(p));
      contestants.push_back({engines[e], label, p});
    }
  }
  if (engines.size() > 1) {
    for (size_t e = 0; e < engines.size(); ++e) std::printf("#%zu: %s\n", e + 1, engines[e].c_str());
  }
  signal(SIGPIPE, SIG_IGN);

  std::printf("96 kHz L24 stereo -> resampler -> 48 kHz L24, %.0f s per run, %ld busy loops on %ld usable"
              " cores; load %.2f at the start\n",
              seconds, busy, usable_cores(), load_average());
  std::printf("%-14s %5s %-8s %6s %5s %9s %9s %8s %8s %9s %9s %8s %7s %9s %8s %7s %6s\n", "engine",
              "round", "policy", "sender", "load", "late us", "gap us", "p50 us", "p99 us",
              "cpu us/pk", "audio", "pressure", "resets", "underruns", "dropped", "streams", "faults");
  std::vector<std::vector<RunResult>> results(contestants.size());
  for (int round = 1; round <= rounds; ++round) {
    for (size_t c = 0; c < contestants.size(); ++c) {
      const RunResult r = run_once(contestants[c].path, contestants[c].policy, seconds, busy);
      print_row(contestants[c].label, round, r);
      std::fflush(stdout);
      results[c].push_back(r);
    }
  }
  std::printf("summary (per contestant over %d rounds; lateness over all rounds' packets):\n", rounds);
  for (size_t c = 0; c < contestants.size(); ++c) {
    double lo = 100, hi = 0, load = 0;
    unsigned long long pressure = 0, pressure_max = 0;
    uint64_t cpu = 0, packets = 0;
    RunResult all;
    for (const RunResult& r : results[c]) {
      lo = std::min(lo, r.audio_pct());
      hi = std::max(hi, r.audio_pct());
      load = std::max(load, r.load);
      pressure += r.pressure;
      pressure_max = std::max(pressure_max, r.pressure);
      cpu += r.cpu_ns;
      packets += r.in_packets();
      all.lateness.insert(all.lateness.end(), r.lateness.begin(), r.lateness.end());
    }
    std::sort(all.lateness.begin(), all.lateness.end());
    std::printf("  %s: lateness p50 %.1f us p99 %.1f us, cpu %.2f us per input packet, audio out"
                " %.3f%%..%.3f%%, pressure restarts %llu in all (at most %llu per run), load at most %.2f\n",
                contestants[c].label.c_str(), all.lateness_us(0.5), all.lateness_us(0.99),
                packets == 0 ? 0.0 : double(cpu) / 1e3 / double(packets), lo, hi, pressure,
                pressure_max, load);
  }
  return 0;
}
