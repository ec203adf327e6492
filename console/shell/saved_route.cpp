/*
 * Reads the saved route at start-up. It opens the file only if it is regular, reads at most one
 * byte past kSavedRouteLimit, then parses and validates the route, turning each failure into the
 * prefixed reason.
 */
#include "saved_route.h"

#include <cerrno>

#include "platform.h"
#include "route_json.h"

namespace kestova {
namespace {

SavedRouteLoad refused(std::string_view reason) {
  return SavedRouteLoad{std::nullopt, "Saved route could not be loaded: " + std::string(reason)};
}

}  // namespace

SavedRouteLoad load_saved_route(const std::string& path) {
  const platform::RegularFileOpen file = platform::open_regular_file(path);
  if (file.not_regular) return refused(kSavedRouteNotRegular);
  if (!file.fd) {
    // A missing file is the ordinary first start: no route and no error.
    if (file.error == ENOENT) return SavedRouteLoad{};
    return refused(platform::error_text(file.error));
  }
  // A short read is not the end of the file: read on until end of file or
  // one byte past the limit.
  std::string bytes(kSavedRouteLimit + 1, '\0');
  std::size_t filled = 0;
  long n = 0;
  while (filled < bytes.size()) {
    n = platform::read_some(file.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // n holds the last read's result, and a negative one carries the error number negated. The loop
  // also ends on zero (end of file) or a full buffer.
  if (n < 0) return refused(platform::error_text(static_cast<int>(-n)));
  if (filled > kSavedRouteLimit) return refused(kSavedRouteTooLarge);
  bytes.resize(filled);

  ReadResult<Route> read = route_from_json_text(bytes);
  if (!read.ok()) return refused(read.error);
  if (std::optional<std::string> refusal = read.value->validate()) return refused(*refusal);
  return SavedRouteLoad{std::move(read.value), std::nullopt};
}

}  // namespace kestova
