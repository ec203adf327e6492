// A file descriptor with one owner: closed exactly once, when its owner
// goes away or lets go of it, so no path can forget a close or close a
// number twice (after which it may name another thread's new file).
// Not here: reading or writing (platform.h). Move-only; one thread at a
// time, like any value.
#pragma once

#include <utility>

namespace kestova {

namespace platform {
void close_fd(int fd);  // platform.h, which holds UniqueFds itself
}  // namespace platform

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) {
    platform::close_fd(std::exchange(fd_, fd));
  }
  // Hands the descriptor to the caller, who closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace kestova
