// Looking at processes a fake engine left behind, by pid, through /proc.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace kestova::test {

// The state letter of a process ("R", "S", "Z"...), or nothing when it is
// gone.
inline std::optional<char> process_state(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  return text[paren + 2];
}

// Whether a process has ended (gone, or a zombie not reaped yet) within
// `bound`: a killed process takes a moment to finish exiting.
inline bool process_ends_within(const std::string& pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::optional<char> state = process_state(pid);
    if (!state || *state == 'Z' || *state == 'X') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The first word of a pid file a fake engine wrote; empty when there is none.
inline std::string read_pid(const std::string& path) {
  std::string pid;
  std::ifstream(path) >> pid;
  return pid;
}

}  // namespace kestova::test
