/*
 * Checks a route and returns the first broken rule as an operator sentence, or nothing when the
 * route passes. Route::validate refuses any timing value, then goes by mode. Without a mode, the
 * conversion checks (C1..C23) cover one input and one output with optional B legs. With a mode,
 * the repack checks (R1..R10) cover many streams, each with an optional path B, plus the channel
 * map and mix rows. Both use validate_endpoint for a single endpoint and the path comparisons for
 * clashes. Each check returns at the first failure, so the check order decides which sentence the
 * operator sees.
 */
#include "validate.h"

#include <vector>

namespace kestova {

namespace {

// Sentences the operator sees, verbatim.
constexpr std::string_view kNoPtp = "PTP output timing is unavailable on macOS.";
constexpr std::string_view kUseRepackModes = "Use Channel repack or Channel processor for those settings.";
constexpr std::string_view kPcmRateUp = "The PCM output rate cannot exceed the input rate.";
constexpr std::string_view kStreamProfile = "Check the payload type, sample rate and channel count.";
constexpr std::string_view kAm824Profile = "AM824 uses 48 kHz and 2, 4 or 6 channels.";
constexpr std::string_view kPacketTooBig = "Channel count exceeds the 1 ms IPv4 RTP packet size.";
constexpr std::string_view kPacketAndMap = "Check the 1 ms packet profile and each mapped channel.";
constexpr std::string_view kResampleOutputs = "Resampling requires 1, 2, 4, 6 or 8 mapped outputs.";
constexpr std::string_view kDistinctLegs = "Each A/B leg requires a distinct network path.";
constexpr std::string_view kFeedback = "Use a different output endpoint to prevent feedback.";
constexpr std::string_view kStreamCounts = "Use up to 32 input and 32 output streams, with Path B inside each stream.";
constexpr std::string_view kPacketInterval = "Select a supported sample packet interval.";
constexpr std::string_view kClassicShape =
    "Classic repack uses four stereo inputs and one eight-channel output at 1 ms.";
constexpr std::string_view kRepackStream =
    "Use matching 48 kHz PCM formats and fit each stream within its RTP packet size.";
constexpr std::string_view kExplicitAddress = "Select an explicit unicast or multicast address for each repack path.";
constexpr std::string_view kRepackFeedback = "Use a distinct network path for each stream to prevent feedback.";
constexpr std::string_view kOutputChannels = "Choose up to 64 output channels, each mapped to a valid input.";
constexpr std::string_view kMixShape = "Mixing uses up to 64 source channels and one output stream.";
constexpr std::string_view kMixSyntax = "Enter valid input channels and mix gains.";
constexpr std::string_view kMixValues = "Use distinct input channels and nonzero mix gains from \u22124 to 4.";  // U+2212 minus
constexpr std::string_view kBadAddress = "Use a valid IPv4 address and UDP port.";
constexpr std::string_view kInterfaceText = "Use a local interface IPv4 address.";
constexpr std::string_view kInterfaceUnicast = "Use a local unicast interface address.";
constexpr std::string_view kListenAddress = "Input listen address must match its local interface address.";

// The figure comes from 1500 minus 20 bytes of IPv4 header, 8 of UDP and 12 of RTP.
constexpr std::size_t kMaxPayloadBytes = 1460;  // one RTP payload in a 1500-byte IPv4 datagram
// In Q16.16, 65536 is 1.0, so the sentence's range of -4 to 4 is ±262144.
constexpr std::int32_t kMaxMixGain = 262144;    // 4.0 in Q16.16
// The primary stream plus 31 further ones gives the 32 per side named in kStreamCounts.
constexpr std::size_t kMaxFurtherStreams = 31;  // after `input` / `output`: 32 per side
constexpr unsigned kMaxRepackChannels = 64;

using Problem = std::optional<std::string>;
// An empty Problem means the check passed; a filled one carries the sentence shown to the
// operator.
Problem problem(std::string_view sentence) { return std::string(sentence); }

unsigned bytes_per_sample(Format f) {
  switch (f) {
    case Format::l16: return 2;
    case Format::l24: return 3;
    case Format::am824: return 4;  // one AM824 quadlet
  }
  // Only a value outside the listed enumerators reaches this return.
  return 4;
}

bool is_payload_type(std::uint8_t pt) { return pt >= 96 && pt <= 127; }  // RFC 3551 dynamic range
bool is_conversion_rate(std::uint32_t rate) { return rate == 48000 || rate == 96000; }
bool is_am824_channel_count(unsigned channels) { return channels == 2 || channels == 4 || channels == 6; }
bool is_resampler_channel_count(unsigned c) { return c == 1 || c == 2 || c == 4 || c == 6 || c == 8; }

// Frames in the 1 ms packet of a conversion side: AM824 runs at 48 kHz.
std::uint32_t frames_per_ms(const Stream& s) { return s.format == Format::am824 ? 48 : s.rate / 1000; }

// The product is computed in 64 bits so large channel counts cannot wrap. For example, L24 at
// 96000 Hz with 8 channels gives 3*8*96 = 2304 bytes, over 1460, while the same stream at 48000 Hz
// gives 1152 bytes.
std::uint64_t payload_bytes(const Stream& s) {
  return std::uint64_t{bytes_per_sample(s.format)} * s.channels * frames_per_ms(s);
}

// The stream rules C3..C7 (input) and C8..C12 (output) are the same checks.
Problem check_conversion_side(const Stream& s) {
  if (!is_payload_type(s.pt)) return problem(kStreamProfile);
  // A conversion side carries 1 to 8 channels.
  if (s.channels < 1 || s.channels > 8) return problem(kStreamProfile);
  if (!is_conversion_rate(s.rate)) return problem(kStreamProfile);
  // The rate is already 48000 or 96000 here, so AM824 at 96000 Hz gets the AM824 sentence rather
  // than the general one.
  if (s.format == Format::am824 && (s.rate == 96000 || !is_am824_channel_count(s.channels))) {
    return problem(kAm824Profile);
  }
  if (payload_bytes(s) > kMaxPayloadBytes) return problem(kPacketTooBig);
  return std::nullopt;
}

// Where an input actually listens: its own address, or for 0.0.0.0 the
// address its interface names; none when it listens on every address.
std::optional<Ipv4Address> effective_address(const EndpointView& input) {
  if (!input.address.is_unspecified()) return input.address;
  const std::optional<Ipv4Address> named = parse_ipv4_text(input.interface);
  if (named && !named->is_unspecified()) return named;
  return std::nullopt;
}

bool interfaces_differ(const EndpointView& a, const EndpointView& b) {
  // An empty interface never counts as different, so it can match any other.
  return !a.interface.empty() && !b.interface.empty() && a.interface != b.interface;
}

bool inputs_share_path(const EndpointView& a, const EndpointView& b) {
  // Different ports never share a path.
  if (a.port != b.port) return false;
  const auto ea = effective_address(a);
  const auto eb = effective_address(b);
  // One group joined on two different interfaces is two paths.
  if (interfaces_differ(a, b) && ea && eb && ea->is_multicast() && eb->is_multicast()) return false;
  // An input listening everywhere on the same port shares a path with any other input on that
  // port.
  return !ea || !eb || *ea == *eb;
}

bool outputs_share_path(const EndpointView& a, const EndpointView& b) {
  // The same destination sent through two named interfaces counts as two paths.
  return a.address == b.address && a.port == b.port && !interfaces_differ(a, b);
}

// An input would receive what an output sends.
bool feeds_back(const EndpointView& input, const EndpointView& output) {
  if (input.port != output.port) return false;
  const auto e = effective_address(input);
  // An input with no effective address receives anything sent to its port, so any output on that
  // port feeds it.
  return !e || *e == output.address;
}

Problem validate_conversion(const Route& r) {
  // C1: conversion takes no path B, no further streams and no mix.
  if (r.input.path_b || r.output.path_b || !r.repack_inputs.empty() || !r.additional_outputs.empty() || r.mix) {
    return problem(kUseRepackModes);  // C1
  }
  // C2 compares the raw rates, before they are checked on their own.
  if (r.input.format != Format::am824 && r.output.format != Format::am824 && r.output.rate > r.input.rate) {
    return problem(kPcmRateUp);
  }
  if (Problem p = check_conversion_side(r.input)) return p;   // C3..C7
  if (Problem p = check_conversion_side(r.output)) return p;  // C8..C12
  // r.frames must equal one millisecond of output: 96 at 96000 Hz, or 48 for AM824.
  if (r.frames != frames_per_ms(r.output)) return problem(kPacketAndMap);       // C13
  if (r.map.size() != r.output.channels) return problem(kPacketAndMap);         // C14
  for (std::uint16_t entry : r.map) {
    // Map entries are 1-based input channels, one entry per output channel.
    if (entry == 0 || entry > r.input.channels) return problem(kPacketAndMap);  // C15
  }
  // For example, 96000 Hz in and 48000 Hz out with 3 output channels fails C16.
  if (r.input.rate != r.output.rate && !is_resampler_channel_count(r.output.channels)) {
    return problem(kResampleOutputs);  // C16
  }

  const EndpointView in_a = view_of(r.input);
  const EndpointView out_a = view_of(r.output);
  // Inputs are checked with is_output false, which lets them keep 0.0.0.0.
  if (Problem p = validate_endpoint(in_a, false)) return p;  // C17
  if (r.input_b) {
    if (Problem p = validate_endpoint(view_of(*r.input_b), false)) return p;         // C18
    if (inputs_share_path(in_a, view_of(*r.input_b))) return problem(kDistinctLegs);  // C19
  }
  if (Problem p = validate_endpoint(out_a, true)) return p;  // C20
  if (r.output_b) {
    if (Problem p = validate_endpoint(view_of(*r.output_b), true)) return p;           // C21
    if (outputs_share_path(out_a, view_of(*r.output_b))) return problem(kDistinctLegs);  // C22
  }

  std::vector<EndpointView> inputs{in_a};
  if (r.input_b) inputs.push_back(view_of(*r.input_b));
  std::vector<EndpointView> outputs{out_a};
  if (r.output_b) outputs.push_back(view_of(*r.output_b));
  // Every input leg is tested against every output leg: at most 2 by 2 pairs.
  for (const EndpointView& in : inputs) {
    for (const EndpointView& out : outputs) {
      if (feeds_back(in, out)) return problem(kFeedback);  // C23
    }
  }
  return std::nullopt;
}

// One accepted endpoint of a repack route.
struct PathRecord {
  std::string_view interface;
  Ipv4Address address;
  std::uint16_t port = 0;
  bool is_output = false;
};

bool collides(const EndpointView& n, bool n_output, const PathRecord& e) {
  if (n.address != e.address || n.port != e.port) return false;
  const bool two_interfaces = !n.interface.empty() && !e.interface.empty() && n.interface != e.interface;
  // Two outputs to the same destination through different named interfaces do not collide.
  if (two_interfaces && n_output && e.is_output) return false;  // one destination via two interfaces
  // One multicast group joined on two different interfaces does not collide. A unicast input on
  // two interfaces, and an input against an output, still collide.
  if (two_interfaces && !n_output && !e.is_output && n.address.is_multicast()) return false;  // one group, two joins
  return true;
}

bool fails_repack_stream_rule(const Stream& s, Format route_format, std::uint16_t frames) {
  // All streams must share the primary input's format at 48000 Hz. For example, 64 L24 channels at
  // 12 frames take 64*3*12 = 2304 bytes and fail, while the same stream at 6 frames takes 1152
  // bytes and passes.
  return s.format == Format::am824 || s.format != route_format || s.rate != 48000 || !is_payload_type(s.pt) ||
         s.channels < 1 || s.channels > kMaxRepackChannels ||
         std::uint64_t{s.channels} * bytes_per_sample(s.format) * frames > kMaxPayloadBytes;
}

enum class TapCheck { ok, syntax, value };

// R10 for one row; `seen` is scratch space reused across rows.
TapCheck check_mix_row(std::string_view row, unsigned total_inputs, std::vector<bool>& seen) {
  // A muted row has no taps to check.
  if (row == "-") return TapCheck::ok;  // a muted output channel
  // The extra slot lets 1-based channels index directly. Clearing it per row means a repeat counts
  // only within one row.
  seen.assign(total_inputs + 1, false);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = row.find(',', start);
    // An empty tap, such as one after a trailing comma, has no '@' and so is a syntax failure.
    const std::string_view tap = row.substr(start, comma == std::string_view::npos ? row.npos : comma - start);
    const std::size_t at = tap.find('@');
    if (at == std::string_view::npos) return TapCheck::syntax;
    const std::optional<MixTap> parsed = parse_mix_tap(tap.substr(0, at), tap.substr(at + 1));
    if (!parsed) return TapCheck::syntax;
    // For example, the row "3@65536,3@-65536" fails on its second tap because channel 3 repeats.
    // "2@0" fails because the gain is zero.
    if (parsed->channel == 0 || parsed->channel > total_inputs || parsed->gain == 0 ||
        parsed->gain < -kMaxMixGain || parsed->gain > kMaxMixGain || seen[parsed->channel]) {
      return TapCheck::value;
    }
    seen[parsed->channel] = true;
    if (comma == std::string_view::npos) return TapCheck::ok;
    start = comma + 1;
  }
}

Problem validate_repack(const Route& r) {
  // R1: B legs exist only inside each stream here, so top-level B legs are refused.
  if (r.input_b || r.output_b || r.repack_inputs.size() > kMaxFurtherStreams ||
      r.additional_outputs.size() > kMaxFurtherStreams) {
    return problem(kStreamCounts);  // R1
  }
  // At 48 kHz these packet sizes are 0.125 ms, 0.25 ms and 1 ms.
  if (r.frames != 6 && r.frames != 12 && r.frames != 48) return problem(kPacketInterval);  // R2
  if (r.mode == Mode::repack_pcm) {                                                         // R3
    // The classic shape is the stereo primary input plus three stereo repack inputs, making four,
    // into one 8-channel output at 48 frames, with no mix.
    bool classic = r.input.channels == 2 && r.frames == 48 && r.repack_inputs.size() == 3 &&
                   r.output.channels == 8 && r.additional_outputs.empty() && !r.mix;
    for (const Stream& s : r.repack_inputs) classic = classic && s.channels == 2;
    if (!classic) return problem(kClassicShape);
  }

  // R4..R7 stream by stream, every input before any output, so an input
  // endpoint is only ever compared with input endpoints.
  std::vector<const Stream*> streams{&r.input};
  for (const Stream& s : r.repack_inputs) streams.push_back(&s);
  const std::size_t input_streams = streams.size();
  streams.push_back(&r.output);
  for (const Stream& s : r.additional_outputs) streams.push_back(&s);

  std::vector<PathRecord> paths;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = *streams[i];
    const bool is_output = i >= input_streams;
    // Every stream is compared with the primary input's format, so one route uses a single format.
    if (fails_repack_stream_rule(s, r.input.format, r.frames)) return problem(kRepackStream);  // R4
    std::vector<EndpointView> ends{view_of(s)};
    if (s.path_b) ends.push_back(view_of(*s.path_b));
    for (const EndpointView& end : ends) {
      if (Problem p = validate_endpoint(end, is_output)) return p;        // R5
      if (end.address.is_unspecified()) return problem(kExplicitAddress);  // R6
      for (const PathRecord& earlier : paths) {
        if (collides(end, is_output, earlier)) return problem(kRepackFeedback);  // R7
      }
      // Each accepted endpoint is recorded, so a stream's path B is also compared with its own
      // path A.
      paths.push_back(PathRecord{end.interface, end.address, end.port, is_output});
    }
  }

