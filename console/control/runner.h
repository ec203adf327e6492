// The engine runner: runs one QuillonMedia process for one engine run on
// the thread "bridge-media". It starts the engine in a process group of its
// own with its three pipes and two reader threads (status lines into the
// run's queue, standard error into a 4096-byte text), closes the engine's
// standard input when the stop flag rises, kills the group 3 s later if the
// engine has not exited, and once the engine has exited kills what is left
// of its group and reaps it. The readers then get 1 s to reach the end of
// their pipes; whatever still holds a pipe open after that (a process that
// left the group) is no reason to wait: the reads are called off as if the
// end had come. Then it joins both readers and says how the run ended.
// Not here: the bridge lock or the bridge state (the monitor records the
// end); the runner meets the rest only through the run's EngineShared.
// Threads: run_engine_thread is the body of "bridge-media"; the two readers
// are unnamed threads it starts and always joins.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_shared.h"
#include "route.h"
#include "thread_start.h"
#include "unique_fd.h"

namespace kestova {

inline constexpr std::chrono::milliseconds kSupervisionInterval{15};
inline constexpr std::chrono::seconds kKillDelay{3};  // after the stop is first seen
// After the engine's exit: how long the readers may take to reach the end
// of pipes that something else of the engine's may still hold.
inline constexpr std::chrono::seconds kReaderGrace{1};
inline constexpr std::size_t kStderrLimit = 4096;     // bytes examined
inline constexpr std::size_t kStatusReadBuffer = 8192;
// A status line longer than this (bytes, without its "\n") is skipped up to
// its newline. The engine's own lines stay under 2 KiB; the limit bounds
// what one queued value can hold (32 of them, parsed, plus the stored
// stats), since a parsed line takes several times its text. A line nested
// deeper than kStatusDepthLimit is skipped (copying and writing it back
// would recurse once per level).
inline constexpr std::size_t kStatusLineLimit = 64 << 10;
inline constexpr std::size_t kStatusDepthLimit = 128;

inline constexpr std::string_view kThreadNameMedia = "bridge-media";

// How a run ended: success, or failure with one text for the operator.
struct RunOutcome {
  std::optional<std::string> failure;

  static RunOutcome success() { return {}; }
  static RunOutcome failed(std::string text) { return RunOutcome{std::move(text)}; }
  bool ok() const { return !failure; }
};

// What "bridge-media" leaves for the monitor. `finished` turns true only
// after `outcome` is in place (release/acquire); an outcome that is still
// absent then means the runner ended abnormally.
struct RunnerResult {
  std::atomic<bool> finished{false};
  std::optional<RunOutcome> outcome;
};

// The thread "bridge-media" with its result.
struct RunnerHandle {
  JoiningThread thread;
  std::shared_ptr<RunnerResult> result;
};

// One run, from spawn to reaped child and joined readers; its threads come
// from `launcher`. Throws only when a reader thread cannot be created,
// after it has stopped, reaped and joined everything it started (the caller
// records a panic).
RunOutcome run_engine(const std::string& engine_path, const EngineCommandLine& args,
                      const std::shared_ptr<EngineShared>& shared,
                      const ThreadLauncher& launcher = system_thread_launcher());

// Body of "bridge-media": names the thread, runs the engine, stores the
// outcome (none when run_engine threw) and marks the result finished.
// Lets no exception escape.
void run_engine_thread(std::string engine_path, EngineCommandLine args, std::shared_ptr<EngineShared> shared,
                       std::shared_ptr<RunnerResult> result, ThreadLauncher launcher);

// Standard-output reader: parses status lines and sends each JSON value into
// the queue until the end of the output, a read error, a line that is not
// valid UTF-8, or until `cancel_fd` (when given) turns readable, which
// counts as the end. Closes `fd`.
void read_engine_status_lines(UniqueFd fd, StatusSender sender, int cancel_fd = -1);

// One status line (final "\n" and one "\r" before it removed): its JSON
// value, or nothing when it is empty, not one JSON value (whitespace around
// it allowed), nested deeper than kStatusDepthLimit; read by
// parse_json_text (json_text.h), which also refuses a byte-order mark and a
// NUL byte.
std::optional<nlohmann::json> parse_status_line(std::string_view line);

// Standard-error collector: at most kStderrLimit bytes (fewer at the end,
// a read error, or when `cancel_fd` turns readable), then closes `fd`; the
// bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string read_engine_stderr(UniqueFd fd, int cancel_fd = -1);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal
// invalid subpart).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The failure text of a run that ended on its own with a failure: the
// first standard-error line that carries a message, skipping empty and
// blank lines, exactly "ready", and the engine's end-of-run counter line
// ("sent=N rejected=N send_errors=N"); "Audio processing stopped
// unexpectedly." when none is left.
std::string failure_line(std::string_view stderr_text);

}  // namespace kestova
