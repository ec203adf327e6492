#include "json_text.h"

#include <exception>

namespace kestova {

namespace {

// Deepest nesting of arrays and objects, counted outside strings; stops
// counting once past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t depth_limit) {
  // The parser skips a leading byte-order mark and takes a NUL byte for
  // the end of its input, so "{...}\0junk" would pass as one value. Neither
  // belongs in a JSON text (a NUL inside a string must be escaped).
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (nesting_depth(text, depth_limit) > depth_limit) return std::nullopt;
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestova
