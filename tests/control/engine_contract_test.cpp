// The contract between the two programs: every command line the console
// builds for a valid route is one the engine's own parsers accept, and they
// read back the route's streams, rates, map and paths. Interfaces are faked
// so that nothing depends on this machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "repack_cli.h"
#include "route_fixtures.h"

namespace {

using kestova::Format;
using kestova::Route;
using kestova::Stream;
using kestova::fixtures::endpoint;
using kestova::fixtures::ip;

// Every IPv4 text names an interface of its own; its index follows from the
// address so that two different texts are two different interfaces.
int fake_resolve(quillon::NetEndpoint& ep, const char* text) {
  // Only dotted IPv4 text resolves; any other text returns 0 and leaves the endpoint untouched.
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return 0;
  ep.interface_address = a.s_addr;
  ep.interface_index = 1 + (ntohl(a.s_addr) & 0xFFFF);
  ep.has_interface = true;
  return 1;
}

// Turns a console address into the network-byte-order word the engine's parsers store, going
// through its dotted text.
uint32_t network_order(const kestova::Ipv4Address& address) {
  in_addr a{};
  inet_pton(AF_INET, address.to_string().c_str(), &a);
  return a.s_addr;
}

// Maps the console's format onto the engine's wire format so that parsed formats can be compared
// with the route's.
quillon::WireFormat wire(Format f) {
  switch (f) {
    case Format::l16: return quillon::WireFormat::l16;
    case Format::l24: return quillon::WireFormat::l24;
    case Format::am824: return quillon::WireFormat::am824;
  }
  // Reached only for a value that matches no case.
  return quillon::WireFormat::am824;
}

// argv as the engine gets it: program path first, then the builder's texts.
struct Argv {
  // The strings own the argument storage and the pointers point into their buffers, so texts must
  // not change size after construction.
  explicit Argv(const Route& r) : texts(r.engine_args()) {
    // The program path goes first, as argv[0], so the parsers see the builder's texts from argv[1]
    // on.
    texts.insert(texts.begin(), "QuillonMedia");
    for (std::string& t : texts) pointers.push_back(t.data());
    // A trailing null pointer ends the array as a C argv does; argc does not count it.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// Takes a plain function pointer, so only lambdas without captures can be passed.
Route with(Route r, void (*change)(Route&)) {
  change(r);
  return r;
}

// Conversion routes: the bridge form parses into the route's own values.
TEST(EngineContractTest, BridgeFormParsesBack) {
  const std::vector<std::pair<const char*, Route>> routes = {
      {"default", Route::default_route()},
      {"both B paths", kestova::fixtures::conversion_with_b_paths()},
      {"AM824 to L24 96k", with(Route::default_route(),
                                [](Route& r) {
                                  r.input.format = Format::am824;
                                  r.output.format = Format::l24;
                                  r.output.rate = 96000;
                                  r.frames = 96;
                                })},
      {"L24 96k to L16 48k", with(Route::default_route(),
                                  [](Route& r) {
                                    r.input.rate = 96000;
                                    r.output.format = Format::l16;
                                  })},
      {"input on every address, B without interface",
       with(Route::default_route(),
            [](Route& r) {
              r.input.address = ip(0, 0, 0, 0);
              r.input_b = endpoint(ip(127, 0, 0, 2), 5010);
            })},
  };
  // Each route must validate, build and parse with status 0 before any field is compared.
  for (const auto& [name, route] : routes) {
    SCOPED_TRACE(name);
    ASSERT_EQ(route.validate(), std::nullopt);
    Argv argv(route);
    quillon::BridgeConfig c;
    quillon::BridgeParseOptions o;
    o.report = false;
    // Interface texts go through fake_resolve rather than the machine's own interfaces.
    o.resolve = fake_resolve;
    ASSERT_EQ(quillon::parse_bridge_args(argv.argc(), argv.pointers.data(), c, o), 0);

    EXPECT_EQ(c.rx_format, wire(route.input.format));
    EXPECT_EQ(c.tx_format, wire(route.output.format));
    EXPECT_EQ(c.input_port, route.input.port);
    EXPECT_EQ(c.output_port, route.output.port);
    EXPECT_EQ(c.rx_pt, route.input.pt);
    EXPECT_EQ(c.tx_pt, route.output.pt);
    EXPECT_EQ(c.rx_channels, route.input.channels);
    // The count is asserted first so the loop below never reads past the parsed map.
    ASSERT_EQ(c.map_count, route.map.size());
    for (std::size_t i = 0; i < route.map.size(); ++i) EXPECT_EQ(c.map[i], route.map[i]);
    EXPECT_TRUE(c.json_status);
    EXPECT_EQ(quillon::input_rate(c), route.input.rate);
    EXPECT_EQ(quillon::output_rate(c), route.output.rate);
    EXPECT_EQ(c.input_a.address, network_order(route.input.address));
    EXPECT_EQ(c.output_a.address, network_order(route.output.address));
    // Only input A's interface is checked: it must be present exactly when the route names one.
    EXPECT_EQ(c.input_a.has_interface, !route.input.interface.empty());
    // An absent B path must parse to port 0.
    EXPECT_EQ(c.input_b_port, route.input_b ? route.input_b->port : 0);
    EXPECT_EQ(c.output_b_port, route.output_b ? route.output_b->port : 0);
    if (route.input_b) {
      EXPECT_EQ(c.input_b.address, network_order(route.input_b->address));
    }
    if (route.output_b) {
      EXPECT_EQ(c.output_b.address, network_order(route.output_b->address));
    }
  }
}

// A matrix route at the stream limits: 32 stereo inputs into 32 stereo outputs.
Route matrix_32_by_32() {
  Route r;
  r.mode = kestova::Mode::repack_pcm_matrix;
  r.frames = 6;
  for (std::uint8_t i = 0; i < 32; ++i) {
    Stream in = kestova::fixtures::stream(ip(239, 1, 1, i + 1), 5004, Format::l16, 48000, 2, 96);
    // Below, the first stream of each kind is assigned to input or output and the other 31 are
    // appended; the conditional picks the target.
    Stream out = kestova::fixtures::stream(ip(239, 1, 2, i + 1), 5004, Format::l16, 48000, 2, 97);
    (i == 0 ? r.input : r.repack_inputs.emplace_back()) = in;
    (i == 0 ? r.output : r.additional_outputs.emplace_back()) = out;
  }
  // The 64-entry map is reversed: output channel 1 takes input channel 64 and channel 64 takes
  // channel 1.
  for (std::uint16_t c = 1; c <= 64; ++c) r.map.push_back(static_cast<std::uint16_t>(65 - c));
  return r;
}

// Repack routes: both repack forms parse into the route's streams, map and mix.
TEST(EngineContractTest, RepackFormsParseBack) {
  const std::vector<std::pair<const char*, Route>> routes = {
      {"classic", kestova::fixtures::classic_repack()},
      {"matrix, two outputs, path B", kestova::fixtures::matrix_two_outputs()},
      {"matrix with a mix", kestova::fixtures::matrix_mix()},
      {"matrix 32 by 32", matrix_32_by_32()},
  };
  for (const auto& [name, route] : routes) {
    SCOPED_TRACE(name);
    ASSERT_EQ(route.validate(), std::nullopt);
    Argv argv(route);
    auto c = std::make_unique<quillon::RepackCommandLine>();
    quillon::RepackParseOptions o;
    o.report = false;
    o.resolve = fake_resolve;
    ASSERT_EQ(quillon::parse_repack_command_line(argv.argc(), argv.pointers.data(), *c, o), 0);

    EXPECT_EQ(c->matrix, route.mode == kestova::Mode::repack_pcm_matrix);
    EXPECT_EQ(c->format, wire(route.input.format));
    EXPECT_EQ(c->frames, route.frames);
    // The route keeps its first input and output apart from the rest; these lists put them in the
    // order the engine numbers them.
    std::vector<const Stream*> inputs{&route.input}, outputs{&route.output};
    for (const Stream& s : route.repack_inputs) inputs.push_back(&s);
    for (const Stream& s : route.additional_outputs) outputs.push_back(&s);
    // Counts are asserted before indexing so c->inputs and c->outputs are never read past what was
    // parsed.
    ASSERT_EQ(c->input_count, inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(c->inputs[i].channels, inputs[i]->channels);
      EXPECT_EQ(c->inputs[i].ends.a.port, inputs[i]->port);
      EXPECT_EQ(c->inputs[i].ends.a.net.address, network_order(inputs[i]->address));
      // Whether each input has a path B must survive the trip through the command line.
      EXPECT_EQ(quillon::pair_has_b(c->inputs[i].ends), inputs[i]->path_b.has_value());
    }
    ASSERT_EQ(c->output_count, outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(c->outputs[i].channel_count, outputs[i]->channels);
      EXPECT_EQ(c->outputs[i].ends.a.payload_type, outputs[i]->pt);
    }
    // Only the number of mapped channels and whether a mix exists are compared, not their values.
    EXPECT_EQ(c->mapped_channels, route.map.size());
    EXPECT_EQ(c->has_mix, route.mix.has_value());
  }
}

}  // namespace
