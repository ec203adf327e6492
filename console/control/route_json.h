// Reading a Route (and its Stream, Endpoint, Format and Mode parts) from JSON:
// from the bytes of "route.json", and from the JSON value a page command
// carries. Both forms run the same field rules; they differ only where the
// input differs (text has positions, key order and possible duplicate keys;
// a value holds its members sorted by key, once each).
// Not here: writing (route.h) or judging whether the route can run (validate.h).
// No state: any thread. Failures are messages, never exceptions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "route.h"

namespace kestova {

// Deepest nesting of arrays and objects a reader follows; the route object
// itself is the first level.
inline constexpr std::size_t kJsonDepthLimit = 128;

// JSON text. Every message ends with " at line L column C" (lines from 1,
// columns in bytes from 1 at the last byte read; 0 before the first).
ReadResult<Route> route_from_json_text(std::string_view text);
ReadResult<Stream> stream_from_json_text(std::string_view text);
ReadResult<std::vector<Stream>> stream_list_from_json_text(std::string_view text);
ReadResult<Endpoint> endpoint_from_json_text(std::string_view text);
ReadResult<std::optional<Endpoint>> optional_endpoint_from_json_text(std::string_view text);

// JSON values. The _map readers take the object form, the _array readers the
// array form; a value of another kind is an invalid type.
ReadResult<Route> route_from_value_map(const nlohmann::json& value);
ReadResult<Route> route_from_value_array(const nlohmann::json& value);
ReadResult<Stream> stream_from_value_map(const nlohmann::json& value);
ReadResult<Stream> stream_from_value_array(const nlohmann::json& value);
ReadResult<std::vector<Stream>> stream_list_from_value_array(const nlohmann::json& value);
ReadResult<Endpoint> endpoint_from_value_map(const nlohmann::json& value);
ReadResult<Endpoint> endpoint_from_value_array(const nlohmann::json& value);

// Enumerations by name: as a JSON string, or as the single key of an object
// whose value must be null.
ReadResult<Format> format_from_json_string(std::string_view name);
ReadResult<Format> format_from_json_key(std::string_view name, const nlohmann::json& value);
ReadResult<Mode> mode_from_json_string(std::string_view name);
ReadResult<Mode> mode_from_json_key(std::string_view name, const nlohmann::json& value);

// The lead-in a command's argument error starts with:
// "invalid args `KEY` for command `COMMAND`: " followed by `message`.
std::string command_argument_error(std::string_view command, std::string_view key, std::string_view message);

// The route a page command carries in `arguments` under `key`; on failure the
// complete error text the command answers (the lead-in above included).
ReadResult<Route> decode_route_argument(const nlohmann::json& arguments, std::string_view command,
                                        std::string_view key);

}  // namespace kestova
