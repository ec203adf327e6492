// Saving the route to "route.json" so that a crash or a power cut at any
// moment leaves either the old file or the new one, never a mix: the text
// goes to a temporary file of our own, is flushed to the storage device, and
// replaces "route.json" in one rename, after which the directory is synced.
// At start-up it also clears away the temporary files of saves whose
// process died before its rename.
// Not here: reading the file (route_json.h, and the start-up loader of the
// shell) or deciding whether a save is allowed (the bridge). Any thread; the
// bridge calls the save under its lock, so no two saves of one process
// overlap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "route.h"

namespace kestova {

// The largest "route.json" start-up reads: a file of exactly this many bytes
// is restored, a larger one refused with kSavedRouteTooLarge. A save whose
// text would pass it is refused with the same sentence before anything is
// written, so whatever is saved comes back at the next start.
inline constexpr std::size_t kSavedRouteLimit = 65536;
inline constexpr std::string_view kSavedRouteTooLarge = "Saved route is too large.";

struct RouteFileError {
  std::string text;             // the system's error text (or the JSON writer's)
  bool route_replaced = false;  // "route.json" already holds the new route:
                                // only making the rename durable failed
};

// Writes `route` in the pretty layout (two-space indent, no final newline)
// to `route_path`, creating missing directories (mode 0700). Nothing on
// success; kSavedRouteTooLarge, with nothing created or written, when the
// text is longer than kSavedRouteLimit.
std::optional<RouteFileError> save_route_file(const std::string& route_path, const Route& route);

// "route-<pid>.new" in the directory of `route_path`: the temporary file a
// save of this process writes.
std::string route_temporary_path(const std::string& route_path);

// Removes every "route-<pid>.new" in the directory of `route_path` whose pid
// names no process any more (see platform::process_exists): the leftovers of
// saves killed between create and rename. Only the name is removed: a
// symlink goes as a link and its target is untouched; a directory of that
// name stays. Files of live processes (this one included), names of any
// other form and every failure are left alone. Called once by setup, before
// the saved route is read; returns how many names it removed.
std::size_t remove_stale_temporaries(const std::string& route_path);

}  // namespace kestova
