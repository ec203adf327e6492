#include "host_calls.h"

#include "bridge.h"
#include "commands.h"

namespace kestova {

std::optional<HostCall> parse_host_call(std::string_view message) {
  nlohmann::json value = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is no object either.
  if (!value.is_object()) return std::nullopt;
  HostCall call;
  for (const auto& [key, member] : value.items()) {
    if (key == "command" && member.is_string()) {
      call.command = member.get<std::string>();
    } else if (key == "args" && (member.is_object() || member.is_null())) {
      if (member.is_object()) call.args = member;
    } else {
      return std::nullopt;
    }
  }
  if (!value.contains("command")) return std::nullopt;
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
