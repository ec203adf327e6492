#include "runner.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "json_text.h"
#include "locking.h"
#include "platform.h"
#include "thread_start.h"

namespace kestova {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLaunchFailed = "Could not launch audio processing: ";
constexpr std::string_view kObserveFailed = "Could not observe audio processing: ";
constexpr std::string_view kStoppedUnexpectedly = "Audio processing stopped unexpectedly.";

// The two reader threads of one run and the pipe that calls off their
// reads. The pipe outlives both readers (they are joined before it is
// closed), so a reader never polls a descriptor number that was closed
// under it and may already name another file.
class Readers {
 public:
  // 0 or an errno (no pipe, no reader can be released: nothing starts).
  int open() { return platform::open_pipe(cancel_read_, cancel_write_); }
  int cancel_fd() const { return cancel_read_.get(); }

  // Starts a reader running `body`; false when its thread cannot be
  // created (the body is then destroyed here, closing what it owned).
  template <typename F>
  bool start(const ThreadLauncher& launcher, ThreadRole role, std::optional<JoiningThread>& slot, F&& body) {
    slot = start_thread(launcher, role, [this, body = std::forward<F>(body)]() mutable {
      try {
        body();
      } catch (...) {
        // A reader's loss is its own; the run goes on.
      }
      MutexLock lock(mutex_);
      ++ended_;
      ended_cv_.notify_all();
    });
    if (!slot) return false;
    ++started_;
    return true;
  }

  std::optional<JoiningThread> reader;
  std::optional<JoiningThread> collector;
  std::string stderr_text;  // the collector's result; read after the join

  // Gives the readers until `deadline` to reach the end of their pipes,
  // then calls off what is left of their reading and joins them.
  void release(Clock::time_point deadline) {
    bool all_ended = false;
    {
      MutexLock lock(mutex_);
      while (ended_ < started_) {
        if (!mutex_.wait_until(ended_cv_, deadline)) break;
      }
      all_ended = ended_ >= started_;
    }
    if (!all_ended && cancel_write_) {
      // Readable from now on for every reader, however many polls it makes.
      platform::write_all(cancel_write_.get(), "x", 1);
    }
    if (reader) reader->join();
    if (collector) collector->join();
  }

 private:
  UniqueFd cancel_read_;
  UniqueFd cancel_write_;
  Mutex mutex_;
  std::condition_variable ended_cv_;
  int started_ = 0;  // the runner's thread only
  int ended_ GUARDED_BY(mutex_) = 0;
};

// The child and the readers of one run. Whatever way run_engine leaves,
// the destructor stops and reaps a child that is still there, kills what is
// left of its group, and lets go of and joins the readers already started:
// no zombie, no joinable thread destroyed, no reader left waiting on a pipe
// that something else still holds.
struct RunResources {
  Readers readers;  // declared first: destroyed after the child's ends
  platform::ChildProcess child;

  // Closes standard input (the engine's stop request), gives the engine the
  // kill delay to exit, then kills its group; reaps it either way.
  void abandon_child() {
    child.stdin_fd.reset();
    const Clock::time_point deadline = Clock::now() + kKillDelay;
    platform::ExitStatus status;
    for (;;) {
      const int r = platform::poll_child(child, status);
      if (r != 0 || Clock::now() >= deadline) {
        platform::kill_child(child);  // skipped when the child is lost
        platform::wait_child(child);
        return;
      }
      platform::await_child(child, static_cast<int>(kSupervisionInterval.count()));
    }
  }

  ~RunResources() {
    if (child.pid > 0 && !child.reaped) abandon_child();
    readers.release(Clock::now() + kReaderGrace);
  }
};

// "sent=N rejected=N send_errors=N": the engine's own end-of-run counters,
// not a reason for a failure.
bool is_counter_line(std::string_view line) {
  for (std::string_view label : {"sent=", " rejected=", " send_errors="}) {
    if (line.substr(0, label.size()) != label) return false;
    line.remove_prefix(label.size());
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0) return false;
    line.remove_prefix(digits);
  }
  return line.empty();
}

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence starting at `i`, or the length of its
// maximal invalid subpart as a negative number.
long utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k) {
    if (j >= s.size() || byte(j) < lo || byte(j) > hi) return -static_cast<long>(j - i);
    ++j;
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<long>(j - i);
}

// One complete line of standard output. False when reading must end (the
// line is not valid UTF-8).
bool deliver_line(std::string& line, StatusSender& sender) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return false;
  if (std::optional<nlohmann::json> value = parse_status_line(line)) sender.send(std::move(*value));
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<nlohmann::json> parse_status_line(std::string_view line) {
  return parse_json_text(line, kStatusDepthLimit);
}

void read_engine_status_lines(UniqueFd fd, StatusSender sender, int cancel_fd) {
  std::vector<char> buffer(kStatusReadBuffer);
  std::string line;
  bool skipping = false;  // inside a line past kStatusLineLimit
  bool at_end = false;
  for (;;) {
    const long n = platform::read_some(fd.get(), buffer.data(), buffer.size(), cancel_fd);
    if (n < 0) break;  // a read error ends reading; the partial line is not read
    if (n == 0) {
      at_end = true;
      break;
    }
    const char* p = buffer.data();
    const char* const end = p + n;
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = newline ? newline : end;
      if (!skipping) {
        if (line.size() + static_cast<std::size_t>(stop - p) > kStatusLineLimit) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(p, stop);
        }
      }
      if (!newline) break;
      p = newline + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!deliver_line(line, sender)) return;
      line.clear();
    }
  }
  // A last line without "\n" is a line once the output has ended.
  if (at_end && !skipping && !line.empty()) deliver_line(line, sender);
}

