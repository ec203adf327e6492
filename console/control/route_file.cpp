#include "route_file.h"

#include <cerrno>
#include <climits>
#include <exception>
#include <vector>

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

// The directory of `path` ending in '/', ready for a name.
std::string directory_prefix_of(const std::string& path) {
  std::string dir = parent_of(path);
  if (dir.back() != '/') dir += '/';
  return dir;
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

constexpr std::string_view kTemporaryPrefix = "route-";
constexpr std::string_view kTemporarySuffix = ".new";

// The pid in a name exactly as route_temporary_path writes it: "route-",
// decimal digits without a leading zero, ".new". Nothing for any other name,
// so "route-0.new" or "route-007.new" never lead to a kill(0) or a guess.
std::optional<int> temporary_pid(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_prefix(kTemporaryPrefix.size());
  name.remove_suffix(kTemporarySuffix.size());
  if (name.empty() || name.front() == '0' || name.size() > 10) return std::nullopt;
  long long pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid > INT_MAX) return std::nullopt;
  return static_cast<int>(pid);
}

}  // namespace

std::string route_temporary_path(const std::string& route_path) {
  return directory_prefix_of(route_path) + std::string(kTemporaryPrefix) +
         std::to_string(platform::process_id()) + std::string(kTemporarySuffix);
}

std::optional<RouteFileError> save_route_file(const std::string& route_path, const Route& route) {
  // The text first: a route that cannot be written, or that start-up would
  // refuse to read back, is refused before any directory or file is made.
  std::string text;
  try {
    route.serialize(text, JsonLayout::pretty);
  } catch (const std::exception& e) {
    return RouteFileError{e.what(), false};
  }
  if (text.size() > kSavedRouteLimit) return RouteFileError{std::string(kSavedRouteTooLarge), false};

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

std::size_t remove_stale_temporaries(const std::string& route_path) {
  const std::string prefix = directory_prefix_of(route_path);
  std::vector<std::string> names;
  // No directory yet (nothing was ever saved) or one we cannot list: nothing to do.
  if (platform::list_directory(prefix, names) != 0) return 0;
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const std::optional<int> pid = temporary_pid(name);
    // A live pid may be another console saving right now (or a new process
    // that got a dead one's pid): its file stays until a later start.
    if (!pid || platform::process_exists(*pid)) continue;
    // unlink never follows a symlink and refuses a directory.
    if (platform::remove_file(prefix + name) == 0) ++removed;
  }
  return removed;
}

}  // namespace kestova
