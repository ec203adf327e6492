/*
 * The default launcher is one function-local static, built on the first call, that starts a plain
 * std::thread and ignores the role.
 */
#include "thread_start.h"

namespace kestova {

const ThreadLauncher& system_thread_launcher() {
  static const ThreadLauncher launcher = [](ThreadRole, ThreadTask task) {
    return JoiningThread(std::thread(std::move(task)));
  };
  return launcher;
}

}  // namespace kestova
