// The control library's lock: a std::mutex the thread-safety analysis knows
// as a lock, a scope that holds it, and a wait on a condition variable that
// releases it meanwhile. The standard library's own mutex carries no
// annotations, so members guarded by it could not be checked.
// Not here: which lock guards what (the records that own the locks say so
// with GUARDED_BY). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.h"

namespace kestova {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  // Blocks on `cv` with this lock released and holds it again on return
  // (which may be spurious: callers test their condition in a loop).
  void wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    cv.wait(held);
    held.release();  // still held: the caller's scope releases it
  }
  // As wait(), giving up at `deadline`: false when it did.
  template <typename Clock, typename Duration>
  bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    const bool woken = cv.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kestova
