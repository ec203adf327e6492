/*
 * Writes the route records as JSON and converts IPv4 addresses to and from dotted text. Each
 * record's to_json builds an insertion-ordered object with its keys in a fixed order, and
 * Route::to_json nests the objects of its streams and endpoints. serialize appends that object's
 * text to the caller's string, either compact or with a two-space indent. Some absent optionals
 * are written as null, while others are left out entirely. Format and Mode names come from tables
 * indexed by the enumeration value.
 */
#include "route.h"

namespace kestova {

namespace {

// Indexed by Format::Value and Mode::Value, so their order must match the enumerators and the
// readers' name tables in route_json.cpp.
constexpr std::string_view kFormatNames[] = {"l16", "l24", "am824"};
constexpr std::string_view kModeNames[] = {"repack_pcm", "repack_pcm_matrix"};

// The free timing value keeps its members sorted by key; the written route
// is an insertion-ordered object, so the value is copied across member by
// member (sorted order survives the copy).
nlohmann::ordered_json to_ordered(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [key, member] : v.items()) out[key] = to_ordered(member);
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& element : v) out.push_back(to_ordered(element));
      return out;
    }
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    default: return nullptr;  // null; binary and discarded never come from JSON text
  }
}

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  // An absent endpoint is written as an explicit null, unlike path_b, whose key is left out.
  return v ? v->to_json() : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json stream_list_json(const std::vector<Stream>& streams) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Stream& s : streams) out.push_back(s.to_json());
  return out;
}

void append(std::string& out, const nlohmann::ordered_json& value, JsonLayout layout) {
  // Strings that did not come from a JSON reader may hold invalid UTF-8;
  // replacing it keeps the writer from failing half way through a file.
  out += value.dump(layout == JsonLayout::pretty ? 2 : -1, ' ', false,
                    nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string Ipv4Address::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(octets[i]);
  }
  return out;
}

std::optional<Ipv4Address> parse_ipv4_text(std::string_view text) {
  Ipv4Address address;
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are taken, so value stays at or below 999 and cannot overflow. With
    // "1000.0.0.0", "100" is read, and then the missing dot fails the check above.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;  // 010 is not 10 (nor octal 8)
    address.octets[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;  // a fourth digit, a fifth part, a trailing blank
  return address;
}

std::string_view Format::name() const { return kFormatNames[value]; }
std::string_view Mode::name() const { return kModeNames[value]; }

nlohmann::ordered_json Endpoint::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["address"] = address.to_string();
  out["port"] = port;
  out["interface"] = interface;
  return out;
}

nlohmann::ordered_json Stream::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["address"] = address.to_string();
  out["port"] = port;
  out["interface"] = interface;
  out["format"] = format.name();
  out["rate"] = rate;
  out["channels"] = channels;
  out["pt"] = pt;
  if (path_b) out["path_b"] = path_b->to_json();  // never written as null
  return out;
}

nlohmann::ordered_json Route::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["input"] = input.to_json();
  out["output"] = output.to_json();
  out["input_b"] = optional_json(input_b);
  out["output_b"] = optional_json(output_b);
  // Copied through to_ordered, so the timing keys keep the sorted order of the free JSON value.
  out["timing"] = timing ? to_ordered(*timing) : nlohmann::ordered_json(nullptr);
  out["frames"] = frames;
  out["map"] = map;
  // A missing mode is left out rather than written as null. The reader does not require the mode
  // field, so it reads back as none.
  if (mode) out["mode"] = mode->name();
  out["repack_inputs"] = stream_list_json(repack_inputs);
  // An empty list is left out. The reader leaves a missing field as an empty list, so the route
  // compares equal after a round trip.
  if (!additional_outputs.empty()) out["additional_outputs"] = stream_list_json(additional_outputs);
  if (mix) out["mix"] = *mix;  // a present empty list stays present
  out["restore"] = restore;
  return out;
}

void Endpoint::serialize(std::string& out, JsonLayout layout) const { append(out, to_json(), layout); }
void Stream::serialize(std::string& out, JsonLayout layout) const { append(out, to_json(), layout); }
void Route::serialize(std::string& out, JsonLayout layout) const { append(out, to_json(), layout); }

Route Route::default_route() {
  Route r;
  // Loopback streams at 48000 Hz in stereo: L24 in on port 5004 with payload type 96, AM824 out on
  // port 5006 with payload type 97.
  r.input = Stream{Ipv4Address{{127, 0, 0, 1}}, 5004, "", Format::l24, 48000, 2, 96, std::nullopt};
  r.output = Stream{Ipv4Address{{127, 0, 0, 1}}, 5006, "", Format::am824, 48000, 2, 97, std::nullopt};
  // 48 frames at 48000 Hz make one millisecond per packet.
  r.frames = 48;
  // One-based, so output channel 1 takes input channel 1 and output 2 takes input 2.
  r.map = {1, 2};
  r.restore = false;
  return r;
}

}  // namespace kestova
