// The test helpers themselves, against ordinary programs (sh, cat) and
// hand-written RTP bytes, so a fault here is not mistaken for an engine fault.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/rtp_wrap.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

constexpr Millis kBound(10000);

// stdin reaches the child; stdout comes back line by line; the end of
// stdin ends cat with status 0.
TEST(EngineProcessHelper, PipesLinesThroughCat) {
  EngineProcess p;
  ASSERT_TRUE(p.start_program("/bin/cat", {}));
  ASSERT_TRUE(p.write_stdin("one\ntwo\nthr"));
  EXPECT_EQ(p.read_stdout_line(kBound), "one");
  EXPECT_EQ(p.read_stdout_line(kBound), "two");
  EXPECT_FALSE(p.read_stdout_line(Millis(50)).has_value()) << "no newline yet";
  ASSERT_TRUE(p.write_stdin("ee\n"));
  EXPECT_EQ(p.read_stdout_line(kBound), "three");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(kBound), 0);
  EXPECT_FALSE(p.read_stdout_line(Millis(0)).has_value());
}

// Exit status, stderr text and a last line without a newline.
TEST(EngineProcessHelper, ExitStatusAndStderr) {
  EngineProcess p;
  ASSERT_TRUE(p.start_program("/bin/sh", {"-c", "printf 'oops\\n' >&2; printf 'tail'; exit 3"}));
  EXPECT_TRUE(p.wait_stderr_contains("oops", kBound));
  EXPECT_EQ(p.wait_exit(kBound), 3);
  EXPECT_EQ(p.stderr_text(), "oops\n");
  EXPECT_EQ(p.read_stdout_line(Millis(0)), "tail");
  EXPECT_FALSE(p.running());
}

// A signal that ends the child reads as 128 + its number; a child that does
// not end in time gives -1 and is killed by the destructor.
TEST(EngineProcessHelper, SignalsAndTimeouts) {
  {
    EngineProcess p;
    ASSERT_TRUE(p.start_program("/bin/sleep", {"30"}));
    EXPECT_EQ(p.wait_exit(Millis(20)), -1);
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(kBound), 128 + SIGTERM);
    EXPECT_EQ(p.term_signal(), SIGTERM);
    EXPECT_FALSE(p.signal(SIGTERM)) << "already reaped";
  }
  pid_t pid;
  {
    EngineProcess p;
    ASSERT_TRUE(p.start_program("/bin/sleep", {"30"}));
    pid = p.pid();
  }
  EXPECT_NE(kill(pid, 0), 0) << "the destructor reaped the child";
}

// The child starts with SIGPIPE at its default even though this process
// ignores it (an ignored disposition would survive exec).
TEST(EngineProcessHelper, ChildGetsDefaultSigpipe) {
  EngineProcess p;
  ASSERT_TRUE(p.start_program("/bin/sh", {"-c", "exec grep SigIgn /proc/self/status"}));
  const auto line = p.read_stdout_line(kBound);
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(line->rfind("SigIgn:", 0), 0u) << *line;
  const unsigned long long ignored = std::stoull(line->substr(7), nullptr, 16);
  EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, 0u);
  EXPECT_EQ(p.wait_exit(kBound), 0);
}

EngineProcess* g_process = nullptr;
bool g_started = true;

// A program that cannot be spawned is a test failure naming the cause.
TEST(EngineProcessHelper, MissingProgramFailsToStart) {
  EngineProcess p;
  g_process = &p;
  EXPECT_NONFATAL_FAILURE(g_started = g_process->start_program("/nonexistent/program", {}),
                          "posix_spawn");
  EXPECT_FALSE(g_started);
  EXPECT_FALSE(p.running());
}

UdpSocket* g_udp = nullptr;
bool g_udp_result = true;

