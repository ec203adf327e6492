#include "cli.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace quillon {

volatile sig_atomic_t stop_flag = 0;

const char kUsageText[] =
    "Usage: kestova-bridge --repack-pcm l16|l24 IN1 IN2 IN3 IN4 OUT MAP\n"
    "       kestova-bridge RX_FORMAT RX_PORT RX_PT RX_CHANNELS TX_FORMAT TX_PORT TX_PT MAP [options]\n"
    "Formats: am824 (linear PCM), l16, l24. MAP is a comma-separated\n"
    "list of input channel numbers, one-based. Packets are 1 ms.\n"
    "AM824 supports 2/4/6 channels within the IPv4 packet budget; PCM supports 1-8.\n"
    "  --pcm-rate 48000|96000     PCM leg rate (default 48000); AM824 remains 48000\n"
    "  --pcm-output-rate 48000|96000   PCM to PCM only, not above input rate\n"
    "  --input-address IPV4        Local bind address or multicast group (default 127.0.0.1)\n"
    "  --output-address IPV4       Unicast destination or multicast group (default 127.0.0.1)\n"
    "  --input-interface ADDR|NIC  IPv4 NIC address or name for RX binding/join\n"
    "  --output-interface ADDR|NIC IPv4 NIC address or name for TX binding\n"
    "  --input-b-address IPV4 --input-b-port PORT [--input-b-interface ADDR|NIC]\n"
    "  --output-b-address IPV4 --output-b-port PORT [--output-b-interface ADDR|NIC]\n"
    "  --ptp-egress-preview --ptp-interface NIC\n"
    "    --ptp-local-snapshot OR --ptp-socket PATH --ptp-runtime-dir PATH\n"
    "    --ptp-grandmaster 16HEX --ptp-domain N --ptp-transport-specific N\n"
    "    Experimental 48 kHz egress; A/B RTP supported; no source alignment or PTP failover claim.\n"
    "  --json-status               Write readiness and counters to stdout as JSON lines\n";

void write_usage(int fd) {
  (void)!write(fd, kUsageText, sizeof kUsageText - 1);
}

// --- derived values ---

uint32_t bytes_per_sample(WireFormat format) {
  switch (format) {
    case WireFormat::am824: return 4;
    case WireFormat::l16: return 2;
    case WireFormat::l24: return 3;
  }
  return 0;
}

uint32_t input_rate(const BridgeConfig& c) {
  return c.rx_format == WireFormat::am824 ? 48000 : c.pcm_rate;
}

uint32_t output_rate(const BridgeConfig& c) {
  if (c.tx_format == WireFormat::am824) return 48000;
  return c.pcm_output_rate != 0 ? c.pcm_output_rate : c.pcm_rate;
}

uint32_t input_frames(const BridgeConfig& c) { return input_rate(c) / 1000; }
uint32_t output_frames(const BridgeConfig& c) { return output_rate(c) / 1000; }

uint32_t input_payload_bytes(const BridgeConfig& c) {
  return c.rx_channels * input_frames(c) * bytes_per_sample(c.rx_format);
}

uint32_t output_payload_bytes(const BridgeConfig& c) {
  return c.map_count * output_frames(c) * bytes_per_sample(c.tx_format);
}

// --- parsers ---

// The digit walk shared by every number: the guard before each digit keeps
// value * 10 + digit from overflowing for any maximum up to UINT32_MAX.
// Returns false for an empty text, a non-digit or a value above maximum.
static bool digit_walk(const char* text, size_t length, uint32_t maximum, uint32_t& value) {
  if (length == 0) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return false;
    if (v > maximum / 10) return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
    if (v > maximum) return false;
  }
  value = v;
  return true;
}

uint32_t parse_uint_in_range(const char* text, uint32_t minimum, uint32_t maximum) {
  if (text == nullptr) return 0;
  uint32_t v = 0;
  if (!digit_walk(text, std::strlen(text), maximum, v) || v < minimum) return 0;
  return v;
}

