// Helpers for tests that talk to the engine from outside.
//
//  EngineProcess  runs QuillonMedia (or any program) with its three standard
//                 streams on pipes. Standard input stays open until
//                 close_stdin() (the engine stops when it ends); stdout lines
//                 and stderr text are read with time-outs; the destructor
//                 kills (SIGKILL) and reaps a child that is still running.
//                 Output is pumped into buffers while waiting, so a child
//                 never blocks on a full pipe. One object per child, used
//                 from one thread.
//  UdpSocket      a loopback UDP socket (127.0.0.1, port 0 = ephemeral) to
//                 feed the engine and catch what it sends.
//  RtpPacket      builds RTP datagrams (optionally with CSRCs, extension and
//                 padding) and parses them, written from RFC 3550 alone so a
//                 test does not check the engine's parser with itself.
//  RealtimeScope  runs the calling thread of a test that must act on time
//                 (a clock-exact sender, a deadline it must meet) under
//                 SCHED_FIFO where the system allows it, for one scope.
//  scheduler_times  how long a process has run and waited for a processor,
//                 so a test can tell a machine that held it from a fault.
//  StallProbes    a thread pinned to each processor noting how late it
//                 wakes: hold-ups a process's own accounting does not show.
//
// Link the library `quillon_test_support`. Every time-out is a bound, never
// an expected duration: the helpers return as soon as the condition holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::test {

using Millis = std::chrono::milliseconds;

// Path of the engine built with the tests.
const char* engine_path();

