// The repack command lines from arbitrary bytes. The input is split on NUL
// bytes into arguments after the program name; an argument of one byte below
// 0x20 stands for a word from kWords, so short inputs reach the deep rules
// (map groups, input end clashes, mix rows). Parsing is quiet and uses fake
// interfaces: nothing is printed and no socket is opened. An accepted line
// must satisfy what setup and the output builder rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "repack_cli.h"

namespace {

const char* const kWords[] = {
    "--repack-pcm", "--repack-pcm-matrix", "l16", "l24", "6", "12", "48", "--mix",
    "127.0.0.1:5004:96", "127.0.0.1:5006:96", "127.0.0.1:5008:97", "239.1.1.1:5004:96",
    "2:127.0.0.1:6000:96", "2:127.0.0.1:6002:96,127.0.0.1:6004:96", "8:239.1.1.2:6000:96:10.0.0.1",
    "1,2", "1,2,3,4", "1,2,3,4,5,6,7,8", "2,1;1,2", "1;2", "1@65536;2@65536", "1@65536,3@-65536", "64",
    "127.0.0.1:5004:96:10.0.0.1", "10.0.0.1:5004:96:10.0.0.1", "127.0.0.1:5004:96,127.0.0.1:5005:96",
    "0.0.0.0:6000:96", "255.255.255.255:1:96", "1:127.0.0.1:7000:127", "3:127.0.0.1:7002:96",
    "1,2,3", "nicA",
};
static_assert(sizeof kWords / sizeof kWords[0] == 32, "one word per byte 0x00..0x1F");

int fake_resolve(quillon::NetEndpoint& ep, const char* text) {
  // 10.0.0.1 is this "machine's" only interface address, index 4.
  if (std::strcmp(text, "10.0.0.1") != 0) {
    ep.has_interface = false;
    return 0;
  }
  ep.interface_address = 0x0100000A;
  ep.interface_index = 4;
  ep.has_interface = true;
  return 1;
}

void check(bool ok) {
  if (!ok) abort();
}

void check_end(const quillon::RepackEndpoint& e) {
  check(e.port >= 1 && e.port <= 65535);
  check(e.payload_type >= 96 && e.payload_type <= 127);
  check(e.net.address != 0 && e.net.address != 0xFFFFFFFFu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  std::vector<std::string> args{"QuillonMedia"};
  std::string current;
  for (size_t i = 0; i <= size && args.size() < 48; ++i) {
    if (i == size || data[i] == 0) {
      if (current.size() == 1 && static_cast<unsigned char>(current[0]) < 0x20)
        current = kWords[static_cast<unsigned char>(current[0])];
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  static RepackCommandLine c;  // large: kept off the stack
  RepackParseOptions options;
  options.report = false;
  options.resolve = fake_resolve;
  const int rc = parse_repack_command_line(static_cast<int>(args.size()), argv.data(), c, options);
  check(rc == 0 || rc == 2);
  if (rc != 0) return 0;

  check(c.frames == 6 || c.frames == 12 || c.frames == 48);
  check(c.matrix || c.frames == 48);
  check(c.bytes_per_sample == (c.format == WireFormat::l16 ? 2u : 3u));
  check(c.input_count >= 1 && c.input_count <= kRepackMaxStreams);
  check(c.matrix || c.input_count == 4);
  check(c.output_count >= 1 && c.output_count <= kRepackMaxStreams);
  check(c.mapped_channels >= 1 && c.mapped_channels <= kRepackMaxMapped);
  check(c.matrix || c.mapped_channels == 8);
  for (uint32_t i = 0; i < c.input_count; ++i) {
    const RepackInputSpec& in = c.inputs[i];
    check(in.channels >= 1 && in.channels <= 64);
    check(uint64_t{in.channels} * c.frames * c.bytes_per_sample <= kMaxPayloadBytes);
    check_end(in.ends.a);
    if (pair_has_b(in.ends)) {
      check_end(in.ends.b);
      check(in.ends.a.payload_type == in.ends.b.payload_type);
    }
  }
  uint32_t position = 0;
  for (uint32_t s = 0; s < c.output_count; ++s) {
    const RepackOutputStream& o = c.outputs[s];
    check(o.destination_count == (pair_has_b(o.ends) ? 2u : 1u));
    check_end(o.ends.a);
    if (pair_has_b(o.ends)) check_end(o.ends.b);
    check(o.first_channel == position);
    check(o.channel_count >= 1);
    check(uint64_t{o.channel_count} * c.frames * c.bytes_per_sample <= kMaxPayloadBytes);
    position += o.channel_count;
    if (o.passthrough_input != kRepackNoPassthrough) {
      check(!c.has_mix);
      check(o.passthrough_input < c.input_count);
      check(o.channel_count == c.inputs[o.passthrough_input].channels);
    }
  }
  check(position == c.mapped_channels);
  for (uint32_t k = 0; k < c.mapped_channels; ++k) {
    check(c.map[k].input < c.input_count);
    check(c.map[k].channel < c.inputs[c.map[k].input].channels);
  }
  if (c.has_mix) {
    check(c.matrix && c.output_count == 1);
    check(c.mix.output_count == c.outputs[0].channel_count);
  }
  return 0;
}
