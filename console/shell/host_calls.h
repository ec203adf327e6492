// Host calls: the envelope between the host shim (host_shim.js) and the
// control library's command table. The shim posts one JSON text per call,
// {"command": name, "args": {...}}; the host replies with JSON text,
// {"ok": <snapshot>} or {"error": "<sentence>"}. Nothing here throws.
// Not here: the commands themselves (invoke_handler), the message channel
// (gtk_backend.cpp). Runs on the thread that delivers the message (the main
// thread); each command takes the bridge lock for its own work.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestova {

class Bridge;

struct HostCall {
  std::string command;
  nlohmann::json args;  // always an object ({} when the call carried none, or null)
};

// Refusals the host answers itself, before any command runs.
inline constexpr std::string_view kMalformedHostCall = "The host call is malformed.";
inline constexpr std::string_view kForeignOriginRefusal = "Commands are answered only for the application's page.";

// Deepest nesting of arrays and objects a call may hold, the envelope
// itself included.
inline constexpr std::size_t kHostCallDepthLimit = 128;

// The call in a message: an object with a string "command" and optionally
// "args" (an object, or null), nothing else. Nothing for any other text,
// read by parse_json_text (json_text.h): a text with a NUL byte or a
// leading byte-order mark, or nested deeper than kHostCallDepthLimit
// levels, is no call.
std::optional<HostCall> parse_host_call(std::string_view message);

// "Unknown command `<name>`." for a name the command table does not handle
// (names are matched exactly, case and length included).
std::string unknown_command_sentence(std::string_view command);

// Reply texts. `snapshot_json` is already JSON; the sentence is JSON-quoted.
std::string host_reply_ok(std::string_view snapshot_json);
std::string host_reply_error(std::string_view sentence);

// One message from the page, answered: a refusal when it did not come from
// the application's origin or is malformed, else the command's answer.
std::string answer_host_call(Bridge& bridge, std::string_view message, bool from_app_origin);

}  // namespace kestova
