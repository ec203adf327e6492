/*
 * Builds the configuration and engine paths as plain text, with nothing resolved or checked on
 * disk: joined puts one slash between a directory and a name, and each public function picks a
 * base and appends a fixed name.
 */
#include "app_config.h"

namespace kestova {
namespace {

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string joined(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // An empty directory also gets the slash, so joined("", "x") gives "/x"; a directory already
  // ending in a slash gets none added.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::optional<std::string> app_config_dir(const char* xdg_config_home, const char* home) {
  if (absolute(xdg_config_home)) return joined(xdg_config_home, kAppIdentifier);
  if (absolute(home)) return joined(joined(home, ".config"), kAppIdentifier);
  return std::nullopt;
}

std::string route_file_path(std::string_view config_dir) { return joined(config_dir, "route.json"); }

std::optional<std::string> engine_path_for(std::string_view executable_path) {
  std::size_t slash = executable_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // "/kestova-console" has the root as its parent.
  std::string_view parent = slash == 0 ? std::string_view("/") : executable_path.substr(0, slash);
  return joined(parent, "../Helpers/QuillonMedia");
}

}  // namespace kestova
