// Whether a Route may be saved and started (Route::validate, declared in
// route.h): success, or the one sentence of the first rule that fails. The
// order of the rules is part of the contract: it decides which sentence the
// operator sees when several things are wrong.
// Not here: anything the system would have to be asked (interfaces, sockets);
// the rules read the route alone.
// Pure functions with no state: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "route.h"

namespace kestova {

// One network end as the rules see it: a stream's own endpoint (path A) or a
// B path.
struct EndpointView {
  std::string_view interface;  // empty = none
  Ipv4Address address;
  std::uint16_t port = 0;
};

inline EndpointView view_of(const Stream& s) { return {s.interface, s.address, s.port}; }
inline EndpointView view_of(const Endpoint& e) { return {e.interface, e.address, e.port}; }

// The address rules for one endpoint: nothing, or the sentence that fails.
std::optional<std::string> validate_endpoint(const EndpointView& endpoint, bool is_output);

// One parsed tap of a mix row.
struct MixTap {
  std::uint16_t channel = 0;  // one-based input channel over all input streams
  std::int32_t gain = 0;      // Q16.16: 65536 is unity
};

// The channel text ("+" allowed, digits, at most 65535) and the gain text
// ("+" or "-" allowed, digits, within the signed 32-bit range) of one tap;
// nothing when either is not a number of its kind. Leading zeros are fine.
std::optional<MixTap> parse_mix_tap(std::string_view channel, std::string_view gain);

}  // namespace kestova
