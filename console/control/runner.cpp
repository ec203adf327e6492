#include "runner.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform.h"
#include "thread_start.h"

namespace kestova {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLaunchFailed = "Could not launch audio processing: ";
constexpr std::string_view kObserveFailed = "Could not observe audio processing: ";
constexpr std::string_view kStoppedUnexpectedly = "Audio processing stopped unexpectedly.";

// The child and the reader threads of one run. Whatever way run_engine
// leaves, the destructor stops and reaps a child that is still there and
// joins the readers already started: no zombie, no joinable thread
// destroyed.
struct RunResources {
  platform::ChildProcess child;
  std::optional<std::thread> reader;
  std::optional<std::thread> collector;

  // Closes standard input (the engine's stop request), gives the engine the
  // kill delay to exit, then kills it; reaps it either way.
  void abandon_child() {
    platform::close_child_stdin(child);
    const Clock::time_point deadline = Clock::now() + kKillDelay;
    platform::ExitStatus status;
    for (;;) {
      const int r = platform::poll_child(child, status);
      if (r != 0) {
        if (r < 0) {
          platform::kill_child(child);  // skipped when the child is lost
          platform::wait_child(child);
        }
        return;
      }
      if (Clock::now() >= deadline) {
        platform::kill_child(child);
        platform::wait_child(child);
        return;
      }
      std::this_thread::sleep_for(kSupervisionInterval);
    }
  }

  void join_readers() {
    if (reader && reader->joinable()) reader->join();
    if (collector && collector->joinable()) collector->join();
  }

  ~RunResources() {
    if (child.pid > 0 && !child.reaped) abandon_child();
    join_readers();
    platform::close_child_stdin(child);
    platform::release_child(child);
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

// Deepest nesting of arrays and objects, counted outside strings; stops
// counting once past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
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
  if (nesting_depth(line, kStatusDepthLimit) > kStatusDepthLimit) return std::nullopt;
  try {
    nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void read_engine_status_lines(int fd, StatusSender sender) {
  std::vector<char> buffer(kStatusReadBuffer);
  std::string line;
  bool skipping = false;  // inside a line past kStatusLineLimit
  bool at_end = false;
  for (;;) {
    const long n = platform::read_some(fd, buffer.data(), buffer.size());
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
      if (!deliver_line(line, sender)) {
        platform::close_fd(fd);
        return;
      }
      line.clear();
    }
  }
  // A last line without "\n" is a line once the output has ended.
  if (at_end && !skipping && !line.empty()) deliver_line(line, sender);
  platform::close_fd(fd);
}

std::string read_engine_stderr(int fd) {
  std::string bytes;
  char buffer[kStderrLimit];
  while (bytes.size() < kStderrLimit) {
    const long n = platform::read_some(fd, buffer, kStderrLimit - bytes.size());
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // From here the engine's writes to standard error fail (EPIPE); it copes.
  platform::close_fd(fd);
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
                      const std::shared_ptr<EngineShared>& shared) {
  // Declared before the resources: the collector writes it until joined.
  std::string stderr_text;
  RunResources run;
  if (int error = platform::spawn_child(engine_path, args, run.child)) {
    return RunOutcome::failed(std::string(kLaunchFailed) + platform::error_text(error));
  }

  std::optional<StatusSender> sender;
  {
    std::lock_guard lock(shared->status_sender_mutex);
    sender = std::move(shared->status_sender);
    shared->status_sender.reset();
  }
  if (!sender) sender.emplace(nullptr);  // never: each run has its own block

  // The readers own the reading ends from here; when a reader cannot be
  // created its end (and the collector's) is closed here instead.
  const int out_fd = std::exchange(run.child.stdout_fd, -1);
  const int err_fd = std::exchange(run.child.stderr_fd, -1);
  run.reader = start_thread(ThreadRole::status_reader, [out_fd, s = std::move(*sender)]() mutable {
    try {
      read_engine_status_lines(out_fd, std::move(s));
    } catch (...) {
      // The reader's end is all it loses; the run goes on.
    }
  });
  if (!run.reader) {
    platform::close_fd(out_fd);
    platform::close_fd(err_fd);
    run.abandon_child();
    throw std::runtime_error("status reader thread could not be created");
  }
  run.collector = start_thread(ThreadRole::stderr_collector, [err_fd, &stderr_text] {
    try {
      stderr_text = read_engine_stderr(err_fd);
    } catch (...) {
      stderr_text.clear();  // a lost text counts as empty
    }
  });
  if (!run.collector) {
    platform::close_fd(err_fd);
    run.abandon_child();
    run.join_readers();
    throw std::runtime_error("standard-error collector thread could not be created");
  }

  std::optional<Clock::time_point> stop_seen_at;
  std::optional<std::string> noted_failure;
  platform::ExitStatus status;
  for (;;) {
    if (shared->stop_requested.load(std::memory_order_relaxed)) {
      platform::close_child_stdin(run.child);
      const Clock::time_point now = Clock::now();
      if (!stop_seen_at) stop_seen_at = now;
      if (now - *stop_seen_at >= kKillDelay) platform::kill_child(run.child);
    }
    const int r = platform::poll_child(run.child, status);
    if (r < 0) {
      platform::close_child_stdin(run.child);
      // A child that is no longer ours (ECHILD) is never signalled or
      // waited for: its pid may name another process by now.
      platform::kill_child(run.child);
      platform::wait_child(run.child);
      noted_failure = std::string(kObserveFailed) + platform::error_text(-r);
      break;
    }
    if (r == 1) break;
    std::this_thread::sleep_for(kSupervisionInterval);
  }

  run.join_readers();

  RunOutcome outcome;
  if (noted_failure) {
    outcome = RunOutcome::failed(std::move(*noted_failure));
  } else if ((status.exited && status.code == 0) || shared->stop_requested.load(std::memory_order_relaxed)) {
    outcome = RunOutcome::success();
  } else {
    outcome = RunOutcome::failed(failure_line(stderr_text));
  }
  platform::close_child_stdin(run.child);
  return outcome;
}

void run_engine_thread(std::string engine_path, EngineCommandLine args, std::shared_ptr<EngineShared> shared,
                       std::shared_ptr<RunnerResult> result) {
  platform::set_current_thread_name(kThreadNameMedia.data());
  try {
    result->outcome = run_engine(engine_path, args, shared);
  } catch (...) {
    // Left without an outcome: the monitor records the panic.
  }
  shared.reset();
  result->finished.store(true, std::memory_order_release);
}

}  // namespace kestova
