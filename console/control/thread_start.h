// The control library's threads: each one is owned by a JoiningThread, which
// joins it when the owner lets go (a thread is never detached, so nothing
// of a run outlives what owns it), and each is created through a
// ThreadLauncher. start_thread turns any failure to create one, whether
// the system refuses (std::system_error) or memory runs out
// (std::bad_alloc), into an answer (nothing) rather than an exception
// thrown half way through a start.
// Not here: what the threads do. The bridge is handed its launcher at
// construction (tests hand one that refuses chosen roles); any thread may
// start threads through it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestova {

enum class ThreadRole { media, monitor, status_reader, stderr_collector };

// Owns one thread and joins it on destruction, assignment or join().
// IMPORTANT: never let it go on the thread it owns (a thread cannot join
// itself); the owners are arranged so that each thread is joined by the one
// that started it or by the bridge.
class JoiningThread {
 public:
  JoiningThread() = default;
  explicit JoiningThread(std::thread thread) : thread_(std::move(thread)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { join(); }

  // Waits for the thread to end; nothing when there is none (any more).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// A thread's body: any callable taking nothing, move-only captures allowed
// (descriptors, a queue's sending end).
class ThreadTask {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ThreadTask>>>
  explicit ThreadTask(F&& body) : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(body))) {}
  ThreadTask(ThreadTask&&) noexcept = default;
  ThreadTask& operator=(ThreadTask&&) noexcept = default;

  void operator()() { body_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Body final : Base {
    explicit Body(F&& f) : f(std::move(f)) {}
    explicit Body(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> body_;
};

// Creates a thread of `role` running the task, or throws when it cannot
// (the task and what it captured are then destroyed on the calling thread).
using ThreadLauncher = std::function<JoiningThread(ThreadRole role, ThreadTask task)>;

// The system's threads (std::thread); the role is only a label.
const ThreadLauncher& system_thread_launcher();

// Starts `body` through `launcher`; nothing when the thread cannot be
// created, for whatever reason.
template <typename F>
std::optional<JoiningThread> start_thread(const ThreadLauncher& launcher, ThreadRole role, F&& body) noexcept {
  try {
    return launcher(role, ThreadTask(std::forward<F>(body)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kestova
