/*
 * Implements the helpers declared in test_support.h: a child process on three pipes, loopback UDP,
 * RTP bytes, real-time scheduling for one thread, and two ways of measuring how a machine held a
 * process back. EngineProcess keeps only the parent's pipe ends, with stdout and stderr
 * non-blocking, and every waiting call reaches the child's output through pump(), which appends to
 * out_buf_ and err_buf_ and sets a descriptor to -1 once its stream ends; a negative descriptor is
 * therefore how the other methods tell that a stream is over. reap() records the exit once, and
 * wait_exit() keeps pumping while it waits. StallProbes starts one thread per usable processor;
 * each thread appends only to its own Probe, and stop() sets the shared done_ flag and joins them
 * all before longest_stall() and complete() read the results.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillon::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline`, truncated and clamped at 0, so 0.9 ms left reads as 0;
// every caller treats 0 as expired, and the int suits poll's timeout.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Writing to a child that has gone must fail with EPIPE, not end the test.
void ignore_sigpipe_once() {
  // A function-local static is initialised once even when tests start children from several
  // threads; the ignored disposition then stays for the whole test process, and start_program
  // resets it in each child.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Setting -1 makes a second close harmless, and every reader of the three pipe descriptors takes a
// negative value to mean the stream is closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// When this process runs with a standard stream closed, pipe2 can hand out
// 0, 1 or 2, and a dup2 onto the same number would keep close-on-exec set.
// Moving every end above 2 keeps the child's streams right.
bool pipe_above_stdio(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    // F_DUPFD_CLOEXEC returns the lowest free number from 3 upward, still close-on-exec: with
    // stdin closed, pipe2 may return {0, 5}, and 0 is replaced by 3 or higher.
    const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      ::close(fds[0]), ::close(fds[1]);
      return false;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

}  // namespace

// A preprocessor macro, so the path is fixed when this file is compiled.
const char* engine_path() { return QUILLON_MEDIA_PATH; }

// --- scheduler_times ---

std::optional<SchedulerTimes> scheduler_times(pid_t pid) {
  // Sums the first two schedstat fields of every thread; for example, threads with 5 ms and 3 ms
  // on a processor give 8 ms. An unreadable task directory (a process that is gone) or no readable
  // thread gives nullopt; names beginning with '.' are the "." and ".." entries.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return std::nullopt;
  SchedulerTimes total;
  bool any = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // On a processor, waiting on a run queue, timeslices. A thread that
    // ended between the listing and the read is skipped.
    std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
    uint64_t on_cpu = 0, waiting = 0;
    if (!(f >> on_cpu >> waiting)) continue;
    total.on_cpu_ns += on_cpu;
    total.run_queue_wait_ns += waiting;
    any = true;
  }
  ::closedir(dir);
  if (!any) return std::nullopt;
  return total;
}

// --- StallProbes ---

namespace {
// A wake-up this late is noted; the rest is a timer's ordinary spread.
constexpr std::chrono::microseconds kNotedLag(100);
// The reserve keeps allocation out of the probe loop; past the cap, further late wake-ups are
// dropped and longest_stall cannot see them.
constexpr size_t kMostNoted = 20'000;  // per probe, allocated before it starts
}  // namespace

// With sched_getaffinity failing there are no probes and complete() is false. Each Probe lives on
// the heap so the pointer its thread holds stays valid while probes_ grows.
StallProbes::StallProbes(std::chrono::nanoseconds step, int priority) : step_(step) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &usable)) continue;
    auto probe = std::make_unique<Probe>();
    probe->cpu = cpu;
    probe->late.reserve(kMostNoted);
    Probe* p = probe.get();
    probe->thread = std::thread([this, p, priority] { run(*p, priority); });
    probes_.push_back(std::move(probe));
  }
}

StallProbes::~StallProbes() { stop(); }

void StallProbes::stop() {
  // Each probe sees the flag at its next wake-up, so stop() returns roughly one step after it is
  // called; the joins also make every late entry visible to the readers.
  done_ = true;
  for (auto& p : probes_)
    if (p->thread.joinable()) p->thread.join();
}

// Pinning and priority are recorded per probe rather than required, so complete() can tell the
// caller whether the figures cover every processor.
void StallProbes::run(Probe& p, int priority) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(p.cpu, &one);
  p.pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  const RealtimeScope realtime(priority);
  p.realtime = realtime.granted();
  // next advances by exactly step_, so wake-ups do not drift. With a 250 us step, a 20 ms stall
  // gives one lag of about 20 ms; without the reset below, the following targets would still lie
  // in the past, and the same stall would be noted some 80 more times with shrinking lags.
  auto next = Clock::now();
  while (!done_.load(std::memory_order_relaxed)) {
    next += step_;
    std::this_thread::sleep_until(next);
    const auto woke = Clock::now();
    const auto lag = std::chrono::duration_cast<std::chrono::nanoseconds>(woke - next);
    if (lag >= kNotedLag && p.late.size() < kMostNoted) p.late.push_back({woke, lag});
    // One stall is noted once, with its whole length.
    if (lag > step_) next = woke;
  }
}

// Each noted wake-up covers [woke - lag, woke], clipped to [from, to]: a wake-up at 30 ms with a
// 20 ms lag against a window of [15, 40] counts 15 ms. A cpu of -1 takes every probe; nothing
// overlapping gives 0.
std::chrono::nanoseconds StallProbes::longest_stall(int cpu, Clock::time_point from,
                                                    Clock::time_point to) const {
  std::chrono::nanoseconds most{0};
  for (const auto& p : probes_) {
    if (cpu >= 0 && p->cpu != cpu) continue;
    for (const Late& l : p->late) {
      const auto begin = std::max(l.woke - l.lag, from);
      const auto end = std::min(l.woke, to);
      if (end > begin) most = std::max(most, std::chrono::nanoseconds(end - begin));
    }
  }
  return most;
}

bool StallProbes::complete() const {
  for (const auto& p : probes_)
    if (!p->pinned || !p->realtime) return false;
  // No probes at all (affinity unreadable) also counts as incomplete.
  return !probes_.empty();
}

// --- RealtimeScope ---

RealtimeScope::RealtimeScope(int priority) {
  // Timer slack is set before the policy and independently of it, so a refused SCHED_FIFO still
  // gets the 1 us slack; old_slack_ stays negative when it could not be read, and then the
  // destructor leaves the slack alone.
  old_slack_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (old_slack_ >= 0) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  old_policy_ = sched_getscheduler(0);
  sched_param p{};
  // When the old policy or priority cannot be read, no change is attempted, so there is never a
  // policy that could not be put back.
  if (old_policy_ < 0 || sched_getparam(0, &p) != 0) return;
  old_priority_ = p.sched_priority;
  sched_param want{};
  want.sched_priority = priority;
  // With pid 0 this acts on the calling thread only; the reset-on-fork flag is part of the policy
  // value, which is why sched_getscheduler then reports it together with SCHED_FIFO.
  granted_ = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &want) == 0;
}

RealtimeScope::~RealtimeScope() {
  if (granted_) {
    sched_param p{};
    p.sched_priority = old_priority_;
    // A thread without CAP_SYS_NICE may not clear reset-on-fork again; it
    // then keeps it, which only affects children it starts later.
    if (sched_setscheduler(0, old_policy_, &p) != 0) {
      (void)sched_setscheduler(0, old_policy_ | SCHED_RESET_ON_FORK, &p);
    }
  }
  if (old_slack_ >= 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(old_slack_), 0UL, 0UL, 0UL);
}

// --- EngineProcess ---

EngineProcess::~EngineProcess() {
  // SIGKILL cannot be caught, so the blocking reap returns and no zombie is left behind.
  if (running()) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_all();
}

void EngineProcess::close_all() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool EngineProcess::start(const std::vector<std::string>& args) {
  return start_program(engine_path(), args);
}

bool EngineProcess::start_program(const std::string& program, const std::vector<std::string>& args) {
  // pid_ stays set after the child has been reaped, so each object starts at most one child, even
  // once it has exited.
  if (pid_ > 0) {
    error_ = "EngineProcess already started";
    ADD_FAILURE() << error_;
    return false;
  }
  ignore_sigpipe_once();

  // All ends close-on-exec, so children spawned by parallel tests in this
  // process never inherit another child's pipe (which would hide its EOF).
  int in[2], out[2], err[2];
  // Each failure closes the pipes made so far and reads errno before any other call can change it.
  if (!pipe_above_stdio(in)) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ADD_FAILURE() << error_;
    return false;
  }
  if (!pipe_above_stdio(out)) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(in[0]), ::close(in[1]);
    ADD_FAILURE() << error_;
    return false;
  }
  if (!pipe_above_stdio(err)) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    ADD_FAILURE() << error_;
    return false;
  }
  // The flag lives on the pipe's open file description, which the child
  // inherits through the dup2 below.
  if (stdin_nonblocking_) fcntl(in[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 results in the child have no close-on-exec, unlike the original ends, so only
  // descriptors 0, 1 and 2 reach the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The child starts with default dispositions and nothing blocked (unless
  // asked for), whatever this test process did (an ignored SIGPIPE would
  // otherwise be inherited).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : blocked_signals_) sigaddset(&mask, sig);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn ignores the mask and default sets above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed whatever rc is: a parent still holding out[1] or err[1] would keep
  // that stream from ever reaching end of file.
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    error_ = "posix_spawn " + program + ": " + std::strerror(rc);
    ADD_FAILURE() << error_;
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Non-blocking reads let pump() empty a pipe and stop at EAGAIN. The stdin end stays blocking,
  // so a write larger than the pipe's room waits for the child to read.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  return true;
}

// Loops over partial writes; a child that has closed its stdin makes write fail with EPIPE, since
// SIGPIPE is ignored here.
bool EngineProcess::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_fd_ < 0) return false;
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void EngineProcess::close_stdin() { close_fd(in_fd_); }

bool EngineProcess::pump(Millis timeout) {
  // poll skips entries whose descriptor is negative, so a pipe that has already ended costs
  // nothing.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  int rc;
  do {
    rc = ::poll(fds, 2, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  // A timeout or a poll error reads nothing but still returns true; false means only that both
  // pipes have ended.
  if (rc <= 0) return true;
  int* owned[2] = {&out_fd_, &err_fd_};
  std::string* bufs[2] = {&out_buf_, &err_buf_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up also sets revents; the read then returns 0 and the descriptor is closed.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(*owned[i], chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      close_fd(*owned[i]);  // end of the stream or a read error
      break;
    }
  }
  return true;
}

// The buffer is searched first, so lines already pumped come back without waiting. After
// "one\ntwo\nthr" the calls return "one", then "two", and "thr" waits for a newline or the end of
// stdout. A zero timeout never pumps.
std::optional<std::string> EngineProcess::read_stdout_line(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) {
      if (out_buf_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(out_buf_);
      return rest;
    }
    const int left = remaining_ms(deadline);
    if (left == 0) return std::nullopt;
    pump(Millis(left));
  }
}

// Searches everything stderr delivered since the start, so text that arrived before the call
// counts; false once stderr ends without it.
bool EngineProcess::wait_stderr_contains(std::string_view needle, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (err_buf_.find(needle) != std::string::npos) return true;
    const int left = remaining_ms(deadline);
    if (left == 0 || err_fd_ < 0) return false;
    pump(Millis(left));
  }
}

const std::string& EngineProcess::stderr_text() {
  pump(Millis(0));
  return err_buf_;
}

const std::string& EngineProcess::stdout_text() {
  pump(Millis(0));
  return out_buf_;
}

// True at once when both pipes have already ended.
bool EngineProcess::read_to_end(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const int left = remaining_ms(deadline);
    if (left == 0) return false;
    pump(Millis(left));
  }
  return true;
}

// Once reaped, it keeps answering true; WNOHANG on a running child gives rc 0 and false. SIGTERM
// (15) is stored as 143.
bool EngineProcess::reap(bool block) {
  if (pid_ <= 0 || reaped_) return reaped_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
    term_signal_ = 0;
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
    status_ = 128 + term_signal_;
  }
  return true;
}

// After the first exit is collected, later calls return the same stored status straight away.
int EngineProcess::wait_exit(Millis timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    const int left = remaining_ms(deadline);
    if (left == 0) return -1;
    // Keep draining the pipes so the child cannot block on a full one; the
    // short poll bounds how late the exit is noticed when it writes nothing.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      pump(Millis(left < 10 ? left : 10));
    } else {
      ::usleep(2000);
    }
  }
  // The child has ended; collect what it left in the pipes (a grandchild
  // holding them open is cut off by the bound).
  read_to_end(Millis(remaining_ms(deadline) + 1000));
  return status_;
}

bool EngineProcess::signal(int sig) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!running()) return false;
  return ::kill(pid_, sig) == 0;
}

// --- UdpSocket ---

UdpSocket::UdpSocket(uint16_t port) {
  // Any failure leaves fd_ at -1, so ok() is false; getsockname reads back the port the kernel
  // chose when port is 0.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return;
  }
  // Room for bursts of 1 ms packets while a test is busy elsewhere.
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The buffer request's result is not checked, and the kernel may cap the size it grants.
  fd_ = fd;
  port_ = ntohs(sa.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::send_to(uint16_t port, const std::vector<uint8_t>& bytes) {
  return send_to("127.0.0.1", port, bytes);
}

bool UdpSocket::send_to(const char* address, uint16_t port, const std::vector<uint8_t>& bytes) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &to.sin_addr) != 1) return false;
  // Tests stay on loopback, whatever address a caller passes.
  if ((ntohl(to.sin_addr.s_addr) >> 24) != 127) {
    ADD_FAILURE() << "UdpSocket sends only to loopback (127.0.0.0/8), not " << address;
    return false;
  }
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n >= 0 && static_cast<size_t>(n) == bytes.size();
}

std::optional<std::vector<uint8_t>> UdpSocket::recv(Millis timeout) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes poll answer at once, so recv(Millis(0)) only checks what is already
    // queued.
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65535);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // A datagram that was announced but is no longer there loops back to poll with the time that
      // remains.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    buf.resize(static_cast<size_t>(n));
    last_source_port_ = ntohs(from.sin_port);
    return buf;
  }
}

size_t UdpSocket::drain() {
  size_t count = 0;
  char buf[65535];
  while (fd_ >= 0 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++count;
  return count;
}

// --- RtpPacket ---

namespace {

// Network byte order, most significant byte first.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// No bounds check here: parse() checks the lengths before each read.
uint16_t get16(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
}

uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint32_t>(get16(in, at)) << 16 | get16(in, at + 2);
}

}  // namespace

std::vector<uint8_t> RtpPacket::build() const {
  std::vector<uint8_t> out;
  // CC has four bits: with 17 CSRCs the header says 1 and only the first is written.
  const size_t cc = csrcs.size() & 0x0F;
  // Version 2 in the top bits; the test's packet with padding, extension and one CSRC gives
  // 0x80|0x20|0x10|1 = 0xB1, and its second byte 0x80|97 = 0xE1.
  out.push_back(static_cast<uint8_t>(0x80 | (padding != 0 ? 0x20 : 0) | (extension ? 0x10 : 0) | cc));
  out.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F)));
  put16(out, sequence);
  put32(out, timestamp);
  put32(out, ssrc);
  for (size_t i = 0; i < cc; ++i) put32(out, csrcs[i]);
  if (extension) {
    put16(out, extension_profile);
    put16(out, static_cast<uint16_t>(extension_words.size()));
    for (uint32_t w : extension_words) put32(out, w);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  // Padding of N is N-1 zero bytes and then N itself, so a padding of 1 is the count byte alone.
  if (padding != 0) {
    out.insert(out.end(), padding - 1u, 0);
    out.push_back(padding);
  }
  return out;
}

std::optional<RtpPacket> RtpPacket::parse(const std::vector<uint8_t>& d) {
  // The top two bits must hold version 2, and the fixed header needs 12 bytes.
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  RtpPacket p;
  const size_t cc = d[0] & 0x0F;
  p.marker = (d[1] & 0x80) != 0;
  p.payload_type = d[1] & 0x7F;
  p.sequence = get16(d, 2);
  p.timestamp = get32(d, 4);
  p.ssrc = get32(d, 8);
  size_t at = 12;
  if (d.size() < at + 4 * cc) return std::nullopt;
  for (size_t i = 0; i < cc; ++i, at += 4) p.csrcs.push_back(get32(d, at));
  size_t end = d.size();
  if ((d[0] & 0x10) != 0) {
    if (end - at < 4) return std::nullopt;
    p.extension = true;
    p.extension_profile = get16(d, at);
    const size_t words = get16(d, at + 2);
    at += 4;
    // The remaining bytes must hold `words` whole 32-bit words.
    if ((end - at) / 4 < words) return std::nullopt;
    for (size_t i = 0; i < words; ++i, at += 4) p.extension_words.push_back(get32(d, at));
  }
  if ((d[0] & 0x20) != 0) {
    p.padding = d[end - 1];
    // The count in the last byte must be 1 or more and fit after the header and extension: the
    // test's 29-byte datagram has at = 24, a count of 3, end 26, and payload bytes 24 and 25.
    if (p.padding == 0 || p.padding > end - at) return std::nullopt;
    end -= p.padding;
  }
  if (end <= at) return std::nullopt;
  p.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(end));
  return p;
}

// The state letter follows the name's closing parenthesis, found from the right because a name may
// itself contain ')' or spaces. A missing stat file gives an empty line, and polling simply goes
// on until the bound of 5000 tries.
bool wait_process_stopped(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'T')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

uint16_t free_udp_port() {
  UdpSocket probe;
  // On failure port_ stays 0, which is what is returned, with the gtest failure already recorded.
  EXPECT_TRUE(probe.ok());
  return probe.port();
}

}  // namespace quillon::test
