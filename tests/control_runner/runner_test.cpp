// The engine runner against fake engines: outcomes by exit, signal, stop
// and standard-error text; status lines as the reader delivers them; what
// the child inherits; failures of the exit query and of reader threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control_runner/launchers.h"
#include "control_runner/processes.h"
#include "control_runner/punctuality.h"
#include "control_runner/script_dir.h"
#include "runner.h"

namespace kestova {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUnexpected = "Audio processing stopped unexpectedly.";

// A JSON string of `count` copies of `c`, built by appending (GCC 12 at -O3
// misreads "\"" + std::string(...) under -Wrestrict).
std::string quoted(std::size_t count, char c) {
  std::string out = "\"";
  out.append(count, c);
  out += '"';
  return out;
}

// Runs one engine to its end on this thread, with a drainer standing in for
// the monitor so that the reader is never held up by a full queue.
class RunnerTest : public ::testing::Test {
 protected:
  RunOutcome run(const std::string& path, bool stop_first = false,
                 const EngineCommandLine& args = {"--json-status"},
                 const ThreadLauncher& launcher = system_thread_launcher()) {
    shared_ = std::make_shared<EngineShared>();
    if (stop_first) shared_->stop_requested.store(true);
    values_.clear();
    std::atomic<bool> done{false};
    std::thread drainer([&] {
      for (;;) {
        const bool last = done.load();
        std::optional<json> v;
        {
          MutexLock lock(shared_->status_receiver_mutex);
          v = shared_->status_receiver->try_receive();
        }
        if (v) {
          values_.push_back(std::move(*v));
          continue;
        }
        if (last) return;
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    const Clock::time_point begin = Clock::now();
    RunOutcome outcome;
    try {
      outcome = run_engine(path, args, shared_, launcher);
    } catch (...) {
      done = true;
      drainer.join();
      throw;
    }
    elapsed_ = Clock::now() - begin;
    done = true;
    drainer.join();
    return outcome;
  }

  test::ScriptDir dir_;
  std::shared_ptr<EngineShared> shared_;
  std::vector<json> values_;
  Clock::duration elapsed_{};
};

// How a run ends, by what the engine does and writes on standard error.
TEST_F(RunnerTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::string body;
    bool stop_first;
    std::optional<std::string> failure;  // nothing: success
  } cases[] = {
      {"exit0", "echo 'Bridge input A setup: noise' >&2; exit 0", false, std::nullopt},
      {"setup_failure", "echo 'Bridge input A setup: Address already in use' >&2; exit 1", false,
       "Bridge input A setup: Address already in use"},
      {"ready_then_line", "echo ready >&2; echo 'Bridge output failed: x' >&2; exit 1", false,
       "Bridge output failed: x"},
      {"line_then_ready", "echo 'first words' >&2; echo ready >&2; exit 4", false, "first words"},
      {"ready_only", "printf 'ready\\n' >&2; exit 1", false, kUnexpected},
      {"ready_crlf", "printf 'ready\\r\\n' >&2; exit 1", false, kUnexpected},
      {"nothing", "exit 1", false, kUnexpected},
      {"upper_case", "printf 'Ready\\n' >&2; exit 1", false, "Ready"},
      {"leading_space", "printf ' ready\\n' >&2; exit 1", false, " ready"},
      {"blank_and_counters",
       "printf '\\n   \\n\\t\\r\\nready\\nsent=5 rejected=0 send_errors=12\\n' >&2; exit 1", false, kUnexpected},
      {"counters_then_reason", "printf 'sent=5 rejected=0 send_errors=0\\nreason\\n' >&2; exit 1", false,
       "reason"},
      {"not_quite_counters", "printf 'sent=5 rejected=0 send_errors=\\n' >&2; exit 1", false,
       "sent=5 rejected=0 send_errors="},
      {"crlf_line", "printf 'first\\r\\nsecond' >&2; exit 1", false, "first"},
      {"last_without_newline", "printf 'ready\\nlast words\\r' >&2; exit 1", false, "last words\r"},
      {"invalid_utf8", "printf 'bad \\377 byte\\n' >&2; exit 1", false, "bad \xEF\xBF\xBD byte"},
      {"killed_by_itself", "echo dying >&2; kill -9 $$", false, "dying"},
      {"terminated_silently", "kill -TERM $$", false, kUnexpected},
      {"stop_then_exit1", "cat >/dev/null; echo 'stopping badly' >&2; exit 1", true, std::nullopt},
      {"stop_then_signal", "cat >/dev/null; kill -9 $$", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOutcome outcome = run(dir_.script(c.name, c.body), c.stop_first);
    EXPECT_EQ(outcome.failure, c.failure);
    // Every engine here ends on its own: nothing waits for the kill.
    EXPECT_LT(elapsed_, kKillDelay);
  }
}

// Only the first 4096 bytes of standard error are examined; a line cut at
// the limit counts as cut.
TEST_F(RunnerTest, StandardErrorCutAt4096Bytes) {
  const std::string cut(4090, 'y');
  const std::string data = dir_.file("stderr.txt", "ready\n" + cut + std::string(3000, 'z') + "\nlater\n");
  const RunOutcome outcome = run(dir_.script("long", "cat '" + data + "' >&2; exit 1"));
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(*outcome.failure, cut + std::string(4096 - 6 - cut.size(), 'z'));
  EXPECT_EQ(outcome.failure->size(), 4090u);
  EXPECT_EQ(failure_line(std::string(kStderrLimit, 'q')), std::string(kStderrLimit, 'q'));
}

// Missing and non-executable engines never start: the system's text.
TEST_F(RunnerTest, LaunchFailures) {
  const std::string plain = dir_.file("not-executable", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    std::string path;
    const char* text;
  } cases[] = {
      {dir_.path("missing"), "Could not launch audio processing: No such file or directory"},
      {plain, "Could not launch audio processing: Permission denied"},
      {dir_.root().string(), "Could not launch audio processing: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunOutcome outcome = run(c.path);
    EXPECT_EQ(outcome.failure, c.text);
    // The sending end stays in the block: no reader was started.
    MutexLock lock(shared_->status_sender_mutex);
    EXPECT_TRUE(shared_->status_sender.has_value());
  }
}

// An engine that ignores the end of its input is killed 3 s after the stop
// was first seen; the run still counts as success.
TEST_F(RunnerTest, EngineIgnoringStopIsKilledAfterThreeSeconds) {
  test::WakeupWatch watch;
  const RunOutcome outcome = run(dir_.script("deaf", "exec sleep 30"), true);
  EXPECT_TRUE(outcome.ok()) << *outcome.failure;
  EXPECT_GE(elapsed_, kKillDelay);
  EXPECT_WITHIN_UNLESS_LATE(elapsed_, kKillDelay + milliseconds(600), watch, milliseconds(150));
}

// A stop raised while the engine runs closes its input within a pass: the
// engine ends on its own, long before the kill would come.
TEST_F(RunnerTest, StopDuringRunClosesInput) {
  shared_ = std::make_shared<EngineShared>();
  const std::string path = dir_.script("reader", "cat >/dev/null; echo bye >&2; exit 7");
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    shared_->stop_requested.store(true);
  });
  const Clock::time_point begin = Clock::now();
  const RunOutcome outcome = run_engine(path, {}, shared_);
  stopper.join();
  EXPECT_TRUE(outcome.ok());
  EXPECT_LT(Clock::now() - begin, kKillDelay);
}

// An engine that leaves a process of its own behind holding its output
// pipes (a wrapper script's engine, or a child it forked): the run ends
// with the engine, not with the pipes. What stayed in the engine's process
// group is killed with it; a process that left the group keeps the pipes,
// and the readers are let go 1 s after the engine's exit.
TEST_F(RunnerTest, LeftOverProcessHoldingThePipes) {
  const std::string pid_file = dir_.path("left-over");
  const std::string record = " & echo $! > '" + pid_file + "'; ";
  struct Case {
    const char* name;
    std::string body;
    bool stop_first;
    std::optional<std::string> failure;
    bool escapes;  // the left-over process left the engine's group
    Clock::duration at_least;
    Clock::duration below;
  } cases[] = {
      {"stops_leaving_child", "sleep 20" + record + "cat >/dev/null; exit 0", true, std::nullopt, false,
       Clock::duration::zero(), kKillDelay},
      {"fails_leaving_child", "sleep 20" + record + "echo 'Engine setup: no' >&2; exit 1", false,
       "Engine setup: no", false, Clock::duration::zero(), kKillDelay},
      {"deaf_leaving_child", "sleep 20" + record + "exec sleep 20", true, std::nullopt, false, kKillDelay,
       kKillDelay + milliseconds(1000)},
      // The engine goes on only once the process is in a session of its own.
      {"child_left_the_group",
       "setsid -f sh -c 'echo $$ > \"$0\"; exec sleep 20' '" + pid_file + "'; while [ ! -s '" + pid_file +
           "' ]; do sleep 0.01; done; cat >/dev/null; exit 0",
       true, std::nullopt, true, kReaderGrace, kKillDelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    test::WakeupWatch watch;
    const RunOutcome outcome = run(dir_.script(c.name, c.body), c.stop_first);
    const std::string pid = test::read_pid(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_GE(elapsed_, c.at_least);
    if (c.escapes) {
      EXPECT_TRUE(test::process_state(pid).has_value()) << "out of the group's reach";
      std::string command;
      std::getline(std::ifstream("/proc/" + pid + "/cmdline"), command, '\0');
      if (command == "sleep") kill(std::stoi(pid), SIGKILL);  // the test's own leftover
    }
    EXPECT_TRUE(test::process_ends_within(pid, milliseconds(2000))) << "left-over process " << pid;
    EXPECT_WITHIN_UNLESS_LATE(elapsed_, c.below, watch, milliseconds(250));
  }
}

// Status lines: what is delivered, what is skipped, in order.
TEST_F(RunnerTest, StatusLinesDeliveredAndSkipped) {
  const std::string twenty_k = quoted(19998, 'a');
  const std::string at_limit = quoted(kStatusLineLimit - 2, 'b');
  const std::string too_long = quoted(kStatusLineLimit - 1, 'c');
  // A valid stats line of 1,000,000 bytes: far more than the engine ever
  // writes, and more than one queued value may hold.
  std::string one_mb = R"({"event":"stats","pad":)";
  one_mb += quoted(1'000'000 - one_mb.size() - 1, 'm') + "}";
  const std::string nested_ok = std::string(kStatusDepthLimit, '[') + std::string(kStatusDepthLimit, ']');
  const std::string nested_deep =
      std::string(kStatusDepthLimit + 1, '[') + std::string(kStatusDepthLimit + 1, ']');
  const std::string brackets_in_text = R"({"text":)" + quoted(300, '[') + "}";
  std::string data;
  data += " \t{\"event\":\"stats\",\"n\":1}\t \n";
  data += "{\"a\":1} x\n";
  data += "\n";
  data += "not json\n";
  data += "42\n";
  data += "\"text\"\r\n";
  data += twenty_k + "\n";
  data += at_limit + "\n";
  data += too_long + "\n";
  data += one_mb + "\n";
  data += nested_ok + "\n";
  data += nested_deep + "\n";
  data += brackets_in_text + "\n";
  data += "{\"a\":1}{\"b\":2}\n";
  data += "\xEF\xBB\xBF{\"bom\":1}\n";
  data += std::string("{\"nul\":1}\0junk\n", 15);
  data += std::string("{\"nul\":2} \0\n", 12);
  data += "{\"last\":true}";
  const std::string file = dir_.file("lines.txt", data);
  const RunOutcome outcome = run(dir_.script("lines", "cat '" + file + "'; exit 0"));
  EXPECT_TRUE(outcome.ok());
  const std::vector<json> expected = {
      json::parse(R"({"event":"stats","n":1})"),
      json(42),
      json("text"),
      json::parse(twenty_k),
      json::parse(at_limit),
      json::parse(nested_ok),
      json::parse(brackets_in_text),
      json::parse(R"({"last":true})"),
  };
  ASSERT_EQ(values_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(values_[i] == expected[i]);
  }
}

// A line that is not valid UTF-8 ends status reading but not the run.
TEST_F(RunnerTest, InvalidUtf8EndsStatusReadingOnly) {
  const std::string file = dir_.file("bad.txt", "{\"a\":1}\n{\"b\":\"\xff\"}\n{\"c\":3}\n");
  const RunOutcome outcome =
      run(dir_.script("bad", "trap '' PIPE; cat '" + file +
                        "'; sleep 0.2; echo '{\"d\":4}' 2>/dev/null; echo 'Oops' >&2; exit 1"));
  EXPECT_EQ(outcome.failure, "Oops");
  ASSERT_EQ(values_.size(), 1u);
  EXPECT_EQ(values_[0], json::parse(R"({"a":1})"));
}

// The child gets only descriptors 0 to 2, an empty signal mask and no
// ignored signals, whatever the console's thread and process carry.
TEST_F(RunnerTest, ChildInheritsOnlyStandardStreamsAndNoSignalState) {
  const int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  struct sigaction ignore {}, old_pipe {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const RunOutcome outcome = run(CONTROL_FAKE_ENGINE);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  close(stray);
  ASSERT_TRUE(outcome.ok()) << *outcome.failure;
  ASSERT_EQ(values_.size(), 1u);
  EXPECT_EQ(values_[0]["fds"], json::parse("[0,1,2]"));
  EXPECT_EQ(values_[0]["blocked"], "0000000000000000");
  // glibc's spawn helper leaves its own two internal signals (32 and 33,
  // never used by the engine) ignored; every other signal must be default.
  const std::uint64_t ignored = std::stoull(values_[0]["ignored"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(ignored & ~std::uint64_t{0x180000000}, 0u) << values_[0]["ignored"];
}

// With SIGCHLD ignored the system reaps the child itself: the exit query
// fails with "no such child", and nothing is signalled afterwards.
TEST_F(RunnerTest, ExitQueryFailureWithSigchldIgnored) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  const RunOutcome outcome = run(dir_.script("short", "echo ready >&2; exec sleep 0.3"));
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(outcome.failure, "Could not observe audio processing: No child processes");
  EXPECT_LT(elapsed_, std::chrono::seconds(2));
}

// A reader thread that cannot be created, for want of resources or of
// memory: the runner stops the engine, reaps it, joins what it started, and
// ends abnormally.
TEST_F(RunnerTest, ReaderThreadCreationFailureLeavesNoChild) {
  for (ThreadRole role : {ThreadRole::status_reader, ThreadRole::stderr_collector}) {
    for (test::Refusal refusal : {test::Refusal::resources, test::Refusal::memory}) {
      SCOPED_TRACE(test::refusal_name(role, refusal));
      const std::string pid_file = dir_.path("pid");
      std::filesystem::remove(pid_file);
      const std::string path = dir_.script("waits", "echo $$ > '" + pid_file + "'; exec cat >/dev/null");
      EXPECT_THROW(run(path, false, {}, test::refusing_launcher(role, refusal)), std::runtime_error);
      std::string pid;
      std::ifstream(pid_file) >> pid;
      ASSERT_FALSE(pid.empty());
      // A zombie would still have its /proc entry.
      EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
    }
  }
}

// The pieces of the runner that need no process.
TEST(RunnerPieces, Utf8AndStatusLineParsing) {
  struct Case {
    std::string bytes;
    std::string lossy;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},           // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
  }
  // The reader's own cases ("", blank, two values and more) are tested with
  // it (tests/control/json_text_test.cpp); the runner's limit with the
  // status lines above.
  EXPECT_EQ(parse_status_line(" 7 "), json(7));
}

}  // namespace
}  // namespace kestova
