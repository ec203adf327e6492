/*
 * Parses the arguments of the two repack modes into a RepackCommandLine, or refuses them with exit
 * status 2 and, when the options ask for it, the usage text on descriptor 2. The order of
 * parse_repack_command_line matters: output groups are read before the inputs so each input end
 * can be checked against every destination, the MAP groups after the inputs because their numbers
 * count channels across the inputs, and the mix rows last because they need the single output's
 * channel count. Every endpoint goes through parse_endpoint_pair, and both address-clash checks go
 * through endpoints_clash.
 */
#include "repack_cli.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli.h"

namespace quillon {

const char kRepackUsageText[] =
    "Usage: kestova-bridge --repack-pcm l16|l24 IN1 IN2 IN3 IN4 OUT MAP\n"
    "       kestova-bridge --repack-pcm-matrix l16|l24 FRAMES OUT MAP CHANNELS:IN [CHANNELS:IN ...] "
    "[--mix ROWS]\n"
    "Endpoints: IPv4:PORT:PT[:LOCAL_IPV4][,B_IPv4:PORT:PT[:LOCAL_IPV4]]. Optional B uses the same "
    "PT.\n"
    "Matrix mode: 6, 12 or 48 samples per packet at 48 kHz; 1-32 inputs and outputs.\n"
    "Use matching semicolon-separated OUT and MAP groups for multiple outputs, up to 64 mapped "
    "channels total.\n"
    "Optional single-output mix: semicolon-separated rows of INPUT@GAIN, gains in Q16.16; dash "
    "mutes a row.\n"
    "Four 48 kHz/1 ms stereo inputs with a common packet-aligned\n"
    "RTP timestamp reference; eight output channels selected by MAP, e.g. 1,2,3,4,5,6,7,8.\n";

// The size minus one leaves the terminating NUL out of the write.
void write_repack_usage(int fd) {
  (void)!write(fd, kRepackUsageText, sizeof kRepackUsageText - 1);
}

namespace {

constexpr size_t kAddressTextMax = 15;
constexpr size_t kPairATextMax = 47;
constexpr size_t kOutGroupMax = 127;
constexpr size_t kMapGroupMax = 320;
// An all-ones address is refused as an endpoint address, as is zero.
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

// Copies text[0 .. length) into `out` (capacity bytes) when it fits.
bool copy_text(const char* text, size_t length, char* out, size_t capacity) {
  // The bound is strict so the NUL also fits: 15 characters fit a 16-byte buffer, 16 do not.
  if (length >= capacity) return false;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// Dotted IPv4 text of at most 15 characters, network byte order.
bool parse_ipv4(const char* text, size_t length, uint32_t& out) {
  char buf[kAddressTextMax + 1];
  // inet_pton needs a NUL-terminated string, so the slice is copied first; empty or overlong text
  // fails before the call.
  if (length == 0 || !copy_text(text, length, buf, sizeof buf)) return false;
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  out = a.s_addr;
  return true;
}

// Returns 0 for any refusal: empty text, too many digits, or a value out of range. Every caller
// passes a minimum of at least 1, so 0 never stands for a valid value. The 8-byte buffer holds the
// at most 5 digits any caller allows.
uint32_t parse_number(const char* text, size_t length, size_t max_digits, uint32_t minimum,
                      uint32_t maximum) {
  char buf[8];
  if (length < 1 || length > max_digits || !copy_text(text, length, buf, sizeof buf)) return 0;
  return parse_uint_in_range(buf, minimum, maximum);
}

// Returns `end` when `c` does not occur, which callers use as "not found".
const char* find_char(const char* p, const char* end, char c) {
  while (p < end && *p != c) ++p;
  return p;
}

// A resolver in the options replaces resolve_interface; both fill `ep` from the local address text
// and return 1 on success.
int resolve(const RepackParseOptions& o, NetEndpoint& ep, const char* text) {
  return o.resolve != nullptr ? o.resolve(ep, text) : resolve_interface(ep, text);
}

// Two destinations on one port are distinct when their addresses differ, or
// when they are one multicast group sent out through two interfaces.
bool outputs_distinct(const RepackEndpoint& a, const RepackEndpoint& b) {
  if (a.net.address != b.net.address) return true;
  return is_multicast(a.net.address) && a.net.has_interface && b.net.has_interface &&
         a.net.interface_index != b.net.interface_index;
}

// stderr is flushed before the raw write so the interface message comes out ahead of the usage
// text. The status is 2 whether or not anything is reported.
int refuse_usage(const RepackParseOptions& o, const char* bad_interface) {
  if (o.report) {
    if (bad_interface != nullptr && bad_interface[0] != '\0')
      std::fprintf(stderr, "Interface must identify one active IPv4 address: %s\n", bad_interface);
    std::fflush(stderr);
    write_repack_usage(2);
  }
  return 2;
}

}  // namespace

int parse_endpoint(const char* text, size_t length, RepackEndpoint& out,
                   const RepackParseOptions& options, char* bad_interface) {
  if (text == nullptr) return kEndpointRefused;
  const char* end = text + length;
  const char* c1 = find_char(text, end, ':');
  // The address part must be non-empty and no longer than a dotted IPv4 text; a missing second
  // colon is refused too.
  if (c1 == end || c1 == text || static_cast<size_t>(c1 - text) > kAddressTextMax)
    return kEndpointRefused;
  const char* c2 = find_char(c1 + 1, end, ':');
  if (c2 == end) return kEndpointRefused;
  const char* c3 = find_char(c2 + 1, end, ':');

  RepackEndpoint ep;
  ep.port = parse_number(c1 + 1, static_cast<size_t>(c2 - c1 - 1), 5, 1, 65535);
  ep.payload_type = parse_number(c2 + 1, static_cast<size_t>(c3 - c2 - 1), 3, 96, 127);
  // A refusal from parse_number shows here as 0 for either field.
  if (ep.port == 0 || ep.payload_type == 0) return kEndpointRefused;
  if (!parse_ipv4(text, static_cast<size_t>(c1 - text), ep.net.address)) return kEndpointRefused;
  if (ep.net.address == 0 || ep.net.address == kBroadcast) return kEndpointRefused;

  if (c3 != end) {
    const size_t n = static_cast<size_t>(end - c3 - 1);
    char local[kAddressTextMax + 1];
    uint32_t local_address = 0;
    // The local text is validated as IPv4 first, which also bounds n to 15, and then copied
    // NUL-terminated for the resolver.
    if (!parse_ipv4(c3 + 1, n, local_address) || !copy_text(c3 + 1, n, local, sizeof local))
      return kEndpointRefused;
    if (resolve(options, ep.net, local) != 1) {
      // Copies n + 1 bytes, NUL included, so `bad_interface` must hold 16 bytes.
      if (bad_interface != nullptr) std::memcpy(bad_interface, local, n + 1);
      return kEndpointNoInterface;
    }
  }
  // `out` is written only on success; every refusal leaves it as it was.
  out = ep;
  return kEndpointValid;
}

// Without a comma only A is parsed and B keeps its default. With one, both ends must be valid and
// carry the same payload type.
int parse_endpoint_pair(const char* text, size_t length, RepackEndpointPair& out, bool output,
                        const RepackParseOptions& options, char* bad_interface) {
  if (text == nullptr) return kEndpointRefused;
  const char* end = text + length;
  const char* comma = find_char(text, end, ',');
  RepackEndpointPair pair;
  if (comma == end) {
    const int rc = parse_endpoint(text, length, pair.a, options, bad_interface);
    if (rc == kEndpointValid) out = pair;
    return rc;
  }
  const size_t a_length = static_cast<size_t>(comma - text);
  // The A part is bounded here because parse_endpoint does not limit its total length.
  if (a_length == 0 || a_length > kPairATextMax) return kEndpointRefused;
  int rc = parse_endpoint(text, a_length, pair.a, options, bad_interface);
  if (rc != kEndpointValid) return rc;
  rc = parse_endpoint(comma + 1, static_cast<size_t>(end - comma - 1), pair.b, options,
                      bad_interface);
  if (rc != kEndpointValid) return rc;
  if (pair.a.payload_type != pair.b.payload_type) return kEndpointRefused;
  // On a shared port, outputs must be distinct under outputs_distinct, while inputs must not clash
  // under endpoints_clash.
  if (pair.a.port == pair.b.port) {
    const bool ok = output ? outputs_distinct(pair.a, pair.b)
                           : endpoints_clash(pair.a.net, pair.b.net) == 0;
    if (!ok) return kEndpointRefused;
  }
  out = pair;
  return kEndpointValid;
}

// For inputs of 2 and 2 channels and map "1,4;3": entry 1 is input 0 channel 0, entry 4 is input 1
// channel 1 (4 − 1 − 2), and stream 1's entry 3 is input 1 channel 0. Entries are stored flat,
// each stream keeping first_channel and channel_count. Returns 1 or 0.
int parse_output_map_groups(const char* text, RepackOutputStream* streams, uint32_t stream_count,
                            const RepackInputSpec* inputs, uint32_t input_count, uint32_t frames,
                            uint32_t bytes_per_sample, RepackMapEntry* map, uint32_t* total_out) {
  if (text == nullptr || streams == nullptr || inputs == nullptr || map == nullptr ||
      stream_count == 0 || input_count == 0)
    return 0;
  uint32_t channels_in = 0;  // T: input channels over all inputs
  for (uint32_t i = 0; i < input_count; ++i) channels_in += inputs[i].channels;

  const char* p = text;
  const char* const text_end = text + std::strlen(text);
  uint32_t total = 0;
  for (uint32_t s = 0; s < stream_count; ++s) {
    const char* group_end = find_char(p, text_end, ';');
    const size_t group_length = static_cast<size_t>(group_end - p);
    if (group_length < 1 || group_length > kMapGroupMax) return 0;
    const bool last = s + 1 == stream_count;
    // Only the last group may end at the end of the text and every earlier group must end at ';',
    // so the group count equals stream_count exactly.
    if (last ? group_end != text_end : group_end == text_end) return 0;
    if (total >= kRepackMaxMapped) return 0;

    const uint32_t first = total;
    const char* e = p;
    while (true) {
      const char* entry_end = find_char(e, group_end, ',');
      const uint32_t n = parse_number(e, static_cast<size_t>(entry_end - e), 4, 1, channels_in);
      if (n == 0 || total >= kRepackMaxMapped) return 0;
      // The n-th channel counted over all inputs in order.
      uint32_t input = 0, before = 0;
      while (n > before + inputs[input].channels) before += inputs[input++].channels;
      map[total++] = RepackMapEntry{input, n - 1 - before};
      if (entry_end == group_end) break;
      e = entry_end + 1;
    }

    RepackOutputStream& out = streams[s];
    out.channel_count = total - first;
    out.first_channel = first;
    // The whole stream payload (channels × frames × bytes per sample) must fit one packet.
    if (static_cast<uint64_t>(out.channel_count) * frames * bytes_per_sample > kMaxPayloadBytes)
      return 0;
    const uint32_t in = map[first].input;
    // A stream is passthrough only when it lists every channel of one input in its own order, e.g.
    // "3,4" for a 2-channel second input. The emitter then forwards that input's payload
    // unchanged.
    bool passthrough = out.channel_count == inputs[in].channels;
    for (uint32_t k = 0; passthrough && k < out.channel_count; ++k)
      passthrough = map[first + k].input == in && map[first + k].channel == k;
    out.passthrough_input = passthrough ? in : kRepackNoPassthrough;
    p = group_end + 1;
  }
  // `*total_out` is set only on success.
  if (total_out != nullptr) *total_out = total;
  return 1;
}

namespace {

// FORMAT and, in the matrix form, FRAMES (the classic form always has 48).
bool parse_format_and_frames(const char* format, const char* frames, RepackCommandLine& c) {
  if (std::strcmp(format, "l16") == 0) {
    c.format = WireFormat::l16;
    c.bytes_per_sample = 2;
  } else if (std::strcmp(format, "l24") == 0) {
    c.format = WireFormat::l24;
    c.bytes_per_sample = 3;
  } else {
    return false;
  }
  if (!c.matrix) {
    c.frames = 48;
    return true;
  }
  // The range check admits 6 to 48, but only 6, 12 and 48 are accepted.
  c.frames = parse_uint_in_range(frames, 6, 48);
  return c.frames == 6 || c.frames == 12 || c.frames == 48;
}

// True when a destination of stream `s` would reach what a destination of
// an earlier stream reaches.
bool output_clashes_with_earlier(const RepackCommandLine& c, const RepackOutputStream& s) {
  // c.output_count does not yet include `s`, so `s` is compared only with the streams before it.
  for (uint32_t d = 0; d < s.destination_count; ++d) {
    const RepackEndpoint& mine = d == 0 ? s.ends.a : s.ends.b;
    for (uint32_t g = 0; g < c.output_count; ++g) {
      const RepackOutputStream& earlier = c.outputs[g];
      for (uint32_t e = 0; e < earlier.destination_count; ++e) {
        const RepackEndpoint& other = e == 0 ? earlier.ends.a : earlier.ends.b;
        if (mine.port == other.port && endpoints_clash(mine.net, other.net) != 0) return true;
      }
    }
  }
  return false;
}

// OUT: one group per output stream, separated by ";" (one group in the
// classic form).
bool parse_output_groups(const char* text, RepackCommandLine& c, const RepackParseOptions& options,
                         char* bad_interface) {
  const char* p = text;
  const char* const end = p + std::strlen(p);
  while (true) {
    const char* group_end = find_char(p, end, ';');
    const size_t n = static_cast<size_t>(group_end - p);
    // Each group must be 1 to 127 characters, and at most kRepackMaxStreams streams are taken.
    if (n < 1 || n > kOutGroupMax || c.output_count == kRepackMaxStreams) return false;
    if (!c.matrix && group_end != end) return false;
    RepackOutputStream& s = c.outputs[c.output_count];
    if (parse_endpoint_pair(p, n, s.ends, true, options, bad_interface) != kEndpointValid)
      return false;
    s.destination_count = pair_has_b(s.ends) ? 2 : 1;
    // The count is raised only after the clash check, so a refused group is never counted.
    if (output_clashes_with_earlier(c, s)) return false;
    ++c.output_count;
    if (group_end == end) return true;
    p = group_end + 1;
  }
}

// End `e` (0 = A, 1 = B) of the input being parsed (index c.input_count):
// true when it is bound to an interface that is not its own address, reaches
// an output destination, or would catch the traffic of an earlier input end
// (A of the same input included).
bool input_end_refused(const RepackCommandLine& c, const RepackInputSpec& in, uint32_t e) {
  const RepackEndpoint& mine = e == 0 ? in.ends.a : in.ends.b;
  // A unicast end bound to an interface must listen on that interface's own address.
  if (mine.net.has_interface && !is_multicast(mine.net.address) &&
      mine.net.address != mine.net.interface_address)
    return true;
  for (uint32_t s = 0; s < c.output_count; ++s) {
    const RepackOutputStream& o = c.outputs[s];
    for (uint32_t d = 0; d < o.destination_count; ++d) {
      const RepackEndpoint& dest = d == 0 ? o.ends.a : o.ends.b;
      if (dest.net.address == mine.net.address && dest.port == mine.port) return true;
    }
  }
  // j runs up to the input being parsed. For it, other_ends is e, so end A is compared with
  // nothing of its own input and end B only with A.
  for (uint32_t j = 0; j <= c.input_count; ++j) {
    const RepackInputSpec& other = c.inputs[j];
    const uint32_t other_ends = j < c.input_count ? (pair_has_b(other.ends) ? 2 : 1) : e;
    for (uint32_t f = 0; f < other_ends; ++f) {
      const RepackEndpoint& prev = f == 0 ? other.ends.a : other.ends.b;
      if (prev.port == mine.port && endpoints_clash(prev.net, mine.net) != 0) return true;
    }
  }
  return false;
}

// One input argument ("CHANNELS:" and the pair in the matrix form, the pair
// of a stereo input in the classic form), appended to the inputs.
bool parse_input(const char* arg, RepackCommandLine& c, const RepackParseOptions& options,
                 char* bad_interface) {
  // The input is filled in place; input_count grows only on success, so a refused input is never
  // counted.
  RepackInputSpec& in = c.inputs[c.input_count];
  const char* pair_text = arg;
  if (c.matrix) {
    const char* colon = std::strchr(arg, ':');
    const size_t digits = colon != nullptr ? static_cast<size_t>(colon - arg) : 0;
    // One or two digits before the colon, 1 to 64 channels. A missing colon gives 0 and refusal,
    // so `colon` is non-null below.
    in.channels = digits >= 1 && digits <= 2 ? parse_number(arg, digits, 2, 1, 64) : 0;
    if (in.channels == 0) return false;
    pair_text = colon + 1;
  } else {
    in.channels = 2;
  }
  if (parse_endpoint_pair(pair_text, std::strlen(pair_text), in.ends, false, options,
                          bad_interface) != kEndpointValid)
    return false;
  // For example, 64 channels × 48 frames × 3 bytes makes 9216 payload bytes, which must not exceed
  // kMaxPayloadBytes.
  if (static_cast<uint64_t>(in.channels) * c.frames * c.bytes_per_sample > kMaxPayloadBytes)
    return false;
  const uint32_t ends = pair_has_b(in.ends) ? 2 : 1;
  for (uint32_t e = 0; e < ends; ++e)
    if (input_end_refused(c, in, e)) return false;
  ++c.input_count;
  return true;
}

// ROWS: the single output stream is mixed instead of mapped.
bool apply_mix_rows(const char* rows, RepackCommandLine& c) {
  // Mixing needs exactly one output stream, whose channel count comes from its MAP group.
  if (c.output_count != 1) return false;
  uint32_t channels[kRepackMaxStreams];
  for (uint32_t i = 0; i < c.input_count; ++i) channels[i] = c.inputs[i].channels;
  if (parse_mix_rows(&c.mix, rows, channels, c.input_count, c.outputs[0].channel_count, c.frames,
                     c.bytes_per_sample) != 1)
    return false;
  c.has_mix = true;
  // A mixed stream is never sent as passthrough.
  c.outputs[0].passthrough_input = kRepackNoPassthrough;
  return true;
}

}  // namespace

int parse_repack_command_line(int argc, char** argv, RepackCommandLine& out,
                              const RepackParseOptions& options) {
  // Filled only when an endpoint names an interface that cannot be used; the
  // usage text then names it first.
  char bad_interface[kAddressTextMax + 1] = {};
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return refuse_usage(options, nullptr);
  RepackCommandLine& c = out;
  // Resets `out` so nothing from an earlier parse survives.
  c = RepackCommandLine{};
  c.matrix = std::strcmp(argv[1], "--repack-pcm-matrix") == 0;
  if (!c.matrix && std::strcmp(argv[1], "--repack-pcm") != 0) return refuse_usage(options, nullptr);

  // "--mix ROWS" as the last two arguments of the matrix form.
  const char* rows = nullptr;
  // With --mix removed, argc counts only the positional arguments checked below.
  if (c.matrix && argc >= 4 && std::strcmp(argv[argc - 2], "--mix") == 0) {
    rows = argv[argc - 1];
    argc -= 2;
  }
  // Argument counts: classic exactly 9, matrix 1 to 32 inputs.
  if (c.matrix ? (argc < 7 || argc > 6 + static_cast<int>(kRepackMaxStreams)) : argc != 9)
    return refuse_usage(options, nullptr);
  // In the classic form argv[3] is the first input; it is passed as FRAMES but not read, because
  // frames is fixed at 48.
  if (!parse_format_and_frames(argv[2], argv[3], c)) return refuse_usage(options, nullptr);
  const char* out_text = c.matrix ? argv[4] : argv[7];
  const char* map_text = c.matrix ? argv[5] : argv[8];
  const int first_input = c.matrix ? 6 : 3;
  const int input_args = c.matrix ? argc - 6 : 4;

  // Outputs are parsed first so parse_input can refuse an input end that hits a destination.
  if (!parse_output_groups(out_text, c, options, bad_interface))
    return refuse_usage(options, bad_interface);
  for (int k = 0; k < input_args; ++k)
    if (!parse_input(argv[first_input + k], c, options, bad_interface))
      return refuse_usage(options, bad_interface);

  // MAP groups; the classic form maps exactly eight channels.
  if (parse_output_map_groups(map_text, c.outputs, c.output_count, c.inputs, c.input_count,
                              c.frames, c.bytes_per_sample, c.map, &c.mapped_channels) != 1)
    return refuse_usage(options, nullptr);
  // Eight mapped channels are required in the classic form, whatever the group count.
  if (!c.matrix && c.mapped_channels != 8) return refuse_usage(options, nullptr);
  // The mix comes after the map because it reads outputs[0].channel_count, and it clears
  // passthrough for that stream.
  if (rows != nullptr && !apply_mix_rows(rows, c)) return refuse_usage(options, nullptr);
  return 0;
}

}  // namespace quillon
