// Starting the control library's threads through one helper, so that a
// system that cannot create a thread is an answer (nothing) rather than an
// exception thrown half way through a start, and so that tests can make the
// next start of one kind of thread fail and check the cleanup path.
// Not here: what the threads do. Any thread.
#pragma once

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kestova {

enum class ThreadRole { media, monitor, status_reader, stderr_collector };

namespace detail {
// True once for the role a test named with fail_next_thread_start.
bool take_injected_thread_failure(ThreadRole role);
}  // namespace detail

// Tests only: the next start of a thread of `role` fails as if the system
// had refused it. One failure, then starts succeed again.
void fail_next_thread_start(ThreadRole role);

// Starts `body` on a new thread; nothing when the thread cannot be created
// (the body and what it captured are then destroyed on this thread).
template <typename F>
std::optional<std::thread> start_thread(ThreadRole role, F&& body) {
  if (detail::take_injected_thread_failure(role)) return std::nullopt;
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace kestova
