// The bridge command line from arbitrary bytes. The input is split on NUL
// bytes into arguments after the program name; an argument of one byte
// below 0x20 stands for a word from kWords, so short inputs reach the deep
// validation rules. Parsing is quiet and uses fake interfaces: nothing is
// printed and no socket is opened. An accepted line must satisfy the rules
// every later stage relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// The splitter indexes this table by the value of a lone argument byte below 0x20, so entry order
// decides which byte yields which word.
const char* const kWords[] = {
    "am824", "l16", "l24", "5004", "5006", "96", "97", "2", "6", "1,2", "2,2,1",
    "--pcm-rate", "--pcm-output-rate", "48000", "96000", "--input-address", "--output-address",
    "--input-interface", "--output-interface", "--input-b-address", "--input-b-port",
    "--input-b-interface", "--output-b-address", "--output-b-port", "--output-b-interface",
    "--json-status", "--ptp-egress-preview", "--ptp-local-snapshot", "--ptp-socket",
    "--ptp-runtime-dir", "--ptp-interface", "--ptp-grandmaster",
};
// Reached by a two-byte argument of 0x1F followed by 0 to 10. A lone 0x1F byte still maps to the
// last kWords entry.
const char* const kMoreWords[] = {
    "--ptp-domain", "--ptp-transport-specific", "127.0.0.1", "127.0.0.2", "0.0.0.0",
    "239.1.1.1", "255.255.255.255", "nicA", "nicB", "0011223344556677", "/run/ptp",
};

// The splitter indexes both tables without bounds checks, so these counts must match the byte
// ranges it accepts.
static_assert(sizeof kWords / sizeof kWords[0] == 32, "one word per byte 0x00..0x1F");
static_assert(sizeof kMoreWords / sizeof kMoreWords[0] == 11, "second byte 0..10 after 0x1F");

// Only "nicA" and "nicB" resolve, returning 1 with an index and an address. Any other text returns
// 0 with has_interface cleared.
int fake_resolve(quillon::NetEndpoint& ep, const char* text) {
  unsigned index = 0;
  uint32_t address = 0;
  if (std::strcmp(text, "nicA") == 0) index = 4, address = 0x0100000A;  // 10.0.0.1
  if (std::strcmp(text, "nicB") == 0) index = 5, address = 0x0101000A;  // 10.0.1.1
  if (index == 0) {
    ep.has_interface = false;
    return 0;
  }
  ep.interface_address = address;
  ep.interface_index = index;
  ep.has_interface = true;
  return 1;
}

// Uses the same names and indexes as fake_resolve, so interface names and resolved endpoints
// agree; any other name gives 0.
unsigned fake_index(const char* name) {
  if (std::strcmp(name, "nicA") == 0) return 4;
  if (std::strcmp(name, "nicB") == 0) return 5;
  return 0;
}

bool am824_count(uint32_t n) { return n == 2 || n == 4 || n == 6; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"QuillonMedia"};
  std::string current;
  // An argument ends at each NUL and at the end of the input, so "a\0" gives the arguments "a" and
  // "". The argument list, program name included, stops at 64 and any remaining bytes are ignored.
  for (size_t i = 0; i <= size && args.size() < 64; ++i) {
    if (i == size || data[i] == 0) {
      if (current.size() == 1 && static_cast<unsigned char>(current[0]) < 0x20) {
        const unsigned k = static_cast<unsigned char>(current[0]);
        current = kWords[k];
      } else if (current.size() == 2 && current[0] == '\x1F' &&
                 static_cast<unsigned char>(current[1]) < 11) {
        current = kMoreWords[static_cast<unsigned char>(current[1])];
      }
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // argv is built only after args stops growing, so the data() pointers stay valid. The list ends
  // with a null entry, like a real argv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  quillon::BridgeConfig c;
  quillon::BridgeParseOptions options;
  options.report = false;
  options.resolve = fake_resolve;
  options.name_to_index = fake_index;
  // A rejected line is a normal outcome; only accepted configurations go on to the checks below.
  if (quillon::parse_bridge_args(static_cast<int>(args.size()), argv.data(), c, options) != 0) {
    return 0;
  }

  using quillon::WireFormat;
  // Each abort marks an accepted configuration that breaks a rule later stages rely on.
  if (c.input_port == 0 || c.output_port == 0) abort();
  if (c.rx_pt < 96 || c.rx_pt > 127 || c.tx_pt < 96 || c.tx_pt > 127) abort();
  if (c.rx_channels < 1 || c.rx_channels > 8 || c.map_count < 1 || c.map_count > 8) abort();
  for (uint32_t i = 0; i < c.map_count; ++i) {
    if (c.map[i] < 1 || c.map[i] > c.rx_channels) abort();
  }
  if (quillon::input_payload_bytes(c) > quillon::kMaxPayloadBytes ||
      quillon::output_payload_bytes(c) > quillon::kMaxPayloadBytes) {
    abort();
  }
  // Both rates must be 48000 or 96000. AM824 on a side also needs 48000 and 2, 4 or 6 channels:
  // rx_channels for input, map_count for output.
  const uint32_t in_rate = quillon::input_rate(c), out_rate = quillon::output_rate(c);
  if ((in_rate != 48000 && in_rate != 96000) || (out_rate != 48000 && out_rate != 96000)) abort();
  if (c.rx_format == WireFormat::am824 && (in_rate != 48000 || !am824_count(c.rx_channels))) abort();
  if (c.tx_format == WireFormat::am824 && (out_rate != 48000 || !am824_count(c.map_count))) abort();
  if (c.output_a.address == 0 || c.output_a.address == 0xFFFFFFFFu) abort();
  // A shared port is allowed only when the input address is set and differs from the output
  // address.
  if (c.input_port == c.output_port &&
      (c.input_a.address == 0 || c.input_a.address == c.output_a.address)) {
    abort();
  }
  // The preview flag must match an exchange parameter of 150 exactly, in both directions.
  if (c.ptp_preview != (c.ptp_config.exchange_parameter == 150)) abort();
  return 0;
}
