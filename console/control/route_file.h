// Saving the route to "route.json" so that a crash or a power cut at any
// moment leaves either the old file or the new one, never a mix: the text
// goes to a temporary file of our own, is flushed to the storage device, and
// replaces "route.json" in one rename, after which the directory is synced.
// Not here: reading the file (route_json.h) or deciding whether a save is
// allowed (the bridge). Any thread; the bridge calls it under its lock, so
// no two saves of one process overlap.
#pragma once

#include <optional>
#include <string>

#include "route.h"

namespace kestova {

struct RouteFileError {
  std::string text;             // the system's error text (or the JSON writer's)
  bool route_replaced = false;  // "route.json" already holds the new route:
                                // only making the rename durable failed
};

// Writes `route` in the pretty layout (two-space indent, no final newline)
// to `route_path`, creating missing directories (mode 0700). Nothing on
// success.
std::optional<RouteFileError> save_route_file(const std::string& route_path, const Route& route);

// "route-<pid>.new" in the directory of `route_path`: the temporary file a
// save of this process writes.
std::string route_temporary_path(const std::string& route_path);

}  // namespace kestova
