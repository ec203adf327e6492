// The matrix repack under full load: 32 stereo L16 inputs at 6 frames per
// packet (8000 packets per second each, 256,000 in all) into one 64-channel
// stream, on loopback for 10 s; once with A legs only and once with every
// input also on a B leg (the same datagrams again); and the same with fewer
// inputs.
// The engine is the real QuillonMedia (QUILLON_MEDIA in the environment
// names another build, to compare two of them on one machine). The inputs
// come from repack_sender, a small C program that sends with sendmmsg on an
// absolute clock: slot k is due at start + k x 125 us, and a late wake-up
// sends everything due at once, so the offered load is the nominal one.
// Reported per case: offered and received packets, complete output slots
// (every input's samples present) of all slots, the engine's CPU time as %
// of one core, the latency from a slot's due time to its output packet's
// arrival (p50, p99), and the kernel's UDP receive-buffer drops
// (RcvbufErrors of /proc/net/snmp, machine-wide) over the run.
// Figures depend on the machine and its load: build Release and repeat.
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
#include <cstdlib>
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
constexpr int kPayload = kChannels * kFrames * 2;  // L16
constexpr uint64_t kIntervalNs = 125'000;         // 6 frames at 48 kHz
constexpr int kSeconds = 10;
constexpr uint32_t kSlots = kSeconds * 8000;
constexpr uint32_t kTs0 = 0x40000000u;
constexpr int kSenderThreads = 4;

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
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

// The machine's UDP RcvbufErrors so far (the "Udp:" rows of /proc/net/snmp).
unsigned long long udp_rcvbuf_errors() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value)
    if (name == "RcvbufErrors") return std::stoull(value);
  return 0;
}

struct Child {
  pid_t pid = -1;
  int in_fd = -1;   // its standard input (the engine stops when it ends)
  int out_fd = -1;  // its standard output
};

bool spawn(const std::string& program, const std::vector<std::string>& args, Child& c) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  c.in_fd = in[1];
  c.out_fd = out[0];
  return rc == 0;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The number after `key` in `line` (0 when absent).
unsigned long long field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

std::string engine_path() {
  const char* other = std::getenv("QUILLON_MEDIA");
  return other != nullptr && *other != '\0' ? other : QUILLON_MEDIA_PATH;
}

void run_repack(benchmark::State& state, int inputs, bool with_b) {
  const int out_payload = inputs * kPayload;
  signal(SIGPIPE, SIG_IGN);
  const int rx = udp_socket(0, 8 << 20);
  const int legs = with_b ? 2 : 1;
  const std::vector<uint16_t> ports = free_ports(legs * inputs);

  std::string map;
  for (int c = 1; c <= inputs * kChannels; ++c) map += std::to_string(c) + (c < inputs * kChannels ? "," : "");
  std::vector<std::string> args = {"--repack-pcm-matrix", "l16", std::to_string(kFrames),
                                   "127.0.0.1:" + std::to_string(port_of(rx)) + ":97", map};
  for (int i = 0; i < inputs; ++i) {
    std::string a = std::to_string(kChannels) + ":127.0.0.1:" + std::to_string(ports[i]) + ":96";
    if (with_b) a += ",127.0.0.1:" + std::to_string(ports[inputs + i]) + ":96";
    args.push_back(a);
  }
  Child engine;
  if (!spawn(engine_path(), args, engine) || read_line(engine.out_fd).find("repack_ready") == std::string::npos) {
    state.SkipWithError("the engine did not start");
    return;
  }
  // Status lines are read on their own so the engine never sees a full pipe.
  std::string last_line;
  std::thread status([&] {
    for (std::string line; !(line = read_line(engine.out_fd)).empty();) last_line = line;
  });

  std::vector<uint64_t> received_at(kSlots, 0);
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

  double cpu = 0, elapsed = 0;
  unsigned long long drops = 0;
  std::string sender_line;
  uint64_t start = 0;
  for (auto _ : state) {
    const unsigned long long drops_before = udp_rcvbuf_errors();
    const double cpu_before = cpu_seconds(engine.pid);
    const uint64_t t0 = now_ns();
    start = t0 + 20'000'000;  // room for the sender to start
    std::vector<std::string> sargs = {std::to_string(start), std::to_string(kIntervalNs), std::to_string(kSlots),
                                      std::to_string(kSenderThreads), std::to_string(inputs),
                                      std::to_string(kChannels), std::to_string(kFrames), std::to_string(kTs0)};
    for (uint16_t p : ports) sargs.push_back(std::to_string(p));
    Child sender;
    if (!spawn(REPACK_SENDER_PATH, sargs, sender)) {
      state.SkipWithError("the sender did not start");
      break;
    }
    close(sender.in_fd);
    sender_line = read_line(sender.out_fd);
    int sstatus = 0;
    waitpid(sender.pid, &sstatus, 0);
    close(sender.out_fd);
    usleep(100'000);  // let the last slots leave
    cpu = cpu_seconds(engine.pid) - cpu_before;
    elapsed = double(now_ns() - t0) / 1e9;
    drops = udp_rcvbuf_errors() - drops_before;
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

  std::vector<double> latency_us;
  uint64_t delivered = 0;
  for (uint32_t k = 0; k < kSlots; ++k) {
    if (received_at[k] == 0) continue;
    ++delivered;
    latency_us.push_back(double(int64_t(received_at[k] - (start + k * kIntervalNs))) / 1e3);
  }
  state.counters["offered_pkts"] = double(field(sender_line, "offered="));
  state.counters["received_pkts"] = double(field(last_line, "\"received\":"));
  state.counters["slots"] = kSlots;
  state.counters["complete_slots"] = double(delivered);
  state.counters["complete_pct"] = 100.0 * double(delivered) / kSlots;
  state.counters["incomplete_slots"] = double(incomplete.load());
  state.counters["engine_sent"] = double(field(last_line, "\"sent\":"));
  state.counters["engine_cpu_pct"] = elapsed > 0 ? 100.0 * cpu / elapsed : 0;
  state.counters["latency_p50_us"] = percentile(latency_us, 0.50);
  state.counters["latency_p99_us"] = percentile(latency_us, 0.99);
  state.counters["rcvbuf_errors"] = double(drops);
  state.counters["sender_late_slots"] = double(field(sender_line, "late_slots="));
  state.counters["sender_errors"] = double(field(sender_line, "send_errors="));
  state.counters["engine_rejected"] = double(field(last_line, "\"rejected\":"));
  state.counters["engine_exit"] = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  state.counters["other_out_pkts"] = double(outside.load());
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
