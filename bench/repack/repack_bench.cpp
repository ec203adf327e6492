// The matrix repack under full load: 32 stereo L16 inputs at 6 frames per
// packet (8000 packets per second each, 256,000 in all) into one 64-channel
// stream, on loopback; once with A legs only and once with every input also
// on a B leg (the same datagrams again); and the same with fewer inputs.
//
// The engine's CPU is set against a floor measured in the same run: the
// bare receiver repack_floor, which wakes every 125 us and drains each input
// socket with one recvmmsg, doing nothing else. The two take turns in
// alternating rounds (floor, engine, floor, engine, ...) under the same
// offered load, so a machine that gets busier or quieter during the run
// weighs on both alike. QUILLON_MEDIA in the environment names another
// engine build; QUILLON_MEDIA_BASELINE adds a second build to the turns
// (its figures carry the prefix "base_"), to compare two builds on one busy
// machine; QUILLON_BENCH_STAMPED_FLOOR=1 adds the floor with receive stamps
// on every datagram ("stamped_floor_"), which shows what the stamps alone
// cost. QUILLON_BENCH_ROUNDS (default 3) and QUILLON_BENCH_SECONDS
// (default 5) set the rounds per contestant and the length of a round.
// QUILLON_BENCH_POLICY (support/policy.h) sets the engine's scheduling
// policy; "both" makes the engine under SCHED_FIFO and the engine at normal
// priority two contestants ("fifo_", "normal_") in the same turns.
// QUILLON_BENCH_BUSY=N (or "all", one per usable core) holds the machine
// with busy loops at normal priority while the load is offered, to every
// contestant alike.
//
// The inputs come from repack_sender, which sends with sendmmsg on an
// absolute clock: slot k is due at start + k x 125 us, and a late wake-up
// sends everything due at once, so the offered load is the nominal one.
//
// Reported per case: the 1-minute load average before and after; per
// contestant its CPU time as % of one core (all threads, from the
// scheduler's own run time); cpu_ratio, the engine's CPU over the sum of
// all rounds divided by the floor's, and cpu_ratio_max, the worst round
// against the floor round before it; complete output slots (every input's
// samples present) as % of the slots of a round, the worst round and the
// mean; the latency from a slot's due time to its output packet's arrival
// (p50, p99 over all rounds); the kernel's UDP receive-buffer drops
// (RcvbufErrors of /proc/net/snmp, machine-wide) over the engine's and the
// floor's rounds; the floor's share of the offered datagrams it took, and
// the share of interval boundaries its late passes skipped (the slots a
// release clock doing only the receive work would drop on this machine);
// the sender's late slots. Every round is also written as a line on standard
// error, with the engine's policy as the kernel showed it. Figures depend
// on the machine and its load: build Release and repeat.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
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

#include "support/busy.h"
#include "support/policy.h"

extern char** environ;

