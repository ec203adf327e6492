// Loopback helpers shared by the in-process bridge benchmarks: an
// ephemeral UDP socket on 127.0.0.1, a sink that a thread drains, a free
// port, and a guard that keeps the run's stderr lines out of the report.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace quillon::bench {

// A loopback UDP socket on an ephemeral port, written to `port`; with a
// receive buffer of `rcvbuf` bytes when that is positive.
inline int bind_loopback(uint16_t& port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// Receives and discards everything sent to it until destroyed.
class Sink {
 public:
  Sink() {
    fd_ = bind_loopback(port_);
    const int size = 4 << 20;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_.load(std::memory_order_relaxed)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The run's setup and end write "ready" and the counter line to stderr;
// keep them out of the benchmark's report.
class QuietStderr {
 public:
  QuietStderr() {
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

inline uint16_t free_port() {
  uint16_t port = 0;
  const int fd = bind_loopback(port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace quillon::bench