int parse_small_uint(const char* text, uint32_t maximum, uint8_t& out) {
  if (text == nullptr || maximum > 255) return 0;
  if (std::strcmp(text, "0") == 0) {
    out = 0;
    return 1;
  }
  const uint32_t v = parse_uint_in_range(text, 1, maximum);
  if (v == 0) return 0;
  out = static_cast<uint8_t>(v);
  return 1;
}

uint32_t parse_channel_map(const char* text, uint32_t highest, uint32_t out[8]) {
  if (text == nullptr || out == nullptr) return 0;
  uint32_t count = 0;
  const char* p = text;
  for (;;) {
    const char* end = std::strchr(p, ',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length < 1 || length > 3 || count == 8) return 0;
    uint32_t v = 0;
    if (!digit_walk(p, length, highest, v) || v < 1) return 0;
    out[count++] = v;
    if (end == nullptr) return count;
    p = end + 1;
  }
}

int parse_wire_format(const char* text, WireFormat& out) {
  static const struct {
    const char* keyword;
    WireFormat format;
  } kFormats[] = {{"am824", WireFormat::am824}, {"l16", WireFormat::l16}, {"l24", WireFormat::l24}};
  if (text == nullptr) return 0;
  for (const auto& f : kFormats) {
    if (std::strcmp(text, f.keyword) == 0) {
      out = f.format;
      return 1;
    }
  }
  return 0;
}

// --- bridge form ---

namespace {

constexpr uint32_t kBroadcastBe = 0xFFFFFFFFu;

enum Option : unsigned {
  kPcmRate,
  kPcmOutputRate,
  kInputAddress,
  kOutputAddress,
  kInputInterface,
  kOutputInterface,
  kInputBAddress,
  kInputBPort,
  kInputBInterface,
  kOutputBAddress,
  kOutputBPort,
  kOutputBInterface,
  kJsonStatus,
  kPtpEgressPreview,
  kPtpLocalSnapshot,
  kPtpSocket,
  kPtpRuntimeDir,
  kPtpInterface,
  kPtpGrandmaster,
  kPtpDomain,
  kPtpTransportSpecific,
  kOptionCount
};

struct OptionSpec {
  const char* name;
  bool takes_value;
  bool ptp;
};

// Indexed by Option.
constexpr OptionSpec kOptions[kOptionCount] = {
    {"--pcm-rate", true, false},
    {"--pcm-output-rate", true, false},
    {"--input-address", true, false},
    {"--output-address", true, false},
    {"--input-interface", true, false},
    {"--output-interface", true, false},
    {"--input-b-address", true, false},
    {"--input-b-port", true, false},
    {"--input-b-interface", true, false},
    {"--output-b-address", true, false},
    {"--output-b-port", true, false},
    {"--output-b-interface", true, false},
    {"--json-status", false, false},
    {"--ptp-egress-preview", false, true},
    {"--ptp-local-snapshot", false, true},
    {"--ptp-socket", true, true},
    {"--ptp-runtime-dir", true, true},
    {"--ptp-interface", true, true},
    {"--ptp-grandmaster", true, true},
    {"--ptp-domain", true, true},
    {"--ptp-transport-specific", true, true},
};

int find_option(const char* arg) {
  for (unsigned i = 0; i < kOptionCount; ++i) {
    if (std::strcmp(arg, kOptions[i].name) == 0) return static_cast<int>(i);
  }
  return -1;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool parse_grandmaster(const char* text, uint8_t out[8]) {
  if (std::strlen(text) != 16) return false;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, bytes, 8);
  return true;
}

bool parse_rate(const char* text, uint32_t& out) {
  const uint32_t v = parse_uint_in_range(text, 48000, 96000);
  if (v != 48000 && v != 96000) return false;
  out = v;
  return true;
}

bool parse_address(const char* text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  out = a.s_addr;
  return true;
}

unsigned system_name_to_index(const char* name) { return if_nametoindex(name); }

// Input rule for a unicast leg with an interface: an explicit address other
// than 0.0.0.0 must be the interface's own address; otherwise the leg binds
// to the interface's address. No leg may bind the limited broadcast address.
bool settle_input_address(NetEndpoint& ep, bool address_given) {
  if (is_multicast(ep.address)) return true;
  if (ep.has_interface) {
    if (address_given && ep.address != 0) {
      if (ep.address != ep.interface_address) return false;
    } else {
      ep.address = ep.interface_address;
    }
  }
  return ep.address != kBroadcastBe;
}

bool valid_output_address(const NetEndpoint& ep) {
  return ep.address != 0 && ep.address != kBroadcastBe;
}

// Two of the engine's own ends on the same port: a receive end bound to
// 0.0.0.0 or to the address the engine sends to would catch its own output.
bool own_output_separate(const NetEndpoint& input, const NetEndpoint& output) {
  return input.address != 0 && input.address != output.address;
}

using ResolveFn = int (*)(NetEndpoint& ep, const char* text);
using NameToIndexFn = unsigned (*)(const char* name);

// Which options a command line gave, and whether any of them is a PTP one.
struct OptionsSeen {
  bool seen[kOptionCount] = {};
  bool any_ptp = false;
  bool operator[](Option o) const { return seen[o]; }
};

// An interface that does not resolve gets its own message before the usage
// text. One write keeps the line whole; a value too long for the buffer is cut.
void report_bad_interface(const char* value) {
  static const char kPrefix[] = "Interface must identify one active IPv4 address: ";
  char line[512];
  const size_t prefix = sizeof kPrefix - 1;
  size_t n = std::strlen(value);
  if (n > sizeof line - prefix - 1) n = sizeof line - prefix - 1;
  std::memcpy(line, kPrefix, prefix);
  std::memcpy(line + prefix, value, n);
  line[prefix + n] = '\n';
  (void)!write(2, line, prefix + n + 1);
}

// Takes one option's value into `c`. False when the value is refused.
bool apply_option(BridgeConfig& c, Option opt, const char* value, ResolveFn resolve, bool report) {
  auto interface_option = [&](NetEndpoint& ep) {
    if (resolve(ep, value) == 1) return true;
    if (report) report_bad_interface(value);
    return false;
  };
  switch (opt) {
    case kPcmRate: return parse_rate(value, c.pcm_rate);
    case kPcmOutputRate: return parse_rate(value, c.pcm_output_rate);
    case kInputAddress: return parse_address(value, c.input_a.address);
    case kOutputAddress: return parse_address(value, c.output_a.address);
    case kInputBAddress: return parse_address(value, c.input_b.address);
    case kOutputBAddress: return parse_address(value, c.output_b.address);
    case kInputInterface: return interface_option(c.input_a);
    case kOutputInterface: return interface_option(c.output_a);
    case kInputBInterface: return interface_option(c.input_b);
    case kOutputBInterface: return interface_option(c.output_b);
    case kInputBPort:
      c.input_b_port = static_cast<uint16_t>(parse_uint_in_range(value, 1, 65535));
      return c.input_b_port != 0;
    case kOutputBPort:
      c.output_b_port = static_cast<uint16_t>(parse_uint_in_range(value, 1, 65535));
      return c.output_b_port != 0;
    case kJsonStatus: c.json_status = true; return true;
    case kPtpEgressPreview: c.ptp_preview = true; return true;
    case kPtpLocalSnapshot: c.ptp_config.local_snapshot = true; return true;
    case kPtpSocket:
      c.ptp_config.socket_path = value;
      return value[0] == '/';
    case kPtpRuntimeDir:
      c.ptp_config.runtime_dir = value;
      return value[0] == '/';
    case kPtpInterface: c.ptp_config.interface_name = value; return true;
    case kPtpGrandmaster: return parse_grandmaster(value, c.ptp_config.grandmaster);
    case kPtpDomain: return parse_small_uint(value, 127, c.ptp_config.domain) == 1;
    case kPtpTransportSpecific:
      return parse_small_uint(value, 15, c.ptp_config.transport_specific) == 1;
    case kOptionCount: return false;
  }
  return false;
}

// The options from argv[9] on, each known, given once, with its value when
// it takes one. False at the first refusal.
bool parse_options(int argc, char** argv, BridgeConfig& c, OptionsSeen& seen, ResolveFn resolve,
                   bool report) {
  for (int i = 9; i < argc; ++i) {
    const int found = find_option(argv[i]);
    if (found < 0) return false;
    const auto opt = static_cast<Option>(found);
    if (seen.seen[opt]) return false;
    seen.seen[opt] = true;
    seen.any_ptp = seen.any_ptp || kOptions[opt].ptp;
    const char* value = nullptr;
    if (kOptions[opt].takes_value) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
    }
    if (!apply_option(c, opt, value, resolve, report)) return false;
  }
  return true;
}

// Rule 1: the PTP set is all or nothing, at 48 kHz, on output A's interface.
bool ptp_set_valid(BridgeConfig& c, const OptionsSeen& seen, NameToIndexFn name_to_index) {
  if (!seen.any_ptp) return true;
  const bool local = seen[kPtpLocalSnapshot] && !seen[kPtpSocket] && !seen[kPtpRuntimeDir];
  const bool service = !seen[kPtpLocalSnapshot] && seen[kPtpSocket] && seen[kPtpRuntimeDir];
  if (!seen[kPtpEgressPreview] || !seen[kPtpInterface] || !seen[kPtpGrandmaster] ||
      !seen[kPtpDomain] || !seen[kPtpTransportSpecific] || !(local || service)) {
    return false;
  }
  if (c.pcm_rate != 48000 || (c.pcm_output_rate != 0 && c.pcm_output_rate != 48000)) {
    return false;
  }
  if (!seen[kOutputInterface]) return false;
  if (name_to_index(c.ptp_config.interface_name) != c.output_a.interface_index) return false;
  if (seen[kOutputBPort] && !seen[kOutputBInterface]) return false;
  c.ptp_config.exchange_parameter = 150;
  return true;
}

// Rule 2: a B leg needs both its address and its port.
bool b_legs_complete(const OptionsSeen& seen) {
  if ((seen[kInputBAddress] || seen[kInputBPort] || seen[kInputBInterface]) &&
      !(seen[kInputBAddress] && seen[kInputBPort])) {
    return false;
  }
  return !((seen[kOutputBAddress] || seen[kOutputBPort] || seen[kOutputBInterface]) &&
           !(seen[kOutputBAddress] && seen[kOutputBPort]));
}

// Rules 3-6: the addresses of the four ends.
bool addresses_valid(BridgeConfig& c, const OptionsSeen& seen) {
  if (!settle_input_address(c.input_a, seen[kInputAddress])) return false;
  if (c.input_b_port != 0 && !settle_input_address(c.input_b, seen[kInputBAddress])) return false;
  if (!valid_output_address(c.output_a)) return false;
  return c.output_b_port == 0 || valid_output_address(c.output_b);
}

// Rule 7: an AM824 side is always 48 kHz, and a PCM-to-PCM bridge only
// converts down.
bool rates_valid(const BridgeConfig& c, const OptionsSeen& seen) {
  if (seen[kPcmOutputRate]) {
    if (c.rx_format == WireFormat::am824 || c.tx_format == WireFormat::am824) return false;
    return c.pcm_output_rate <= c.pcm_rate;
  }
  return !(c.rx_format == WireFormat::am824 && c.tx_format == WireFormat::am824 &&
           c.pcm_rate != 48000);
}

// Rule 8: the positional numbers and the channel map.
bool parse_positionals(char** argv, BridgeConfig& c) {
  c.input_port = static_cast<uint16_t>(parse_uint_in_range(argv[2], 1, 65535));
  c.rx_pt = static_cast<uint8_t>(parse_uint_in_range(argv[3], 96, 127));
  c.rx_channels = parse_uint_in_range(argv[4], 1, 8);
  c.output_port = static_cast<uint16_t>(parse_uint_in_range(argv[6], 1, 65535));
  c.tx_pt = static_cast<uint8_t>(parse_uint_in_range(argv[7], 96, 127));
  if (c.input_port == 0 || c.rx_pt == 0 || c.rx_channels == 0 || c.output_port == 0 ||
      c.tx_pt == 0) {
    return false;
  }
  c.map_count = parse_channel_map(argv[8], c.rx_channels, c.map);
  return c.map_count != 0;
}

// Rule 10: the engine's own ends must not receive each other's traffic.
bool own_ends_apart(const BridgeConfig& c) {
  if (c.input_port == c.output_port && !own_output_separate(c.input_a, c.output_a)) return false;
  if (c.input_b_port == c.input_port && endpoints_clash(c.input_a, c.input_b)) return false;
  if (c.output_b_port == c.output_port && c.output_b.address == c.output_a.address &&
      !(c.output_a.has_interface && c.output_b.has_interface &&
        c.output_a.interface_index != c.output_b.interface_index)) {
    return false;
  }
  if (c.input_b_port == c.output_port && !own_output_separate(c.input_b, c.output_a)) return false;
  if (c.output_b_port == c.input_port && !own_output_separate(c.input_a, c.output_b)) return false;
  return !(c.input_b_port != 0 && c.input_b_port == c.output_b_port &&
           !own_output_separate(c.input_b, c.output_b));
}

}  // namespace