class EngineProcess {
 public:
  EngineProcess() = default;
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Starts the engine with `args` after the program name. False (and a gtest
  // failure message in last_error()) when it cannot be spawned.
  bool start(const std::vector<std::string>& args);
  // Starts any program; argv[0] is `program`.
  bool start_program(const std::string& program, const std::vector<std::string>& args);
  // Set before start: the child's standard input is a non-blocking
  // descriptor, as when a terminal shared with a non-blocking output is.
  void set_stdin_nonblocking(bool on) { stdin_nonblocking_ = on; }
  // Set before start: signals the child starts with blocked, as when a
  // supervising program spawns it from a thread that blocks them (by
  // default nothing is blocked).
  void set_blocked_signals(std::vector<int> signals) { blocked_signals_ = std::move(signals); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  const std::string& last_error() const { return error_; }

  // Writes bytes to the child's standard input. False when it is closed or
  // the child no longer reads (SIGPIPE is ignored in the test process).
  bool write_stdin(std::string_view bytes);
  // Closes the child's standard input: the engine's stop request.
  void close_stdin();

  // The next complete stdout line (without its newline), or nullopt when
  // none arrives within `timeout` or stdout ended. A last line without a
  // newline is returned once stdout has ended.
  std::optional<std::string> read_stdout_line(Millis timeout);
  // Waits until stderr contains `needle`; true when it does.
  bool wait_stderr_contains(std::string_view needle, Millis timeout);
  // Everything stderr delivered so far (after pumping what is ready).
  const std::string& stderr_text();
  // Everything stdout delivered so far that read_stdout_line has not taken.
  const std::string& stdout_text();
  // Reads both pipes until they end or `timeout` passes; true when both ended.
  bool read_to_end(Millis timeout);

  // Waits for the child to exit. Returns its exit status (0..255), 128 + the
  // signal number when a signal ended it, or -1 when it is still running
  // after `timeout`. Output is collected to the end of both pipes.
  int wait_exit(Millis timeout);
  // Signal number that ended the child, 0 when it exited normally or runs.
  int term_signal() const { return term_signal_; }
  // Sends a signal to the running child; false when it has been reaped.
  bool signal(int sig);

 private:
  // Reads whatever both pipes hold, waiting at most `timeout` for the first
  // data. Returns false when neither pipe is open.
  bool pump(Millis timeout);
  bool reap(bool block);
  void close_all();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int term_signal_ = 0;
  bool stdin_nonblocking_ = false;
  std::vector<int> blocked_signals_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::string error_;
};

class UdpSocket {
 public:
  // Binds 127.0.0.1:`port` (0 = an ephemeral port). ok() tells whether it worked.
  explicit UdpSocket(uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // Sends one datagram to 127.0.0.1:`port` (or `address`, dotted IPv4, which
  // must be loopback). True when the whole datagram was sent.
  bool send_to(uint16_t port, const std::vector<uint8_t>& bytes);
  bool send_to(const char* address, uint16_t port, const std::vector<uint8_t>& bytes);
  // The next datagram within `timeout` (up to 65535 bytes), or nullopt.
  std::optional<std::vector<uint8_t>> recv(Millis timeout);
  // Source port of the datagram recv() returned last.
  uint16_t last_source_port() const { return last_source_port_; }
  // Discards every datagram already queued; returns how many.
  size_t drain();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t last_source_port_ = 0;
};

// For its lifetime, the calling thread runs under SCHED_FIFO at `priority`
// (with reset-on-fork: a child it starts, the engine included, begins at
// normal priority) and with a 1 us timer slack, where the system allows it
// (root, or a RLIMIT_RTPRIO of at least `priority`); the destructor puts
// both back. A test whose own timing matters on a busy machine asks with it
// and, where it is refused, judges the timing it got (granted() tells).
// The thread must sleep between its actions: a spinning real-time thread
// would take its processor from everything else.
class RealtimeScope {
 public:
  explicit RealtimeScope(int priority = 10);
  ~RealtimeScope();
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
  bool granted() const { return granted_; }

 private:
  bool granted_ = false;
  int old_policy_ = 0;
  int old_priority_ = 0;
  long old_slack_ = -1;
};

// How the threads of a process have spent their time since each started,
// summed over /proc/PID/task/*/schedstat (ns). Taken before and after a
// span, the difference in the wait bounds how long the machine kept the
// process, runnable, from a processor in it. What this does not show: a
// sleeper woken late because its processor was taken away (by the host of
// a virtual machine, say) counts as neither, and a processor taken away
// while the process ran counts as running (see StallProbes).
struct SchedulerTimes {
  uint64_t on_cpu_ns = 0;
  uint64_t run_queue_wait_ns = 0;
};
// nullopt where the system keeps no such figures or the process is gone.
std::optional<SchedulerTimes> scheduler_times(pid_t pid);
// Waits until process `pid` is held stopped (state T, after SIGSTOP),
// bounded by about 5 s. It looks every millisecond: the moment it answers
// bounds when the process stopped. False when it never did.
bool wait_process_stopped(pid_t pid);

// One thread pinned to each processor this process may use, under
// SCHED_FIFO at `priority` where the system allows it, waking every `step`
// and noting each wake-up that came late. A processor taken from
// everything on it (by the host of a virtual machine, by interrupts, by
// work of a higher priority) shows as a late wake-up of its probe, where
// the process that lost it sees a sleeper that woke late, which looks the
// same as one that chose to sleep longer. Below the priority of the process
// under watch a probe never holds it up, but that process's own work on
// the processor delays the probe too. Each probe wakes for a few
// microseconds per step.
class StallProbes {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StallProbes(std::chrono::nanoseconds step = std::chrono::microseconds(250),
                       int priority = 10);
  ~StallProbes();
  StallProbes(const StallProbes&) = delete;
  StallProbes& operator=(const StallProbes&) = delete;

  // Stops and joins the probes; what they saw stays readable.
  void stop();
  // After stop(): the longest stretch of [from, to] for which processor
  // `cpu` (any, when -1) kept its probe from waking.
  std::chrono::nanoseconds longest_stall(int cpu, Clock::time_point from,
                                         Clock::time_point to) const;
  // Whether every probe got its processor and its priority.
  bool complete() const;

 private:
  struct Late {
    Clock::time_point woke;
    std::chrono::nanoseconds lag;
  };
  struct Probe {
    int cpu = -1;
    bool pinned = false;
    bool realtime = false;
    std::vector<Late> late;
    std::thread thread;
  };
  void run(Probe& probe, int priority);

  std::chrono::nanoseconds step_;
  std::atomic<bool> done_{false};
  std::vector<std::unique_ptr<Probe>> probes_;
};

// A loopback UDP port nothing is bound to right now: the kernel's pick,
// released at once (0, with a gtest failure, when no socket could be made).
uint16_t free_udp_port();

// An RTP packet as plain fields (RFC 3550 section 5.1).
struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 96;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x01020304;
  std::vector<uint32_t> csrcs;           // CC = size (at most 15)
  bool extension = false;                // X bit with the words below
  uint16_t extension_profile = 0;
  std::vector<uint32_t> extension_words; // L = size
  uint8_t padding = 0;                   // P bit and this many padding bytes (count included)
  std::vector<uint8_t> payload;

  // The datagram: fixed header, CSRCs, extension, payload, padding.
  std::vector<uint8_t> build() const;
  // Reads a datagram written by build() or by the engine; nullopt when it is
  // not a well-formed RTP version 2 packet with at least one payload byte.
  static std::optional<RtpPacket> parse(const std::vector<uint8_t>& datagram);
};

}  // namespace quillon::test
