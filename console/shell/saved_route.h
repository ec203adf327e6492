// Loading "route.json" at start-up: the saved route, or the reason it could
// not be used as the initial error the page shows.
// Not here: saving (the control library writes the file atomically, and
// shares the size limit with this reader) or the system calls (the control
// library's platform file).
// No state: any thread; called once, by setup on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "route.h"
#include "route_file.h"

namespace kestova {

// The reason given for a "route.json" that is a FIFO, a directory, a device
// or a socket: reading one could wait forever before any window exists.
inline constexpr std::string_view kSavedRouteNotRegular = "Saved route is not a regular file.";

struct SavedRouteLoad {
  std::optional<Route> route;                // the restored route, or none
  std::optional<std::string> initial_error;  // "Saved route could not be loaded: <reason>", or none
};

// No file: no route and no error. Otherwise the route when it reads and
// validates; else the reason: kSavedRouteNotRegular for anything but a
// regular file (found without waiting on it), the system's error text for an
// open or read failure, kSavedRouteTooLarge past kSavedRouteLimit (read
// through a limit one byte larger, so a larger file is never read whole),
// the reader's text for JSON that does not read as a route, the validation
// sentence.
SavedRouteLoad load_saved_route(const std::string& path);

}  // namespace kestova
