#include "route_file.h"

#include <cerrno>
#include <exception>

#include "platform.h"

namespace kestova {

namespace {

// Only the user may list or change the configuration directory: with a
// permissive mode (and a zero umask) another local user could swap
// "route.json" for a route of their own.
constexpr unsigned kDirectoryMode = 0700;
constexpr unsigned kFileMode = 0600;

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

RouteFileError failure(int error, bool replaced = false) {
  return RouteFileError{platform::error_text(error), replaced};
}

// Opens the temporary file. A file of that name can only be ours: left by a
// save of an earlier process with the same pid that died between create and
// rename. It is removed once (a symlink is removed, not followed) and the
// exclusive create tried again, so one leftover cannot refuse every save.
int open_temporary(const std::string& path, int& error) {
  int fd = platform::create_exclusive(path, kFileMode, error);
  if (fd >= 0 || error != EEXIST) return fd;
  if (platform::remove_file(path) != 0) return -1;  // keep the "exists" error
  return platform::create_exclusive(path, kFileMode, error);
}

}  // namespace

std::string route_temporary_path(const std::string& route_path) {
  std::string dir = parent_of(route_path);
  if (dir.back() != '/') dir += '/';
  return dir + "route-" + std::to_string(platform::process_id()) + ".new";
}

std::optional<RouteFileError> save_route_file(const std::string& route_path, const Route& route) {
  const std::string dir = parent_of(route_path);
  std::vector<std::string> created;
  if (int error = platform::make_directories(dir, kDirectoryMode, created)) return failure(error);

  const std::string temporary = route_temporary_path(route_path);
  int error = 0;
  const int fd = open_temporary(temporary, error);
  if (fd < 0) return failure(error);

  // Until the rename, any failure removes the temporary file and leaves
  // "route.json" as it was.
  auto abandon = [&](RouteFileError e) {
    platform::remove_file(temporary);
    platform::close_fd(fd);
    return e;
  };

  std::string text;
  try {
    route.serialize(text, JsonLayout::pretty);
  } catch (const std::exception& e) {
    return abandon(RouteFileError{e.what(), false});
  }
  if (int e = platform::write_all(fd, text.data(), text.size())) return abandon(failure(e));
  if (int e = platform::full_sync(fd)) return abandon(failure(e));
  if (int e = platform::rename_file(temporary, route_path)) return abandon(failure(e));
  platform::close_fd(fd);

  // The rename is only durable once the directory entry is on the device,
  // and a directory made here only once its own parent's entry is. The new
  // route is already in place: a failure now says so, so the caller can keep
  // its memory equal to the file.
  if (int e = platform::sync_directory(dir)) return failure(e, true);
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (int e = platform::sync_directory(parent_of(*it))) return failure(e, true);
  }
  return std::nullopt;
}

}  // namespace kestova
