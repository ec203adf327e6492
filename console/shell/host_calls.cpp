#include "host_calls.h"

#include "bridge.h"
#include "commands.h"
#include "json_text.h"

namespace kestova {

std::optional<HostCall> parse_host_call(std::string_view message) {
  // One JSON value, no byte-order mark, no NUL, at most
  // kHostCallDepthLimit levels of nesting (a deeper text from the page would
  // otherwise be read, and its arguments handled, by recursion once per
  // level on the main thread's stack).
  std::optional<nlohmann::json> value = parse_json_text(message, kHostCallDepthLimit);
  if (!value || !value->is_object()) return std::nullopt;
  HostCall call;
  bool has_command = false;
  // The members are moved out, never copied: the value is ours alone.
  for (auto& [key, member] : value->get_ref<nlohmann::json::object_t&>()) {
    if (key == "command" && member.is_string()) {
      call.command = std::move(member.get_ref<std::string&>());
      has_command = true;
    } else if (key == "args" && (member.is_object() || member.is_null())) {
      call.args = std::move(member);
    } else {
      return std::nullopt;
    }
  }
  if (!has_command) return std::nullopt;
  if (!call.args.is_object()) call.args = nlohmann::json::object();
  return call;
}

std::string unknown_command_sentence(std::string_view command) {
  return "Unknown command `" + std::string(command) + "`.";
}

std::string host_reply_ok(std::string_view snapshot_json) {
  std::string reply = "{\"ok\":";
  reply += snapshot_json;
  reply += '}';
  return reply;
}

std::string host_reply_error(std::string_view sentence) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = std::string(sentence);
  // Replacement instead of an exception for text that is not UTF-8.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer_host_call(Bridge& bridge, std::string_view message, bool from_app_origin) {
  if (!from_app_origin) return host_reply_error(kForeignOriginRefusal);
  std::optional<HostCall> call = parse_host_call(message);
  if (!call) return host_reply_error(kMalformedHostCall);
  InvokeAnswer answer = invoke_handler(bridge, call->command, call->args);
  switch (answer.kind) {
    case InvokeAnswer::Kind::snapshot:
      return host_reply_ok(answer.text);
    case InvokeAnswer::Kind::error:
      return host_reply_error(answer.text);
    case InvokeAnswer::Kind::not_handled:
      break;
  }
  return host_reply_error(unknown_command_sentence(call->command));
}

}  // namespace kestova