// Every refusal below is a usage error; `fail` reports it.
int parse_bridge_args(int argc, char** argv, BridgeConfig& out, const BridgeParseOptions& options) {
  auto fail = [&]() {
    if (options.report) write_usage(2);
    return 2;
  };
  const ResolveFn resolve = options.resolve != nullptr ? options.resolve : &resolve_interface;
  const NameToIndexFn name_to_index =
      options.name_to_index != nullptr ? options.name_to_index : &system_name_to_index;

  if (argc < 9 || argv == nullptr) return fail();
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) return fail();
  }

  BridgeConfig c{};
  if (!parse_wire_format(argv[1], c.rx_format) || !parse_wire_format(argv[5], c.tx_format)) {
    return fail();
  }
  OptionsSeen seen;
  if (!parse_options(argc, argv, c, seen, resolve, options.report)) return fail();

  if (!ptp_set_valid(c, seen, name_to_index)) return fail();  // 1.
  if (!b_legs_complete(seen)) return fail();                   // 2.
  if (!addresses_valid(c, seen)) return fail();                // 3.-6.
  if (!rates_valid(c, seen)) return fail();                    // 7.
  if (!parse_positionals(argv, c)) return fail();              // 8.

  // 9. Every packet fits the IPv4 budget.
  if (input_payload_bytes(c) > kMaxPayloadBytes || output_payload_bytes(c) > kMaxPayloadBytes) {
    return fail();
  }
  if (!own_ends_apart(c)) return fail();  // 10.

  // 11.-12. AM824 carries 2, 4 or 6 channels.
  auto am824_count = [](uint32_t n) { return n == 2 || n == 4 || n == 6; };
  if (c.rx_format == WireFormat::am824 && !am824_count(c.rx_channels)) return fail();
  if (c.tx_format == WireFormat::am824 && !am824_count(c.map_count)) return fail();

  out = c;
  return 0;
}

// --- stop flag, signals, watcher ---

void on_stop_signal(int) { stop_flag = 1; }

int install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocked waits and reads return with EINTR
  if (sigaction(SIGINT, &sa, nullptr) != 0) return -1;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  // Only now: a signal pending under an inherited mask is delivered as soon
  // as it is unblocked, and must find the handler, not the default action.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  const int rc = pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

void* stdin_watch_thread(void*) {
  // Leave the stop signals to the other threads, so the one that raises
  // SIGTERM here wakes the media thread's wait at once instead of running
  // the handler on this thread.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // Standard input may be non-blocking without anyone asking to stop: a
  // terminal is one open file description for all three streams, and the
  // bridge makes its status output non-blocking. EAGAIN then means "no byte
  // yet", so wait for one; only a byte, the end of input or a real error
  // is a stop request.
  unsigned char byte;
  for (;;) {
    if (read(0, &byte, 1) >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd input{0, POLLIN, 0};
    int ready;
    do {
      ready = poll(&input, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) break;
  }
  kill(getpid(), SIGTERM);
  return nullptr;
}

int start_stdin_watcher() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, stdin_watch_thread, nullptr) != 0) return -1;
  pthread_detach(thread);
  return 0;
}

}  // namespace quillon