namespace {

using quillon::bench::Policy;

constexpr int kChannels = 2;
constexpr int kFrames = 6;
constexpr int kPayload = kChannels * kFrames * 2;  // L16
constexpr uint64_t kIntervalNs = 125'000;         // 6 frames at 48 kHz
constexpr uint32_t kTs0 = 0x40000000u;
constexpr int kSenderThreads = 4;

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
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

// CPU time of a process so far, all its threads, in seconds.
double cpu_seconds(pid_t pid) { return double(quillon::bench::process_cpu_ns(pid)) / 1e9; }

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

using quillon::bench::load_average;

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

// One case: its ports, the engine's arguments, the sender's.
struct Case {
  int inputs = 0;
  bool with_b = false;
  int seconds = 0;
  uint32_t slots = 0;
  int rx = -1;  // the engine's output arrives here
  std::vector<uint16_t> ports;  // A legs, then B legs
  std::vector<std::string> engine_args;
  long busy = 0;  // busy loops while the load is offered
};

// What one round of one contestant gave.
struct Round {
  double cpu_pct = 0;
  double complete_pct = 0;
  unsigned long long rcvbuf_errors = 0;
  unsigned long long offered = 0;
  unsigned long long taken = 0;  // datagrams the contestant reports as received
  unsigned long long sender_late = 0, sender_max_late_us = 0;
  unsigned long long passes = 0, missed = 0;  // the floor's
  unsigned long long sent = 0, rejected = 0;       // the engine's
  int exit_status = 0;
  std::string policy;  // the engine's main thread's, as the kernel showed it
  std::vector<double> latency_us;
};

// Runs the sender once against whatever listens on the case's ports and
// measures the CPU of `pid` from just before the first slot is due to
// 100 ms after the last.
bool offer_load(const Case& c, pid_t pid, Round& round, uint64_t& start) {
  const unsigned long long drops_before = udp_rcvbuf_errors();
  const double cpu_before = cpu_seconds(pid);
  const uint64_t t0 = now_ns();
  start = t0 + 20'000'000;  // room for the sender to start
  std::vector<std::string> args = {std::to_string(start),  std::to_string(kIntervalNs),
                                   std::to_string(c.slots), std::to_string(kSenderThreads),
                                   std::to_string(c.inputs), std::to_string(kChannels),
                                   std::to_string(kFrames), std::to_string(kTs0)};
  for (uint16_t p : c.ports) args.push_back(std::to_string(p));
  Child sender;
  std::string line;
  {
    quillon::bench::BusyLoops busy(c.busy, c.seconds + 5);
    if (!spawn(REPACK_SENDER_PATH, args, sender)) return false;
    close(sender.in_fd);
    line = read_line(sender.out_fd);
    int status = 0;
    waitpid(sender.pid, &status, 0);
    close(sender.out_fd);
  }
  usleep(100'000);  // let the last slots leave
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double elapsed = double(now_ns() - t0) / 1e9;
  round.cpu_pct = elapsed > 0 ? 100.0 * cpu / elapsed : 0;
  round.rcvbuf_errors = udp_rcvbuf_errors() - drops_before;
  round.offered = field(line, "offered=");
  round.sender_late = field(line, "late_slots=");
  round.sender_max_late_us = field(line, "max_late_us=");
  return true;
}

// A floor round: the bare receiver on the input ports.
bool floor_round(const Case& c, bool stamped, Round& round) {
  std::vector<std::string> args = {std::to_string(kIntervalNs)};
  if (stamped) args.insert(args.begin(), "--stamps");
  for (uint16_t p : c.ports) args.push_back(std::to_string(p));
  Child floor;
  if (!spawn(REPACK_FLOOR_PATH, args, floor) || read_line(floor.out_fd) != "ready") return false;
  uint64_t start = 0;
  const bool ok = offer_load(c, floor.pid, round, start);
  close(floor.in_fd);
  const std::string line = read_line(floor.out_fd);
  round.taken = field(line, "received=");
  round.passes = field(line, "passes=");
  round.missed = field(line, "missed=");
  int status = 0;
  waitpid(floor.pid, &status, 0);
  close(floor.out_fd);
  round.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ok;
}

// An engine round: a fresh engine, its output caught and judged slot by slot.
// Starts the engine under `policy` (standard error shared with this tool).
bool spawn_engine(const std::string& program, const std::vector<std::string>& args, Policy policy,
                  Child& c) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return false;
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  c.pid = quillon::bench::spawn_with_policy(argv, policy, in[0], out[1], 2);
  close(in[0]);
  close(out[1]);
  c.in_fd = in[1];
  c.out_fd = out[0];
  return c.pid > 0;
}

bool engine_round(const Case& c, const std::string& program, Policy policy, Round& round) {
  Child engine;
  if (!spawn_engine(program, c.engine_args, policy, engine) ||
      read_line(engine.out_fd).find("repack_ready") == std::string::npos)
    return false;
  if (!quillon::bench::apply_policy(engine.pid, policy)) {
    std::fprintf(stderr, "SCHED_FIFO refused for the engine\n");
  }
  // Status lines are read on their own so the engine never sees a full pipe.
  std::string last_line;
  std::thread status([&] {
    for (std::string line; !(line = read_line(engine.out_fd)).empty();) last_line = line;
  });

  const int out_payload = c.inputs * kPayload;
  std::vector<uint64_t> received_at(c.slots, 0);
  std::atomic<bool> receiving{true};
  // The output is drained every millisecond, as the engine's inputs are,
  // and timed by its receive stamps: a receiver blocked on the socket would
  // be woken by every packet, and the engine's send would pay for that
  // wake-up.
  std::thread receiver([&] {
    constexpr unsigned kBatch = 64;
    static uint8_t buffers[kBatch][2048];
    alignas(cmsghdr) static uint8_t control[kBatch][64];
    iovec parts[kBatch];
    mmsghdr messages[kBatch];
    while (recv(c.rx, buffers[0], sizeof buffers[0], MSG_DONTWAIT) >= 0) {
    }  // what an earlier round left
    uint64_t wake = now_ns();
    for (bool last = false; !last;) {
      last = !receiving.load(std::memory_order_relaxed);
      wake += 1'000'000;
      const timespec at{time_t(wake / 1'000'000'000u), long(wake % 1'000'000'000u)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      timespec real{};
      clock_gettime(CLOCK_REALTIME, &real);
      const int64_t offset = int64_t(real.tv_sec) * 1'000'000'000 + real.tv_nsec - int64_t(now_ns());
      for (int got = kBatch; got == int(kBatch);) {
        for (unsigned m = 0; m < kBatch; ++m) {
          parts[m] = iovec{buffers[m], sizeof buffers[m]};
          messages[m] = mmsghdr{};
          messages[m].msg_hdr.msg_iov = &parts[m];
          messages[m].msg_hdr.msg_iovlen = 1;
          messages[m].msg_hdr.msg_control = control[m];
          messages[m].msg_hdr.msg_controllen = sizeof control[m];
        }
        got = recvmmsg(c.rx, messages, kBatch, MSG_DONTWAIT, nullptr);
        for (int m = 0; m < got; ++m) {
          const uint8_t* buf = buffers[m];
          const unsigned n = messages[m].msg_len;
          uint64_t arrived = 0;
          for (cmsghdr* h = CMSG_FIRSTHDR(&messages[m].msg_hdr); h != nullptr;
               h = CMSG_NXTHDR(&messages[m].msg_hdr, h)) {
            if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec t{};
            std::memcpy(&t, CMSG_DATA(h), sizeof t);
            arrived = uint64_t(int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec - offset);
          }
          if (n < 12 || arrived == 0) continue;
          const uint32_t ts = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
          const uint32_t k = (ts - kTs0) / kFrames;
          if (k >= c.slots || n != unsigned(12 + out_payload)) continue;
          // A slot counts as delivered only with every input's samples in it.
          bool complete = true;
          for (int s = 0; s < c.inputs * kChannels * kFrames && complete; ++s) complete = buf[12 + 2 * s] != 0;
          if (complete) received_at[k] = arrived;
        }
      }
    }
  });

  uint64_t start = 0;
  const bool ok = offer_load(c, engine.pid, round, start);
  round.policy = quillon::bench::thread_policy(engine.pid);
  receiving = false;
  receiver.join();
  close(engine.in_fd);
  status.join();
  int wstatus = 0;
  waitpid(engine.pid, &wstatus, 0);
  close(engine.out_fd);
  round.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  round.taken = field(last_line, "\"received\":");
  round.sent = field(last_line, "\"sent\":");
  round.rejected = field(last_line, "\"rejected\":");

  uint64_t delivered = 0;
  for (uint32_t k = 0; k < c.slots; ++k) {
    if (received_at[k] == 0) continue;
    ++delivered;
    round.latency_us.push_back(double(int64_t(received_at[k] - (start + k * kIntervalNs))) / 1e3);
  }
  round.complete_pct = 100.0 * double(delivered) / double(c.slots);
  return ok;
}

// Per contestant, over its rounds.
struct Tally {
  std::string name;     // counter prefix
  std::string program;  // empty for a floor
  bool stamped = false; // a floor with receive stamps
  Policy policy = Policy::as_built;
  std::vector<Round> rounds;
};

void report(benchmark::State& state, const Tally& floor, const Tally& t) {
  const std::string& p = t.name;
  double cpu = 0, floor_cpu = 0, ratio_max = 0, complete_min = 100, complete_sum = 0;
  unsigned long long drops = 0, taken = 0, offered = 0;
  int exit_worst = 0;
  std::vector<double> latency;
  for (size_t r = 0; r < t.rounds.size(); ++r) {
    const Round& e = t.rounds[r];
    cpu += e.cpu_pct;
    const double f = floor.rounds[std::min(r, floor.rounds.size() - 1)].cpu_pct;
    if (f > 0) ratio_max = std::max(ratio_max, e.cpu_pct / f);
    complete_min = std::min(complete_min, e.complete_pct);
    complete_sum += e.complete_pct;
    drops += e.rcvbuf_errors;
    taken += e.taken;
    offered += e.offered;
    if (e.exit_status != 0) exit_worst = e.exit_status;
    latency.insert(latency.end(), e.latency_us.begin(), e.latency_us.end());
  }
  for (const Round& f : floor.rounds) floor_cpu += f.cpu_pct;
  const double n = double(t.rounds.size());
  state.counters[p + "cpu_pct"] = cpu / n;
  state.counters[p + "cpu_ratio"] = floor_cpu > 0 ? (cpu / n) / (floor_cpu / double(floor.rounds.size())) : 0;
  state.counters[p + "cpu_ratio_max"] = ratio_max;
  state.counters[p + "complete_pct_min"] = complete_min;
  state.counters[p + "complete_pct_mean"] = complete_sum / n;
  state.counters[p + "latency_p50_us"] = percentile(latency, 0.50);
  state.counters[p + "latency_p99_us"] = percentile(latency, 0.99);
  state.counters[p + "rcvbuf_errors"] = double(drops);
  state.counters[p + "received_pct"] = offered > 0 ? 100.0 * double(taken) / double(offered) : 0;
  state.counters[p + "exit"] = exit_worst;
}

void run_repack(benchmark::State& state, int inputs, bool with_b) {
  signal(SIGPIPE, SIG_IGN);
  Case c;
  c.inputs = inputs;
  c.with_b = with_b;
  c.seconds = env_int("QUILLON_BENCH_SECONDS", 5);
  c.slots = uint32_t(c.seconds) * 8000;
  c.busy = quillon::bench::busy_from_env(0, quillon::bench::usable_cores());
  c.rx = udp_socket(0, 8 << 20);
  const int one = 1;
  setsockopt(c.rx, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  const int legs = with_b ? 2 : 1;
  c.ports = free_ports(legs * inputs);
  std::string map;
  for (int ch = 1; ch <= inputs * kChannels; ++ch) map += std::to_string(ch) + (ch < inputs * kChannels ? "," : "");
  c.engine_args = {"--repack-pcm-matrix", "l16", std::to_string(kFrames),
                   "127.0.0.1:" + std::to_string(port_of(c.rx)) + ":97", map};
  for (int i = 0; i < inputs; ++i) {
    std::string a = std::to_string(kChannels) + ":127.0.0.1:" + std::to_string(c.ports[i]) + ":96";
    if (with_b) a += ",127.0.0.1:" + std::to_string(c.ports[inputs + i]) + ":96";
    c.engine_args.push_back(a);
  }

  std::vector<Tally> tallies = {{"floor_", "", false, Policy::as_built, {}}};
  if (env_int("QUILLON_BENCH_STAMPED_FLOOR", 0) == 1) {
    tallies.push_back({"stamped_floor_", "", true, Policy::as_built, {}});
  }
  const std::vector<Policy> policies = quillon::bench::policies_from_env();
  if (policies.empty()) {
    state.SkipWithError("QUILLON_BENCH_POLICY: fifo, normal or both");
    close(c.rx);
    return;
  }
  for (Policy policy : policies) {
    const std::string prefix =
        policy == Policy::as_built ? "" : std::string(quillon::bench::policy_label(policy)) + "_";
    tallies.push_back({prefix, engine_path(), false, policy, {}});
  }
  if (const char* base = std::getenv("QUILLON_MEDIA_BASELINE"); base != nullptr && *base != '\0')
    tallies.push_back({"base_", base, false, Policy::as_built, {}});
  const int rounds = env_int("QUILLON_BENCH_ROUNDS", 3);
  const double load_before = load_average();
  unsigned long long sender_late = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (Tally& t : tallies) {
        Round round;
        const bool ok =
            t.program.empty() ? floor_round(c, t.stamped, round)
                              : engine_round(c, t.program, t.policy, round);
        if (!ok) {
          const std::string what = (t.program.empty() ? "the floor" : t.program) + " did not run";
          state.SkipWithError(what.c_str());
          close(c.rx);
          return;
        }
        sender_late = std::max(sender_late, round.sender_late);
        const std::string who = t.stamped           ? "floor+stamps"
                                : t.program.empty() ? "floor"
                                : t.name.empty()    ? "engine"
                                : t.name == "base_" ? "base"
                                                    : "engine-" + t.name.substr(0, t.name.size() - 1);
        std::fprintf(stderr,
                     "%s x%d round %d %-12s cpu %5.1f%%  complete %7.3f%%  took %llu of %llu  "
                     "sent %llu  rejected %llu  missed slots %llu  rcvbuf drops %llu  "
                     "sender late %llu (max %llu us)  policy %s  load %.2f\n",
                     with_b ? "A+B" : "A", inputs, r + 1, who.c_str(), round.cpu_pct,
                     t.program.empty() ? 0.0 : round.complete_pct, round.taken, round.offered,
                     round.sent, round.rejected, round.missed, round.rcvbuf_errors,
                     round.sender_late, round.sender_max_late_us,
                     round.policy.empty() ? "-" : round.policy.c_str(), load_average());
        t.rounds.push_back(std::move(round));
      }
    }
    state.SetIterationTime(double(rounds) * double(tallies.size()) * double(c.slots) *
                           double(kIntervalNs) / 1e9);
  }
  close(c.rx);

  state.counters["load1_before"] = load_before;
  state.counters["load1_after"] = load_average();
  state.counters["slots_per_round"] = c.slots;
  state.counters["rounds"] = rounds;
  state.counters["busy_loops"] = double(c.busy);
  state.counters["sender_late_slots_max"] = double(sender_late);
  const Tally& floor = tallies[0];
  double floor_cpu = 0;
  unsigned long long floor_taken = 0, floor_offered = 0, floor_drops = 0, passes = 0, missed = 0;
  for (const Round& f : floor.rounds) {
    floor_cpu += f.cpu_pct;
    floor_taken += f.taken;
    floor_offered += f.offered;
    floor_drops += f.rcvbuf_errors;
    passes += f.passes;
    missed += f.missed;
  }
  state.counters["floor_cpu_pct"] = floor_cpu / double(floor.rounds.size());
  state.counters["floor_received_pct"] =
      floor_offered > 0 ? 100.0 * double(floor_taken) / double(floor_offered) : 0;
  state.counters["floor_rcvbuf_errors"] = double(floor_drops);
  state.counters["floor_missed_slot_pct"] =
      passes > 0 ? 100.0 * double(missed) / double(passes + missed) : 0;
  for (size_t i = 1; i < tallies.size(); ++i) {
    if (tallies[i].stamped) {
      double cpu = 0;
      for (const Round& f : tallies[i].rounds) cpu += f.cpu_pct;
      cpu /= double(tallies[i].rounds.size());
      state.counters["stamped_floor_cpu_pct"] = cpu;
      state.counters["stamped_floor_cpu_ratio"] = cpu / (floor_cpu / double(floor.rounds.size()));
      continue;
    }
    report(state, floor, tallies[i]);
  }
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
