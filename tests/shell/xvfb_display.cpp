#include "xvfb_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

namespace kestova::test {

XvfbDisplay::XvfbDisplay() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  // Xvfb writes the display number it chose to -displayfd; the descriptor
  // must survive exec, so it is duplicated onto 3 in the child. The child asks
  // to be ended when this test process dies, so a test that crashes leaves no
  // X server behind.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (pipe_fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);  // already in place; only keep it across exec
    } else {
      ::dup2(pipe_fds[1], 3);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a bound, even on a busy machine
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(pipe_fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(pipe_fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not report its display";
    return;
  }
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string run_x_command(const std::string& display, const std::string& command, int timeout_seconds) {
  const std::string full =
      "DISPLAY=" + display + " timeout " + std::to_string(timeout_seconds) + " " + command + " 2>/dev/null";
  std::string output;
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

}  // namespace kestova::test
