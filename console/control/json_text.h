// Reading one JSON text that arrives from outside the process (an engine
// status line, a host call from the page) with bounds the parser itself does
// not keep: one value with only whitespace around it, no byte-order mark, no
// NUL byte, and a nesting limit the caller chooses (copying or destroying a
// parsed value recurses once per level, so an unbounded depth would be
// an unbounded stack).
// Not here: what the value must hold (each caller checks its own shape),
// line splitting or UTF-8 checks (runner.cpp reads the engine's lines).
// No state: any thread. Nothing here throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestova {

// The JSON value of `text`, or nothing when the text is empty or blank, is
// not exactly one JSON value (whitespace around it allowed), starts with a
// byte-order mark, holds a NUL byte anywhere (an escaped \u0000 inside a
// string is fine), or nests arrays and objects deeper than `depth_limit`
// levels (brackets inside strings do not count).
std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t depth_limit);

}  // namespace kestova