std::string read_engine_stderr(UniqueFd fd, int cancel_fd) {
  std::string bytes;
  char buffer[kStderrLimit];
  while (bytes.size() < kStderrLimit) {
    const long n = platform::read_some(fd.get(), buffer, kStderrLimit - bytes.size(), cancel_fd);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // From here the engine's writes to standard error fail (EPIPE); it copes.
  fd.reset();
  return utf8_lossy(bytes);
}

std::string failure_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    std::string_view line;
    if (newline == std::string_view::npos) {
      line = text.substr(pos);  // a last line without "\n" is used unchanged
      pos = text.size();
    } else {
      line = text.substr(pos, newline - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = newline + 1;
    }
    if (is_blank(line) || line == "ready" || is_counter_line(line)) continue;
    return std::string(line);
  }
  return std::string(kStoppedUnexpectedly);
}

RunOutcome run_engine(const std::string& engine_path, const EngineCommandLine& args,
                      const std::shared_ptr<EngineShared>& shared, const ThreadLauncher& launcher) {
  RunResources run;
  // The pipe that lets go of the readers comes first: without it nothing
  // could end a reader that a left-over process keeps waiting.
  if (int error = run.readers.open()) {
    return RunOutcome::failed(std::string(kLaunchFailed) + platform::error_text(error));
  }
  if (int error = platform::spawn_child(engine_path, args, run.child)) {
    return RunOutcome::failed(std::string(kLaunchFailed) + platform::error_text(error));
  }

  std::optional<StatusSender> sender;
  {
    MutexLock lock(shared->status_sender_mutex);
    sender = std::move(shared->status_sender);
    shared->status_sender.reset();
  }
  if (!sender) sender.emplace(nullptr);  // never: each run has its own block

  // The readers own the reading ends from here; a reader that cannot be
  // created closes its end as its body is destroyed.
  const int cancel_fd = run.readers.cancel_fd();
  const bool reader_started =
      run.readers.start(launcher, ThreadRole::status_reader, run.readers.reader,
                        [fd = std::move(run.child.stdout_fd), s = std::move(*sender), cancel_fd]() mutable {
                          read_engine_status_lines(std::move(fd), std::move(s), cancel_fd);
                        });
  if (!reader_started) {
    run.child.stderr_fd.reset();
    throw std::runtime_error("status reader thread could not be created");
  }
  Readers& readers = run.readers;
  const bool collector_started =
      readers.start(launcher, ThreadRole::stderr_collector, readers.collector,
                    [fd = std::move(run.child.stderr_fd), cancel_fd, &readers]() mutable {
                      // Left empty when reading fails: a lost text counts as empty.
                      readers.stderr_text = read_engine_stderr(std::move(fd), cancel_fd);
                    });
  if (!collector_started) throw std::runtime_error("standard-error collector thread could not be created");

  std::optional<Clock::time_point> stop_seen_at;
  std::optional<std::string> noted_failure;
  platform::ExitStatus status;
  for (;;) {
    if (shared->stop_requested.load(std::memory_order_relaxed)) {
      run.child.stdin_fd.reset();
      const Clock::time_point now = Clock::now();
      if (!stop_seen_at) stop_seen_at = now;
      if (now - *stop_seen_at >= kKillDelay) platform::kill_child(run.child);
    }
    const int r = platform::poll_child(run.child, status);
    if (r < 0) {
      run.child.stdin_fd.reset();
      // A child that is no longer ours (ECHILD) is never signalled or
      // waited for: its pid may name another process by now.
      platform::kill_child(run.child);
      platform::wait_child(run.child);
      noted_failure = std::string(kObserveFailed) + platform::error_text(-r);
      break;
    }
    if (r == 1) {
      // IMPORTANT: the group is killed before the reap. The unreaped child
      // keeps the group's id reserved; whatever it started goes with it, so
      // nothing of the run outlives it or holds its pipes open.
      platform::kill_child(run.child);
      platform::wait_child(run.child);
      break;
    }
    // Wakes at once when the engine exits; otherwise after one interval,
    // to look at the stop flag again.
    platform::await_child(run.child, static_cast<int>(kSupervisionInterval.count()));
  }

  run.readers.release(Clock::now() + kReaderGrace);

  RunOutcome outcome;
  if (noted_failure) {
    outcome = RunOutcome::failed(std::move(*noted_failure));
  } else if ((status.exited && status.code == 0) || shared->stop_requested.load(std::memory_order_relaxed)) {
    outcome = RunOutcome::success();
  } else {
    outcome = RunOutcome::failed(failure_line(run.readers.stderr_text));
  }
  run.child.stdin_fd.reset();
  return outcome;
}

void run_engine_thread(std::string engine_path, EngineCommandLine args, std::shared_ptr<EngineShared> shared,
                       std::shared_ptr<RunnerResult> result, ThreadLauncher launcher) {
  platform::set_current_thread_name(kThreadNameMedia.data());
  try {
    result->outcome = run_engine(engine_path, args, shared, launcher);
  } catch (...) {
    // Left without an outcome: the monitor records the panic.
  }
  shared.reset();
  result->finished.store(true, std::memory_order_release);
}

}  // namespace kestova
