// Thread launchers for tests: the system's, except that the next threads of
// one role are refused the way the system refuses them, either for want of
// resources (std::system_error, EAGAIN) or of memory (std::bad_alloc); or
// parked until the test lets them go, so that the test can look at what a
// start left before the thread has done anything.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "thread_start.h"

namespace kestova::test {

enum class Refusal { resources, memory };

inline std::string refusal_name(ThreadRole role, Refusal refusal) {
  static const char* const roles[] = {"media", "monitor", "status_reader", "stderr_collector"};
  return std::string(roles[static_cast<int>(role)]) + (refusal == Refusal::memory ? " bad_alloc" : " EAGAIN");
}

// Refuses the next `count` threads of `role`; every other thread starts.
inline ThreadLauncher refusing_launcher(ThreadRole role, Refusal refusal, int count = 1) {
  auto left = std::make_shared<std::atomic<int>>(count);
  return [role, refusal, left](ThreadRole asked, ThreadTask task) {
    if (asked == role && left->fetch_sub(1) > 0) {
      if (refusal == Refusal::memory) throw std::bad_alloc();
      throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused");
    }
    return system_thread_launcher()(asked, std::move(task));
  };
}

// Threads of one role start parked while the gate is closed (as it is at
// first) and go on once it is opened; the object opens the gate when it
// goes away, so nothing stays parked after a test.
class GatedLauncher {
 public:
  explicit GatedLauncher(ThreadRole role) : role_(role), gate_(std::make_shared<Gate>()) {}
  ~GatedLauncher() { open(); }
  GatedLauncher(const GatedLauncher&) = delete;
  GatedLauncher& operator=(const GatedLauncher&) = delete;

  ThreadLauncher launcher() const {
    return [role = role_, gate = gate_](ThreadRole asked, ThreadTask task) {
      if (asked != role) return system_thread_launcher()(asked, std::move(task));
      return system_thread_launcher()(asked, ThreadTask([gate, task = std::move(task)]() mutable {
                                        gate->wait();
                                        task();
                                      }));
    };
  }
  void open() { gate_->set(true); }
  void close() { gate_->set(false); }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool is_open = false;
    void wait() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return is_open; });
    }
    void set(bool open) {
      {
        std::lock_guard lock(mutex);
        is_open = open;
      }
      cv.notify_all();
    }
  };
  ThreadRole role_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace kestova::test
