// The matrix repack under full load: 32 stereo L16 inputs at 6 frames per
// packet (8000 packets per second each, 256,000 in all) into one 64-channel
// stream, on loopback for 10 s; once with A legs only and once with every
// input also on a B leg (the same datagrams again, 512,000 per second); and
// the same with 8 inputs.
// Reports the engine's CPU time, lost and incomplete output slots, and the
// output timing (latency from the input slot's send to the output's arrival,
// and the spacing between output packets). The engine is the real
// QuillonMedia; a paced sender thread and a receiver thread stand in for the
// network. Figures depend on the machine and its load: build Release.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kChannels = 2;
constexpr int kFrames = 6;
constexpr int kBytes = 2;  // L16
constexpr int kPayload = kChannels * kFrames * kBytes;
constexpr uint64_t kIntervalNs = 125'000;  // 6 frames at 48 kHz
constexpr int kSeconds = 10;
constexpr uint32_t kSlots = kSeconds * 8000;
constexpr uint32_t kTs0 = 0x40000000u;

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

void sleep_until(uint64_t ns) {
  timespec t{time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

int udp_socket(uint16_t port, int rcvbuf) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// `count` ports that were free a moment ago (held together so none repeats).
std::vector<uint16_t> free_ports(int count) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    fds.push_back(udp_socket(0, 0));
    ports.push_back(port_of(fds.back()));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// CPU time of a process so far (user + system), seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Engine {
  pid_t pid = -1;
  int in_fd = -1;   // its standard input: closing it stops the engine
  int out_fd = -1;  // its standard output: status lines
};

bool spawn_engine(const std::vector<std::string>& args, Engine& e) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  std::string program = QUILLON_MEDIA_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&e.pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  e.in_fd = in[1];
  e.out_fd = out[0];
  return rc == 0;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The value of "key": in a status line (0 when absent).
unsigned long long field(const std::string& line, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k);
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + k.size()));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void run_repack(benchmark::State& state, int inputs, bool with_b) {
  const int out_payload = inputs * kPayload;
  signal(SIGPIPE, SIG_IGN);
  const int rx = udp_socket(0, 8 << 20);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sndbuf = 8 << 20;
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const std::vector<uint16_t> ports = free_ports(with_b ? 2 * inputs : inputs);

  std::string map;
  for (int c = 1; c <= inputs * kChannels; ++c) map += std::to_string(c) + (c < inputs * kChannels ? "," : "");
  std::vector<std::string> args = {"--repack-pcm-matrix", "l16", "6",
                                   "127.0.0.1:" + std::to_string(port_of(rx)) + ":97", map};
  for (int i = 0; i < inputs; ++i) {
    std::string a = "2:127.0.0.1:" + std::to_string(ports[i]) + ":96";
    if (with_b) a += ",127.0.0.1:" + std::to_string(ports[inputs + i]) + ":96";
    args.push_back(a);
  }
  Engine engine;
  if (!spawn_engine(args, engine) || read_line(engine.out_fd).find("repack_ready") == std::string::npos) {
    state.SkipWithError("the engine did not start");
    return;
  }
  // Status lines are read on their own so the engine never sees a full pipe.
  std::string last_line;
  std::thread status([&] {
    for (std::string line; !(line = read_line(engine.out_fd)).empty();) last_line = line;
  });

  // Datagrams: one per input and leg, header rewritten per slot.
  const int legs = with_b ? 2 : 1;
  const int messages = inputs * legs;
  std::vector<std::vector<uint8_t>> packets(inputs, std::vector<uint8_t>(12 + kPayload));
  for (int i = 0; i < inputs; ++i) {
    uint8_t* d = packets[i].data();
    d[0] = 0x80;
    d[1] = 96;
    const uint32_t ssrc = 0x5000 + i;
    for (int k = 0; k < 4; ++k) d[8 + k] = uint8_t(ssrc >> (24 - 8 * k));
    for (int f = 0; f < kFrames; ++f)
      for (int c = 0; c < kChannels; ++c) {
        d[12 + (f * kChannels + c) * 2] = uint8_t(i + 1);
        d[12 + (f * kChannels + c) * 2 + 1] = uint8_t(c + 1);
      }
  }
  std::vector<sockaddr_in> to(messages);
  std::vector<iovec> iov(messages);
  std::vector<mmsghdr> msgs(messages);
  for (int m = 0; m < messages; ++m) {
    const int i = m % inputs;
    to[m].sin_family = AF_INET;
    to[m].sin_port = htons(ports[m]);
    to[m].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iov[m] = {packets[i].data(), packets[i].size()};
    msgs[m] = {};
    msgs[m].msg_hdr.msg_name = &to[m];
    msgs[m].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs[m].msg_hdr.msg_iov = &iov[m];
    msgs[m].msg_hdr.msg_iovlen = 1;
  }

  std::vector<uint64_t> sent_at(kSlots, 0), received_at(kSlots, 0);
  std::atomic<bool> receiving{true};
  std::atomic<uint64_t> incomplete{0}, outside{0};
  std::thread receiver([&] {
    timeval tv{0, 100'000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(2048);
    while (receiving.load(std::memory_order_relaxed)) {
      const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
      if (n < 12) continue;
      const uint64_t at = now_ns();
      const uint32_t ts = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
      const uint32_t k = (ts - kTs0) / kFrames;
      if (k >= kSlots || n != 12 + out_payload) {
        outside.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // A slot counts as delivered only with every input's samples in it.
      bool complete = true;
      for (int s = 0; s < inputs * kChannels * kFrames && complete; ++s) complete = buf[12 + 2 * s] != 0;
      if (complete) {
        received_at[k] = at;
      } else {
        incomplete.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });

  double cpu = 0;
  uint64_t send_calls = 0, behind = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds(engine.pid);
    const uint64_t start = now_ns() + 1'000'000;
    for (uint32_t k = 0; k < kSlots; ++k) {
      const uint64_t due = start + k * kIntervalNs;
      if (now_ns() < due) sleep_until(due); else ++behind;
      for (int i = 0; i < inputs; ++i) {
        uint8_t* d = packets[i].data();
        const uint16_t seq = uint16_t(k);
        const uint32_t ts = kTs0 + k * kFrames;
        d[2] = uint8_t(seq >> 8);
        d[3] = uint8_t(seq);
        d[4] = uint8_t(ts >> 24);
        d[5] = uint8_t(ts >> 16);
        d[6] = uint8_t(ts >> 8);
        d[7] = uint8_t(ts);
      }
      sent_at[k] = now_ns();
      for (int done = 0; done < messages;) {
        const int n = sendmmsg(tx, msgs.data() + done, unsigned(messages - done), 0);
        ++send_calls;
        if (n <= 0) break;
        done += n;
      }
    }
    usleep(100'000);  // let the last slots leave
    cpu = cpu_seconds(engine.pid) - cpu_before;
    state.SetIterationTime(double(kSlots) * double(kIntervalNs) / 1e9);
  }
  receiving = false;
  receiver.join();
  close(engine.in_fd);
  status.join();
  int wstatus = 0;
  waitpid(engine.pid, &wstatus, 0);
  close(engine.out_fd);
  close(rx);
  close(tx);

  std::vector<double> latency_us, spacing_us;
  uint64_t delivered = 0, previous = 0;
  for (uint32_t k = 0; k < kSlots; ++k) {
    if (received_at[k] == 0) continue;
    ++delivered;
    latency_us.push_back(double(received_at[k] - sent_at[k]) / 1e3);
    if (previous != 0 && received_at[k] > previous) spacing_us.push_back(double(received_at[k] - previous) / 1e3);
    previous = received_at[k];
  }
  state.counters["engine_cpu_s"] = cpu;
  state.counters["engine_cpu_pct"] = 100.0 * cpu / kSeconds;
  state.counters["in_pkts_per_s"] = double(kSlots) * messages / kSeconds;
  state.counters["slots"] = kSlots;
  state.counters["complete_slots"] = double(delivered);
  state.counters["incomplete_slots"] = double(incomplete.load());
  state.counters["lost_slots"] = double(kSlots - delivered - std::min<uint64_t>(incomplete.load(), kSlots - delivered));
  state.counters["latency_p50_us"] = percentile(latency_us, 0.50);
  state.counters["latency_p99_us"] = percentile(latency_us, 0.99);
  state.counters["latency_max_us"] = percentile(latency_us, 1.0);
  state.counters["spacing_p01_us"] = percentile(spacing_us, 0.01);
  state.counters["spacing_p50_us"] = percentile(spacing_us, 0.50);
  state.counters["spacing_p99_us"] = percentile(spacing_us, 0.99);
  state.counters["sender_behind"] = double(behind);
  state.counters["other_out_pkts"] = double(outside.load());
  state.counters["engine_rejected"] = double(field(last_line, "rejected"));
  state.counters["engine_exit"] = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  state.counters["engine_sent"] = double(field(last_line, "sent"));
  state.counters["engine_received"] = double(field(last_line, "received"));
}

// Argument: the number of stereo inputs (32 is the load asked for; fewer
// show where the single media thread keeps up on the machine at hand).
void BM_MatrixRepackStereoL16x6(benchmark::State& state) { run_repack(state, int(state.range(0)), false); }
void BM_MatrixRepackStereoL16x6WithBLegs(benchmark::State& state) {
  run_repack(state, int(state.range(0)), true);
}

BENCHMARK(BM_MatrixRepackStereoL16x6)->Arg(32)->Arg(8)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MatrixRepackStereoL16x6WithBLegs)->Arg(32)->Arg(8)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
