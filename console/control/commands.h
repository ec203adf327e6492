// The four page commands: one table from command name to handler, each
// answering the bridge snapshot's compact JSON text or one error sentence.
// Not here: the shell's envelope (it calls invoke_handler and turns the
// answer into a resolved or rejected promise).
// Runs on whichever thread the shell delivers commands on; never throws.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge.h"

namespace kestova {

struct InvokeAnswer {
  enum class Kind { snapshot, error, not_handled };
  Kind kind = Kind::not_handled;
  // snapshot: the BridgeSnapshot's compact JSON text; error: the sentence
  // (plain UTF-8, not JSON-quoted); not_handled: empty.
  std::string text;
};

// Handles exactly "bridge_configure", "bridge_state", "bridge_start" and
// "bridge_stop" (case and length exact); any other name is not handled.
InvokeAnswer invoke_handler(Bridge& bridge, std::string_view command, const nlohmann::json& arguments);

}  // namespace kestova
