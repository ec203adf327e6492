#include "thread_start.h"

#include <atomic>

namespace kestova {

namespace {
constexpr int kNone = -1;
std::atomic<int> injected_failure{kNone};
}  // namespace

bool detail::take_injected_thread_failure(ThreadRole role) {
  int expected = static_cast<int>(role);
  return injected_failure.compare_exchange_strong(expected, kNone);
}

void fail_next_thread_start(ThreadRole role) { injected_failure.store(static_cast<int>(role)); }

}  // namespace kestova
