// The engine's front door: the bridge form of the command line parsed and
// validated into one BridgeConfig, the number and channel-map parsers the
// repack forms share, the usage text, the process-wide stop flag with its
// signal handler, and the standard-input watcher.
// Not here: opening sockets or running a mode (bridge.h, repack.h).
// Parsing runs on the main thread before any mode starts; the stop flag is
// written by a signal handler on whichever thread the system picks.
#pragma once

#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "net.h"

namespace quillon {

// 127.0.0.1 in network byte order, usable in constant initialisers.
inline constexpr uint32_t kLoopbackAddressBe =
    std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

// What the PTP egress preview's observer is given. Texts point into the
// program's argv (they live as long as the process) or are null when absent.
struct PtpPreviewConfig {
  const char* socket_path = nullptr;     // "--ptp-socket", begins with "/"
  const char* runtime_dir = nullptr;     // "--ptp-runtime-dir", begins with "/"
  const char* interface_name = nullptr;  // "--ptp-interface"
  uint8_t grandmaster[8] = {};           // "--ptp-grandmaster", first hex pair first
  uint8_t domain = 0;                    // "--ptp-domain", 0..127
  uint8_t transport_specific = 0;        // "--ptp-transport-specific", 0..15
  bool local_snapshot = false;           // "--ptp-local-snapshot"
  uint32_t exchange_parameter = 0;       // 150 once the PTP options passed validation
};

// The validated bridge form. Ports in host byte order; a B port of 0 means
// that B leg is not configured.
struct BridgeConfig {
  WireFormat rx_format = WireFormat::am824;
  WireFormat tx_format = WireFormat::am824;
  NetEndpoint input_a{kLoopbackAddressBe, 0, 0, false};
  NetEndpoint output_a{kLoopbackAddressBe, 0, 0, false};
  NetEndpoint input_b{};
  NetEndpoint output_b{};
  uint16_t input_port = 0;
  uint16_t output_port = 0;
  uint16_t input_b_port = 0;
  uint16_t output_b_port = 0;
  uint32_t pcm_rate = 48000;        // Hz, every PCM side
  uint32_t pcm_output_rate = 0;     // Hz, 0 when "--pcm-output-rate" was not given
  bool json_status = false;
  bool ptp_preview = false;
  PtpPreviewConfig ptp_config;
  uint8_t rx_pt = 0;
  uint8_t tx_pt = 0;
  uint32_t rx_channels = 0;         // 1..8
  uint32_t map[8] = {};             // one-based input channel per output channel
  uint32_t map_count = 0;           // 1..8, the number of output channels
};

// --- derived values (packets are 1 ms) ---

// 4 for AM824 (one quadlet), 2 for L16, 3 for L24.
uint32_t bytes_per_sample(WireFormat format);
uint32_t input_rate(const BridgeConfig& c);     // Hz
uint32_t output_rate(const BridgeConfig& c);    // Hz
uint32_t input_frames(const BridgeConfig& c);   // frames per packet (48 or 96)
uint32_t output_frames(const BridgeConfig& c);  // frames per packet
uint32_t input_payload_bytes(const BridgeConfig& c);
uint32_t output_payload_bytes(const BridgeConfig& c);

// --- parsers (no side effects) ---

// Decimal digits only, minimum..maximum; 0 for anything else (empty text,
// signs, blanks, out of range). Leading zeros are accepted.
uint32_t parse_uint_in_range(const char* text, uint32_t minimum, uint32_t maximum);
// 1 and the value in `out` for "0" or a digits-only value 1..maximum; else 0
// ("00" is refused).
int parse_small_uint(const char* text, uint32_t maximum, uint8_t& out);
// "1,2,2": 1 to 8 one-based channels of 1 to 3 digits, each 1..highest.
// Returns the entry count, or 0 on any error (empty entry anywhere, a ninth
// entry, an out-of-range value).
uint32_t parse_channel_map(const char* text, uint32_t highest, uint32_t out[8]);
// "am824", "l16" or "l24", exactly. 1 and `out` set, else 0.
int parse_wire_format(const char* text, WireFormat& out);

// --- usage text and the bridge form ---

// The usage text, every line ending in a newline.
extern const char kUsageText[];
// Writes the usage text with one call; the result is ignored.
void write_usage(int fd);

// What the bridge-form parser may touch outside itself. The defaults are the
// real system; a fuzzer or test passes quiet output and fake interface
// lookups so that parsing opens nothing.
struct BridgeParseOptions {
  bool report = true;  // write the interface message and the usage text to stderr
  // Resolves an interface argument (default: resolve_interface).
  int (*resolve)(NetEndpoint& ep, const char* text) = nullptr;
  // Index of an interface name, 0 when unknown (default: if_nametoindex).
  unsigned (*name_to_index)(const char* name) = nullptr;
};

// Parses and validates the bridge form: argv[0] is the program, argv[1..8]
// the positional arguments, options from argv[9] on. Returns 0 with `out`
// filled, or the exit status 2 after writing (when `report`) the interface
// message if one applies and then the usage text to stderr.
int parse_bridge_args(int argc, char** argv, BridgeConfig& out,
                      const BridgeParseOptions& options = {});

// --- stop flag, signals, standard-input watcher ---

// Process-wide stop request: only ever goes from 0 to 1. Written by
// on_stop_signal (any thread) and the bridge loop's fatal paths; the media
// loops read it once per pass.
extern volatile sig_atomic_t stop_flag;

// SIGINT/SIGTERM handler: sets stop_flag to 1, nothing else.
void on_stop_signal(int signal_number);
// Installs on_stop_signal for SIGINT, then SIGTERM, with an empty mask and no
// flags (no SA_RESTART: a blocked wait returns early with EINTR), then
// unblocks the two in the calling thread's mask: a parent may hand them down
// blocked (spawned from a thread that blocks them), and the engine would then
// never see a stop request. IMPORTANT: handlers first, then unblock. A stop
// request that an inherited mask held back (sent by the parent, or raised
// by the watcher during setup) is then taken by the handler and the run ends
// in order with its final lines; unblocked first, it would end the process
// by the default action. Until a mode calls this, an inherited mask is left
// as it is. 0, or -1 with errno.
int install_stop_handlers();
// Thread body: reads one byte of standard input (retrying on EINTR, and
// waiting for input when the descriptor is non-blocking); a byte, the end of
// input or an error sends SIGTERM to the own process once.
void* stdin_watch_thread(void* unused);
// Creates the watcher thread detached. 0, or -1 when it cannot be created.
int start_stdin_watcher();

}  // namespace quillon
