// The saved route: the one record that says what the bridge runs (streams,
// redundant B paths, channel map, processing mode, flags), its default, and
// how it is written as JSON (pretty for "route.json", compact for the page).
// Not here: reading JSON (route_json.h), deciding whether a route can run
// (validate.h), or the engine's command line (engine_command_line.h).
// Plain values with no shared state: any thread. A shared Route is guarded by
// its owner; each engine run works on its own copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestova {

// Outcome of reading one record from JSON: the value, or the message that
// says why the input is not one. Never both.
template <typename T>
struct ReadResult {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
  static ReadResult success(T v) { return ReadResult{std::move(v), {}}; }
  static ReadResult failure(std::string message) { return ReadResult{std::nullopt, std::move(message)}; }
};

// An IPv4 address as its four octets, leftmost number of the dotted form first.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  bool is_unspecified() const { return octets == std::array<std::uint8_t, 4>{}; }  // 0.0.0.0
  bool is_multicast() const { return (octets[0] & 0xF0) == 0xE0; }                // 224.0.0.0/4
  std::string to_string() const;  // dotted decimal, no leading zeros
  bool operator==(const Ipv4Address&) const = default;
};

// The strict dotted quad: exactly four decimal numbers 0..255 joined by single
// dots, each one to three digits without a leading zero (a lone 0 is fine),
// and nothing else anywhere. Both the JSON readers and the interface rules
// use this one definition, so a text that reads is a text that validates.
std::optional<Ipv4Address> parse_ipv4_text(std::string_view text);

// Sample format of a stream. A struct around the enumeration so the name
// carries its own JSON reader; compares and switches like the plain enum.
struct Format {
  enum Value : std::uint8_t { l16, l24, am824 };
  Value value = l16;

  constexpr Format() = default;
  constexpr Format(Value v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value; }

  std::string_view name() const;
  // A JSON value: the name as a string, or an object whose single key is the
  // name and whose value is null.
  static ReadResult<Format> deserialize(const nlohmann::json& value);
};

// Processing mode of a repack route; a route without one is a conversion route.
struct Mode {
  enum Value : std::uint8_t { repack_pcm, repack_pcm_matrix };
  Value value = repack_pcm;

  constexpr Mode() = default;
  constexpr Mode(Value v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value; }

  std::string_view name() const;
  static ReadResult<Mode> deserialize(const nlohmann::json& value);
};

enum class JsonLayout { compact, pretty };  // pretty: two-space indent, no final newline

// A redundant B path.
struct Endpoint {
  Ipv4Address address;    // input: local address or group; output: destination
  std::uint16_t port = 0; // UDP port
  std::string interface;  // local interface address text; empty = none

  nlohmann::ordered_json to_json() const;
  void serialize(std::string& out, JsonLayout layout) const;  // appends
  bool operator==(const Endpoint&) const = default;
};

// One RTP stream.
struct Stream {
  Ipv4Address address;
  std::uint16_t port = 0;
  std::string interface;          // empty = none
  Format format;
  std::uint32_t rate = 0;         // Hz
  std::uint8_t channels = 0;
  std::uint8_t pt = 0;            // RTP payload type
  std::optional<Endpoint> path_b; // repack and matrix routes only

  nlohmann::ordered_json to_json() const;
  void serialize(std::string& out, JsonLayout layout) const;  // appends
  bool operator==(const Stream&) const = default;
};

using EngineCommandLine = std::vector<std::string>;  // arguments only, no program path

struct Route {
  Stream input;                                 // repack: the first input stream
  Stream output;                                // matrix: the first output stream
  std::optional<Endpoint> input_b;              // conversion routes only
  std::optional<Endpoint> output_b;             // conversion routes only
  std::optional<nlohmann::json> timing;         // PTP timing request, kept uninterpreted
  std::uint16_t frames = 0;                     // sample frames per packet
  std::vector<std::uint16_t> map;               // one-based input channel per output channel
  std::optional<Mode> mode;                     // none: conversion route
  std::vector<Stream> repack_inputs;            // inputs after `input`
  std::vector<Stream> additional_outputs;       // outputs after `output`
  std::optional<std::vector<std::string>> mix;  // one MixRow per output channel; present-but-empty stays present
  bool restore = false;                         // start at application start

  // The route a new installation offers (`default` is a C++ keyword).
  static Route default_route();

  nlohmann::ordered_json to_json() const;
  void serialize(std::string& out, JsonLayout layout) const;  // appends

  // Whether this route may be saved and started: nothing, or the one
  // sentence of the first rule that fails (validate.cpp).
  std::optional<std::string> validate() const;

  // The engine's arguments for a route that passed validate()
  // (engine_command_line.cpp).
  EngineCommandLine engine_args() const;

  bool operator==(const Route&) const = default;
};

}  // namespace kestova
