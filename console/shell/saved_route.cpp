#include "saved_route.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "route_json.h"

namespace kestova {
namespace {

SavedRouteLoad refused(const std::string& reason) {
  return SavedRouteLoad{std::nullopt, "Saved route could not be loaded: " + reason};
}

}  // namespace

SavedRouteLoad load_saved_route(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SavedRouteLoad{};
    return refused(std::strerror(errno));
  }
  // A short read is not the end of the file: read on until end of file or
  // one byte past the limit.
  std::string bytes(kSavedRouteLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return refused(std::strerror(error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled > kSavedRouteLimit) return refused("Saved route is too large.");
  bytes.resize(filled);

  ReadResult<Route> read = route_from_json_text(bytes);
  if (!read.ok()) return refused(read.error);
  if (std::optional<std::string> refusal = read.value->validate()) return refused(*refusal);
  return SavedRouteLoad{std::move(read.value), std::nullopt};
}

}  // namespace kestova
