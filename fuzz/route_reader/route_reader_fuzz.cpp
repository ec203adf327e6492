// Fuzzes the route text reader with arbitrary bytes in place of "route.json".
// Every refusal must be a message that carries its position and is valid
// UTF-8 (it travels to the page inside JSON). Every accepted route must read
// back equal from both written layouts and from its compact text taken as a
// page argument; a route that validates must give a command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "route.h"
#include "route_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestova;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ReadResult<Route> read = route_from_json_text(text);
  if (!read.ok()) {
    if (read.error.find(" at line ") == std::string::npos) std::abort();
    (void)nlohmann::json(read.error).dump();  // throws on invalid UTF-8
    return 0;
  }
  const Route& route = *read.value;

  std::string compact;
  for (JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
    std::string written;
    route.serialize(written, layout);
    const ReadResult<Route> again = route_from_json_text(written);
    if (!again.ok() || !(*again.value == route)) std::abort();
    if (layout == JsonLayout::compact) compact = written;
  }
  const nlohmann::json args = {{"route", nlohmann::json::parse(compact)}};
  const ReadResult<Route> decoded = decode_route_argument(args, "bridge_configure", "route");
  if (!decoded.ok() || !(*decoded.value == route)) std::abort();

  if (!route.validate()) {
    const EngineCommandLine line = route.engine_args();
    if (line.empty()) std::abort();
  }
  return 0;
}