  unsigned total_in = 0, total_out = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) (i < input_streams ? total_in : total_out) += streams[i]->channels;
  // R8: the map needs one entry per output channel across all output streams, with at most 64 in
  // total.
  if (total_out > kMaxRepackChannels || r.map.size() != total_out) return problem(kOutputChannels);  // R8
  for (std::uint16_t entry : r.map) {
    if (entry == 0 || entry > total_in) return problem(kOutputChannels);
  }

  if (!r.mix) return std::nullopt;
  // R9: a mix needs a single output stream, at most 64 input channels and one row per output
  // channel.
  if (!r.additional_outputs.empty() || total_in > kMaxRepackChannels || r.mix->size() != total_out) {
    return problem(kMixShape);  // R9
  }
  std::vector<bool> seen;
  for (const std::string& row : *r.mix) {  // R10: the first failing tap decides
    switch (check_mix_row(row, total_in, seen)) {
      case TapCheck::ok: break;
      case TapCheck::syntax: return problem(kMixSyntax);
      case TapCheck::value: return problem(kMixValues);
    }
  }
  return std::nullopt;
}

// Digits only, at least one; false on overflow past `max`.
bool parse_digits(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // For example, the channel "65536" fails against the maximum of 65535.
    if (v > max) return false;  // max is far below 2^64 / 10, so this catches overflow in time
  }
  out = v;
  return true;
}

}  // namespace