// Loopback datagrams both ways, with the sender's port visible.
TEST(UdpSocketHelper, SendsAndReceivesOnLoopback) {
  UdpSocket a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  g_udp = &a;
  EXPECT_NE(a.port(), 0);
  ASSERT_TRUE(a.send_to(b.port(), {1, 2, 3}));
  const auto got = b.recv(kBound);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(b.last_source_port(), a.port());
  EXPECT_FALSE(b.recv(Millis(0)).has_value());
  ASSERT_TRUE(a.send_to(b.port(), {4}));
  ASSERT_TRUE(a.send_to(b.port(), {5}));
  EXPECT_EQ(b.recv(kBound), std::vector<uint8_t>{4});
  EXPECT_EQ(b.recv(kBound), std::vector<uint8_t>{5});
  // drain() discards what is queued.
  ASSERT_TRUE(a.send_to(b.port(), {6}));
  pollfd ready{b.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, static_cast<int>(kBound.count())), 1);
  EXPECT_EQ(b.drain(), 1u);
  EXPECT_FALSE(b.recv(Millis(0)).has_value());
  // Only loopback destinations are allowed.
  EXPECT_NONFATAL_FAILURE(g_udp_result = g_udp->send_to("192.0.2.1", 9, {1}), "loopback");
  EXPECT_FALSE(g_udp_result);
}

// Builder bytes against RFC 3550 by hand; the parser reads them back.
TEST(RtpPacketHelper, BuildsAndParsesRfc3550Layout) {
  RtpPacket p;
  p.marker = true;
  p.payload_type = 97;
  p.sequence = 0x0102;
  p.timestamp = 0x03040506;
  p.ssrc = 0x0708090A;
  p.csrcs = {0x0B0C0D0E};
  p.extension = true;
  p.extension_profile = 0xBEDE;
  p.extension_words = {0x11223344};
  p.payload = {0xAA, 0xBB};
  p.padding = 3;
  const std::vector<uint8_t> expected = {
      0xB1, 0xE1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,  // V2 P X CC1, M PT97
      0x0B, 0x0C, 0x0D, 0x0E,                                                  // CSRC
      0xBE, 0xDE, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44,                          // extension
      0xAA, 0xBB,                                                              // payload
      0x00, 0x00, 0x03};                                                       // padding
  EXPECT_EQ(p.build(), expected);
  const auto back = RtpPacket::parse(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->payload, p.payload);
  EXPECT_EQ(back->csrcs, p.csrcs);
  EXPECT_EQ(back->extension_words, p.extension_words);
  EXPECT_EQ(back->padding, 3);
  EXPECT_TRUE(back->marker);
  EXPECT_EQ(back->timestamp, p.timestamp);
  EXPECT_FALSE(RtpPacket::parse({0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).has_value())
      << "no payload";
}

// Differences of sequence numbers and timestamps across the wrap, where
// plain integer subtraction goes wrong: 0 after 65535 is one step on, and
// so is 0x00 after 0xFF in a sequence number's low byte, though the bytes
// subtracted as ints differ by -255.
TEST(RtpWrapHelper, DeltasAcrossTheWrap) {
  struct SeqRow {
    uint16_t a, b, delta;
  } seq_rows[] = {
      {1001, 1000, 1}, {0, 65535, 1}, {0x0100, 0x00FF, 1}, {4, 65530, 10},
      {65535, 0, 65535}, {7, 7, 0},
  };
  for (const SeqRow& r : seq_rows) {
    SCOPED_TRACE(std::to_string(r.a) + " - " + std::to_string(r.b));
    EXPECT_EQ(seq_delta(r.a, r.b), r.delta);
  }
  struct TsRow {
    uint32_t a, b, delta;
  } ts_rows[] = {
      {1048, 1000, 48}, {0, 0xFFFFFFFFu, 1}, {42, 0xFFFFFFFAu, 48},
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu}, {9, 9, 0},
  };
  for (const TsRow& r : ts_rows) {
    SCOPED_TRACE(std::to_string(r.a) + " - " + std::to_string(r.b));
    EXPECT_EQ(ts_delta(r.a, r.b), r.delta);
  }
  // The sequence number read from a datagram is the whole 16 bits: packets
  // 0x00FF and 0x0100 are one step apart, their low bytes are not.
  const std::vector<uint8_t> first = {0x80, 97, 0x00, 0xFF, 0, 0, 0, 0};
  const std::vector<uint8_t> next = {0x80, 97, 0x01, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(rtp_sequence_of(first), 0x00FF);
  EXPECT_EQ(rtp_sequence_of(next), 0x0100);
  EXPECT_EQ(seq_delta(rtp_sequence_of(next), rtp_sequence_of(first)), 1);
}

// Where the system allows it, the scope's thread runs SCHED_FIFO with a
// 1 us timer slack, a child started inside it begins at normal priority,
// and policy and slack are back as they were after the scope.
TEST(RealtimeScopeHelper, HoldsForTheScopeOnly) {
  const int policy_before = sched_getscheduler(0);
  const long slack_before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  {
    RealtimeScope realtime(10);
    if (!realtime.granted()) GTEST_SKIP() << "this process may not use SCHED_FIFO";
    EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
    sched_param p{};
    ASSERT_EQ(sched_getparam(0, &p), 0);
    EXPECT_EQ(p.sched_priority, 10);
    EngineProcess child;
    ASSERT_TRUE(child.start_program("/bin/sleep", {"30"}));
    EXPECT_EQ(sched_getscheduler(child.pid()), SCHED_OTHER);
  }
  EXPECT_EQ(sched_getscheduler(0), policy_before);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack_before);
}

