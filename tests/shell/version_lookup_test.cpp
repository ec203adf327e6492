// The version request while its name lookup hangs, in this process: the
// binary defines getaddrinfo itself (libcurl's resolver thread binds to it),
// holds any name under ".invalid" until the test lets it go, and passes
// every other name on. Abandoning the request returns at once and its
// thread ends without waiting for the lookup. Nothing is sent anywhere.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "starvation_probe.h"
#include "version_request.h"

namespace {

std::mutex g_lookup_mutex;
std::condition_variable g_lookup_changed;
int g_lookups_held = 0;
bool g_lookups_released = false;

bool under_invalid(const char* node) {
  static constexpr char kSuffix[] = ".invalid";
  const std::size_t length = node != nullptr ? std::strlen(node) : 0;
  const std::size_t tail = sizeof kSuffix - 1;
  return length > tail && ::strcasecmp(node + length - tail, kSuffix) == 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (under_invalid(node)) {
    std::unique_lock lock(g_lookup_mutex);
    ++g_lookups_held;
    g_lookup_changed.notify_all();
    g_lookup_changed.wait(lock, [] { return g_lookups_released; });
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real != nullptr ? real(node, service, hints, result) : EAI_FAIL;
}

namespace kestova {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lets every held lookup go when the test ends, whatever happened in it, so
// libcurl's resolver thread ends too.
struct ReleaseLookups {
  ~ReleaseLookups() {
    std::lock_guard lock(g_lookup_mutex);
    g_lookups_released = true;
    g_lookup_changed.notify_all();
  }
};

// The transfer is abandoned while its lookup is held: the call returns at
// once and the thread ends within moments. Waiting for the lookup, it would
// end only when the test releases it.
TEST(VersionLookup, AbandonDoesNotWaitForAHangingLookup) {
  ReleaseLookups release;
  VersionRequest request;
  request.start(VersionRequestSettings{"lookup-hangs.invalid", "", 3000ms}, "0.1.0~quillon.qa5");
  {
    std::unique_lock lock(g_lookup_mutex);
    ASSERT_TRUE(g_lookup_changed.wait_for(lock, 10s, [] { return g_lookups_held > 0; }))
        << "the request never looked its name up";
  }
  test::StarvationProbe probe;
  const auto begin = Clock::now();
  request.abandon();
  const auto returned = Clock::now() - begin;
  const bool finished = request.wait_finished(10s);
  const auto ended = Clock::now() - begin;
  ASSERT_TRUE(finished) << "the transfer's thread waits for the lookup";
  EXPECT_EQ(request.result(), CURLE_ABORTED_BY_CALLBACK);
  test::expect_duration_within("abandon", returned, 50ms, 900ms, probe);
  test::expect_duration_within("the transfer's end", ended, 300ms, 2500ms, probe);
}

}  // namespace
}  // namespace kestova
