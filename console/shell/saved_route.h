// Loading "route.json" at start-up: the saved route, or the reason it could
// not be used as the initial error the page shows.
// Not here: saving (the control library writes the file atomically).
// No state: any thread; called once, by setup on the main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "route.h"

namespace kestova {

// A file of exactly this many bytes is accepted; the reader stops one byte
// further, so a larger file is never read whole.
inline constexpr std::size_t kSavedRouteLimit = 65536;

struct SavedRouteLoad {
  std::optional<Route> route;                // the restored route, or none
  std::optional<std::string> initial_error;  // "Saved route could not be loaded: <reason>", or none
};

// No file: no route and no error. Otherwise the route when it reads and
// validates; else the reason: the system's error text for an open or read
// failure, "Saved route is too large." past the limit, the reader's text for
// JSON that does not read as a route, the validation sentence.
SavedRouteLoad load_saved_route(const std::string& path);

}  // namespace kestova