// A process's scheduler times are read from its threads and never go back;
// a process that spins has run; one that is gone has none.
TEST(SchedulerTimesHelper, ReadsAProcessAndNotAGoneOne) {
  const auto first = scheduler_times(getpid());
  if (!first) GTEST_SKIP() << "this system keeps no per-thread scheduling figures";
  const auto until = std::chrono::steady_clock::now() + Millis(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  const auto second = scheduler_times(getpid());
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->on_cpu_ns, first->on_cpu_ns);
  EXPECT_GE(second->run_queue_wait_ns, first->run_queue_wait_ns);
  EngineProcess child;
  ASSERT_TRUE(child.start_program("/bin/true", {}));
  const pid_t pid = child.pid();
  EXPECT_EQ(child.wait_exit(kBound), 0);
  EXPECT_FALSE(scheduler_times(pid).has_value());
}

// A processor taken from its probe (here by a thread of higher priority
// spinning on it for 20 ms) shows as a stall of about that length there,
// not on another processor.
TEST(StallProbesHelper, SeeAProcessorTakenFromThem) {
  using namespace std::chrono;
  const int cpu = sched_getcpu();
  StallProbes probes(microseconds(250), 10);
  std::this_thread::sleep_for(Millis(20));
  steady_clock::time_point taken, given_back;
  {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::thread hog([&] {
      if (sched_setaffinity(0, sizeof one, &one) != 0) return;
      RealtimeScope above(30);
      if (!above.granted()) return;
      taken = steady_clock::now();
      while (steady_clock::now() < taken + Millis(20)) {
      }
      given_back = steady_clock::now();
    });
    hog.join();
  }
  std::this_thread::sleep_for(Millis(5));
  probes.stop();
  if (!probes.complete() || given_back == steady_clock::time_point{})
    GTEST_SKIP() << "this process may not pin SCHED_FIFO threads";
  EXPECT_GE(probes.longest_stall(cpu, taken, given_back), Millis(19));
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  for (int other = 0; other < CPU_SETSIZE; ++other) {
    if (other == cpu || !CPU_ISSET(other, &usable)) continue;
    EXPECT_LT(probes.longest_stall(other, taken, given_back), Millis(19)) << "processor " << other;
    break;
  }
}

}  // namespace
}  // namespace quillon::test