std::optional<MixTap> parse_mix_tap(std::string_view channel, std::string_view gain) {
  // A leading '+' is allowed on the channel; any other sign fails parse_digits.
  if (channel.starts_with('+')) channel.remove_prefix(1);
  std::uint64_t ch = 0;
  if (!parse_digits(channel, 65535, ch)) return std::nullopt;

  bool negative = false;
  if (gain.starts_with('+') || gain.starts_with('-')) {
    negative = gain.front() == '-';
    gain.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  // A negative gain may reach 2147483648, so -2147483648 fits int32 while +2147483648 does not.
  // The narrower ±262144 limit is applied later by check_mix_row.
  if (!parse_digits(gain, negative ? 2147483648u : 2147483647u, magnitude)) return std::nullopt;
  const std::int64_t g = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return MixTap{static_cast<std::uint16_t>(ch), static_cast<std::int32_t>(g)};
}

std::optional<std::string> validate_endpoint(const EndpointView& e, bool is_output) {
  // 240.0.0.0/4 is reserved and 255.255.255.255 is broadcast: neither is a stream address.
  if (e.port == 0 || e.address.octets[0] >= 240 || (is_output && e.address.is_unspecified())) {
    return problem(kBadAddress);
  }
  // Without an interface, the address rules above are all that apply.
  if (e.interface.empty()) return std::nullopt;
  const std::optional<Ipv4Address> local = parse_ipv4_text(e.interface);
  if (!local) return problem(kInterfaceText);
  // A first octet of 224 or more covers the multicast and reserved ranges, so the interface must
  // be a unicast address.
  if (local->is_unspecified() || local->octets[0] >= 224) return problem(kInterfaceUnicast);
  if (is_output) return std::nullopt;
  if (e.address.is_multicast() || e.address.is_unspecified() || e.address == *local) return std::nullopt;
  return problem(kListenAddress);
}

std::optional<std::string> Route::validate() const {
  if (timing) return problem(kNoPtp);  // any value, `{}` and `false` included
  // Whether a mode is present chooses the rule set. validate_repack reads the mode's value only to
  // pick out repack_pcm.
  return mode ? validate_repack(*this) : validate_conversion(*this);
}

}  // namespace kestova
