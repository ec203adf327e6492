/*
 * Dispatches page commands by exact name through a fixed table of handlers. Each handler answers
 * either the bridge snapshot as compact JSON text or one error sentence. bridge_configure decodes
 * the "route" argument, checks it with validate, then hands it to the bridge, and takes a snapshot
 * only once all three have succeeded. Any exception from a handler becomes an error answer, and a
 * name that is not in the table gets a default, not_handled answer.
 */
#include "commands.h"

#include <exception>

#include "route_json.h"
#include "snapshot.h"

namespace kestova {

namespace {

InvokeAnswer snapshot_answer(const Bridge& bridge) {
  return InvokeAnswer{InvokeAnswer::Kind::snapshot, to_json_text(bridge.snapshot())};
}

InvokeAnswer error_answer(std::string text) { return InvokeAnswer{InvokeAnswer::Kind::error, std::move(text)}; }

InvokeAnswer bridge_configure(Bridge& bridge, const nlohmann::json& arguments) {
  // A missing or undecodable "route" member stops here with the decoder's own sentence, before
  // validation or the bridge is touched.
  ReadResult<Route> route = decode_route_argument(arguments, "bridge_configure", "route");
  if (!route.ok()) return error_answer(std::move(route.error));
  // Validation needs no lock: a route that cannot run is refused whatever
  // the bridge is doing.
  if (std::optional<std::string> sentence = route.value->validate()) return error_answer(std::move(*sentence));
  // The bridge may still refuse a route that passed validation; its sentence is returned and no
  // snapshot is taken.
  if (std::optional<std::string> failure = bridge.configure(*route.value)) return error_answer(std::move(*failure));
  return snapshot_answer(bridge);
}

InvokeAnswer bridge_state(Bridge& bridge, const nlohmann::json&) { return snapshot_answer(bridge); }

InvokeAnswer bridge_start(Bridge& bridge, const nlohmann::json&) {
  if (std::optional<std::string> refusal = bridge.start()) return error_answer(std::move(*refusal));
  return snapshot_answer(bridge);
}

InvokeAnswer bridge_stop(Bridge& bridge, const nlohmann::json&) {
  bridge.stop();
  return snapshot_answer(bridge);
}

struct CommandRow {
  std::string_view name;
  InvokeAnswer (*handler)(Bridge&, const nlohmann::json&);
};
// invoke_handler searches this table in order and returns from the first row whose name matches,
// so each name must appear once.
constexpr CommandRow kCommands[] = {
    {"bridge_configure", bridge_configure},
    {"bridge_state", bridge_state},
    {"bridge_start", bridge_start},
    {"bridge_stop", bridge_stop},
};

}  // namespace

InvokeAnswer invoke_handler(Bridge& bridge, std::string_view command, const nlohmann::json& arguments) {
  for (const CommandRow& row : kCommands) {
    if (row.name != command) continue;
    try {
      return row.handler(bridge, arguments);
    } catch (const std::exception& e) {
      // Nothing here is expected to throw; if something does (memory), the
      // page gets a sentence instead of a broken call.
      return error_answer(std::string("Internal error: ") + e.what());
    } catch (...) {
      return error_answer("Internal error.");
    }
  }
  // A default InvokeAnswer has kind not_handled and empty text, which tells the shell that no page
  // command matched.
  return InvokeAnswer{};
}

}  // namespace kestova
