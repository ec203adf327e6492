// Runs one bridge run in a process of its own and reports what it cost, so
// that a test can watch resident memory without the sanitizers' own
// allocator (quarantine, shadow memory) in the figures: this program and
// the control code in it are built without them.
//
//   control_memory_probe <engine> <config dir> <milliseconds>
//
// Starts the default route with <engine>, asks for the bridge state every
// 20 ms for <milliseconds>, as the page does but far more often, then
// shuts the bridge down. Prints one JSON line: the peak resident memory of
// the whole run (the kernel's high-water mark, so nothing between two looks
// is missed), the resident memory after the shutdown, the longest time a
// state answer took, the last state seen, and how many answers carried a
// stats line.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bridge.h"
#include "snapshot.h"

namespace {

// A "Vm...:" figure of /proc/self/status, in KiB.
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  if (argc != 4) {
    std::fputs("usage: control_memory_probe <engine> <config dir> <milliseconds>\n", stderr);
    return 2;
  }
  const std::string engine = argv[1];
  const std::string config = argv[2];
  const auto duration = std::chrono::milliseconds(std::stol(argv[3]));

  long answers_with_stats = 0;
  Clock::duration longest{};
  std::string last_state;
  {
    kestova::Bridge bridge(config + "/route.json", engine, kestova::Route::default_route(), std::nullopt);
    if (std::optional<std::string> refusal = bridge.start()) {
      std::fprintf(stderr, "start refused: %s\n", refusal->c_str());
      return 1;
    }
    const Clock::time_point end = Clock::now() + duration;
    while (Clock::now() < end) {
      const Clock::time_point asked = Clock::now();
      const kestova::BridgeSnapshot snapshot = bridge.snapshot();
      const std::string text = kestova::to_json_text(snapshot);
      longest = std::max(longest, Clock::now() - asked);
      last_state = kestova::bridge_state_name(snapshot.state);
      if (!snapshot.stats.is_null()) ++answers_with_stats;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bridge.shutdown();
  }
  std::printf("{\"peak_kib\":%ld,\"after_kib\":%ld,\"longest_answer_ms\":%lld,\"state\":\"%s\",\"answers_with_stats\":%ld}\n",
              status_kib("VmHWM"), status_kib("VmRSS"),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()),
              last_state.c_str(), answers_with_stats);
  return 0;
}
