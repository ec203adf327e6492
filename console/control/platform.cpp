#include "platform.h"

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestova::platform {

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns its text (maybe a static one); the XSI form
  // fills the buffer. Both are handled by looking at the result's type.
  auto result = strerror_r(error, buffer, sizeof buffer);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return result;
  } else {
    if (result != 0) return "Unknown error " + std::to_string(error);
    return buffer;
  }
}

int full_sync(int fd) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Network and some external file systems refuse F_FULLFSYNC; fsync is the
  // best they offer.
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return errno;
#endif
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_directory(const std::string& path) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int error = full_sync(fd);
  close(fd);
  if (error == EINVAL || error == ENOTSUP) error = 0;
  return error;
}

int make_directories(const std::string& path, unsigned mode, std::vector<std::string>& created) {
  if (path.empty()) return 0;
  // Walk the prefixes from the root down: each prefix that ends before a
  // '/' (and the whole path) is one directory to make.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
      created.push_back(prefix);
    } else if (errno != EEXIST) {
      return errno;
    }
    // An existing entry that is not a directory is left for the next step
    // to meet, which answers the system's own text for it.
  }
  return 0;
}

int create_exclusive(const std::string& path, unsigned mode, int& error) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  error = fd < 0 ? errno : 0;
  return fd;
}

int write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

int rename_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int remove_file(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

int process_id() { return static_cast<int>(getpid()); }

}  // namespace kestova::platform
