// Command line of the two repack modes: "--repack-pcm" (four stereo inputs
// into one eight-channel stream) and "--repack-pcm-matrix" (1 to 32 inputs
// into 1 to 32 output streams, or one mixed stream). Parses and validates
// everything into one RepackCommandLine, including the output streams' MAP
// groups, the flat channel map and the optional mix plan.
// Not here: sockets, the window or the loop (repack.h).
// Setup only, on the main thread; nothing here runs on the media path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "mix.h"
#include "net.h"

namespace quillon {

constexpr uint32_t kRepackMaxStreams = 32;   // input streams, and output streams
constexpr uint32_t kRepackMaxMapped = 64;    // output channels over all streams
constexpr uint32_t kRepackNoPassthrough = 32;

// One parsed end: the network end, its UDP port (host order, 0 = absent) and
// its RTP payload type.
struct RepackEndpoint {
  NetEndpoint net;
  uint32_t port = 0;
  uint32_t payload_type = 0;
};

// A and, when b.port is not 0, B.
struct RepackEndpointPair {
  RepackEndpoint a;
  RepackEndpoint b;
};

inline bool pair_has_b(const RepackEndpointPair& p) { return p.b.port != 0; }

struct RepackInputSpec {
  RepackEndpointPair ends;
  uint32_t channels = 0;  // 1..64; 2 in the classic form
};

// One output stream: parsed fields, then what setup prepares and the loop
// counts per destination (index 0 = A, 1 = B).
struct RepackOutputStream {
  RepackEndpointPair ends;
  uint32_t channel_count = 0;      // entries of its MAP group
  uint32_t first_channel = 0;      // position of its first entry in the flat map
  uint32_t destination_count = 0;  // 1, or 2 with B
  uint32_t passthrough_input = kRepackNoPassthrough;  // input repeated unchanged, 32 = none
  sockaddr_in addresses[2] = {};   // prepared destination addresses
  int fds[2] = {-1, -1};           // send sockets
  uint64_t sent[2] = {};
  uint64_t send_errors[2] = {};
};

// One output channel: which input channel feeds it.
struct RepackMapEntry {
  uint32_t input = 0;
  uint32_t channel = 0;  // zero-based within the input
};

struct RepackCommandLine {
  bool matrix = false;
  WireFormat format = WireFormat::l24;
  uint32_t frames = 48;           // 6, 12 or 48
  uint32_t bytes_per_sample = 3;  // 2 or 3
  uint32_t input_count = 0;
  RepackInputSpec inputs[kRepackMaxStreams];
  uint32_t output_count = 0;
  RepackOutputStream outputs[kRepackMaxStreams];
  uint32_t mapped_channels = 0;   // entries of the flat map
  RepackMapEntry map[kRepackMaxMapped];
  bool has_mix = false;
  MixPlan mix;                    // built when has_mix
};

// What parsing may touch outside itself; tests pass fakes so that nothing
// depends on this machine's interfaces.
struct RepackParseOptions {
  bool report = true;  // write the interface message and the usage text to stderr
  int (*resolve)(NetEndpoint& ep, const char* text) = nullptr;  // default resolve_interface
};

extern const char kRepackUsageText[];
void write_repack_usage(int fd);

// parse_endpoint answers.
constexpr int kEndpointValid = 1;
constexpr int kEndpointRefused = 0;
constexpr int kEndpointNoInterface = -1;  // LOCAL_IPV4 names no single active interface

// "IPv4:PORT:PT[:LOCAL_IPV4]" in text[0 .. length). On kEndpointNoInterface
// the LOCAL_IPV4 text is copied into `bad_interface` (16 bytes, NUL-ended).
int parse_endpoint(const char* text, size_t length, RepackEndpoint& out,
                   const RepackParseOptions& options, char* bad_interface);
// A, optionally "," and B with the same PT; same-port rules differ for
// inputs and outputs. Same answers as parse_endpoint.
int parse_endpoint_pair(const char* text, size_t length, RepackEndpointPair& out, bool output,
                        const RepackParseOptions& options, char* bad_interface);
// MAP groups, one per output stream: fills each stream's channel_count,
// first_channel and passthrough_input and the flat map. 1 valid, 0 refused.
int parse_output_map_groups(const char* text, RepackOutputStream* streams, uint32_t stream_count,
                            const RepackInputSpec* inputs, uint32_t input_count, uint32_t frames,
                            uint32_t bytes_per_sample, RepackMapEntry* map, uint32_t* total);

// The whole repack command line: argv[1] is "--repack-pcm" or
// "--repack-pcm-matrix". 0 with `out` filled, or the exit status 2 after
// writing (when `report`) the interface message if one applies and then the
// repack usage text to standard error.
int parse_repack_command_line(int argc, char** argv, RepackCommandLine& out,
                              const RepackParseOptions& options = {});

}  // namespace quillon
