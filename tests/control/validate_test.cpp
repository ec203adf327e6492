// Route validation: one row per rule, the rows where the order of the rules
// decides which sentence the operator sees, and the mix-tap number parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "route_fixtures.h"
#include "validate.h"

namespace kestova {
namespace {

using fixtures::endpoint;
using fixtures::ip;
using fixtures::stream;

// validate() yields no sentence for a valid route, and expect_rows maps that case to kPass, so a
// row expecting kPass asserts that the route validates.
const std::string kPass;  // expected result of a route that validates
const std::string kNoPtp = "PTP output timing is unavailable on macOS.";
const std::string kUseRepackModes = "Use Channel repack or Channel processor for those settings.";
const std::string kPcmRateUp = "The PCM output rate cannot exceed the input rate.";
const std::string kStreamProfile = "Check the payload type, sample rate and channel count.";
const std::string kAm824 = "AM824 uses 48 kHz and 2, 4 or 6 channels.";
const std::string kPacketSize = "Channel count exceeds the 1 ms IPv4 RTP packet size.";
const std::string kPacketAndMap = "Check the 1 ms packet profile and each mapped channel.";
const std::string kResample = "Resampling requires 1, 2, 4, 6 or 8 mapped outputs.";
const std::string kDistinctLegs = "Each A/B leg requires a distinct network path.";
const std::string kFeedback = "Use a different output endpoint to prevent feedback.";
const std::string kStreamCounts = "Use up to 32 input and 32 output streams, with Path B inside each stream.";
const std::string kInterval = "Select a supported sample packet interval.";
const std::string kClassic = "Classic repack uses four stereo inputs and one eight-channel output at 1 ms.";
const std::string kRepackStream = "Use matching 48 kHz PCM formats and fit each stream within its RTP packet size.";
const std::string kExplicit = "Select an explicit unicast or multicast address for each repack path.";
const std::string kRepackFeedback = "Use a distinct network path for each stream to prevent feedback.";
const std::string kOutputChannels = "Choose up to 64 output channels, each mapped to a valid input.";
const std::string kMixShape = "Mixing uses up to 64 source channels and one output stream.";
const std::string kMixSyntax = "Enter valid input channels and mix gains.";
const std::string kMixValues = "Use distinct input channels and nonzero mix gains from \xE2\x88\x92" "4 to 4.";
const std::string kBadAddress = "Use a valid IPv4 address and UDP port.";
const std::string kInterfaceText = "Use a local interface IPv4 address.";
const std::string kInterfaceUnicast = "Use a local unicast interface address.";
const std::string kListen = "Input listen address must match its local interface address.";

// One table entry: scenario labels failures through SCOPED_TRACE, change edits a copy of the base
// route, and expected is the exact sentence validate() must return.
struct Row {
  const char* scenario;
  std::function<void(Route&)> change;
  std::string expected;  // kPass or the sentence
};

class ValidateTest : public ::testing::Test {
 protected:
  // Applies each row's change to a fresh copy of `base` and checks the verdict.
  static void expect_rows(const Route& base, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.scenario);
      Route r = base;
      row.change(r);
      // A value here is the operator-facing sentence of the first rule that failed, so each row
      // pins both the failing rule and the order of the rules.
      const std::optional<std::string> verdict = r.validate();
      EXPECT_EQ(verdict.value_or(kPass), row.expected);
    }
  }

  // AM824 48 kHz stereo in, L24 96 kHz stereo out: a resampling conversion route.
  static void am824_to_l24_96k(Route& r) {
    r.input.format = Format::am824;
    r.output.format = Format::l24;
    r.output.rate = 96000;
    r.frames = 96;
    r.map = {1, 2};
  }

  // A matrix route with `inputs` and `outputs` stereo L16 streams on distinct groups.
  static Route matrix(std::size_t inputs, std::size_t outputs) {
    Route r;
    r.mode = Mode::repack_pcm_matrix;
    // Six frames keeps every stream's packet small, so large matrices fail only on the
    // stream-count rule.
    r.frames = 6;
    for (std::size_t i = 0; i < inputs; ++i) {
      // Inputs use 239.1.1.(i + 1) and outputs use 239.1.2.(i + 1), so no two streams share an
      // address and port. The uint8_t cast is safe for the counts used here, which go up to 33.
      Stream s = stream(ip(239, 1, 1, static_cast<std::uint8_t>(i + 1)), 5004, Format::l16, 48000, 2, 96);
      (i == 0 ? r.input : r.repack_inputs.emplace_back()) = s;
    }
    for (std::size_t i = 0; i < outputs; ++i) {
      Stream s = stream(ip(239, 1, 2, static_cast<std::uint8_t>(i + 1)), 5004, Format::l16, 48000, 2, 97);
      (i == 0 ? r.output : r.additional_outputs.emplace_back()) = s;
    }
    // The map has one entry per output channel and cycles over the input channels. For matrix(32,
    // 32), c % 64 + 1 gives 1 to 64. For matrix(33, 1), it gives 1, 2.
    for (std::size_t c = 0; c < 2 * outputs; ++c) r.map.push_back(static_cast<std::uint16_t>(c % (2 * inputs) + 1));
    return r;
  }
};

// Every rule ahead of the mode's own rules: any timing value refuses the route.
TEST_F(ValidateTest, TimingIsRefusedFirst) {
  // Both rows also break later rules, so kNoPtp proves the timing rule runs before all of them.
  expect_rows(Route::default_route(),
              {
                  {"empty timing object with ports 0",
                   [](Route& r) {
                     r.timing = nlohmann::json::object();
                     // Port 0 alone gives kBadAddress (see the endpoint rows), so this row shows
                     // the timing rule runs before the address rules.
                     r.input.port = r.output.port = 0;
                   },
                   kNoPtp},
                  {"timing false on a repack route",
                   [](Route& r) {
                     // Replacing the whole route shows the timing rule also runs ahead of the
                     // repack rules. It also shows that the value false is refused just as an
                     // object is.
                     r = fixtures::classic_repack();
                     r.timing = false;
                   },
                   kNoPtp},
              });
}

// Conversion routes, rules C1 to C16: shapes, profiles, packet sizes, the map.
TEST_F(ValidateTest, ConversionStreamRules) {
  // Every row changes the default route, which passes as it stands. Each expected sentence is
  // therefore caused by the row's own change.
  expect_rows(
      Route::default_route(),
      {
          {"default route", [](Route&) {}, kPass},
          {"input path B", [](Route& r) { r.input.path_b = endpoint(ip(239, 2, 1, 1), 5004); }, kUseRepackModes},
          {"output path B", [](Route& r) { r.output.path_b = endpoint(ip(239, 2, 1, 1), 5004); }, kUseRepackModes},
          {"further input", [](Route& r) { r.repack_inputs.push_back(r.input); }, kUseRepackModes},
          {"further output", [](Route& r) { r.additional_outputs.push_back(r.output); }, kUseRepackModes},
          {"empty mix is a mix", [](Route& r) { r.mix = std::vector<std::string>{}; }, kUseRepackModes},
          {"PCM 48k to 96k, even with payload types 0",
           [](Route& r) {
             r.output.format = Format::l24;
             r.output.rate = 96000;
             // Payload type 0 alone gives kStreamProfile, as payload types 95 and 128 show below.
             // kPcmRateUp winning here proves the rate rule comes first.
             r.input.pt = r.output.pt = 0;
           },
           kPcmRateUp},
          {"AM824 48k to L24 96k resamples", am824_to_l24_96k, kPass},
          {"L24 96k to AM824",
           [](Route& r) {
             r.input.rate = 96000;
             // This lowers the rate from 96 kHz to 48 kHz, which is allowed. Only the PCM upward
             // rate is refused.
             r.map = {1, 2};
           },
           kPass},
          {"input pt 95", [](Route& r) { r.input.pt = 95; }, kStreamProfile},
          {"input pt 128", [](Route& r) { r.input.pt = 128; }, kStreamProfile},
          {"payload types 96 and 127",
           [](Route& r) {
             // Payload types 96 and 127 are the edges that pass, and 95 and 128 just outside them
             // fail.
             r.input.pt = 96;
             r.output.pt = 127;
           },
           kPass},
          {"input of 0 channels", [](Route& r) { r.input.channels = 0; }, kStreamProfile},
          {"input rate 44100", [](Route& r) { r.input.rate = 44100; }, kStreamProfile},
          {"AM824 input at 96k",
           [](Route& r) {
             r.input.format = Format::am824;
             r.input.rate = 96000;
           },
           kAm824},
          {"AM824 input of 8 channels",
           [](Route& r) {
             r.input.format = Format::am824;
             r.input.channels = 8;
           },
           kAm824},
          {"AM824 input of 9 channels: the count rule comes first",
           [](Route& r) {
             r.input.format = Format::am824;
             // Nine channels fails the general channel-count check, as the 9-channel output also
             // does. So kStreamProfile is reported before the AM824 shape rule is reached.
             r.input.channels = 9;
           },
           kStreamProfile},
          {"L24 96k input of 6 channels (1728 bytes)",
           [](Route& r) {
             r.input.rate = 96000;
             // L24 is 3 bytes, so 96 frames × 6 channels × 3 = 1728 bytes, which is over the
             // limit. The next row's 96 × 5 × 3 = 1440 bytes fits.
             r.input.channels = 6;
           },
           kPacketSize},
          {"L24 96k input of 5 channels (1440 bytes)",
           [](Route& r) {
             r.input.rate = 96000;
             r.input.channels = 5;
           },
           kPass},
          {"output pt 128", [](Route& r) { r.output.pt = 128; }, kStreamProfile},
          {"output of 9 channels", [](Route& r) { r.output.channels = 9; }, kStreamProfile},
          {"output rate 0", [](Route& r) { r.output.rate = 0; }, kStreamProfile},
          {"AM824 output at 96k", [](Route& r) { r.output.rate = 96000; }, kAm824},
          {"L16 96k output of 8 channels (1536 bytes)",
           [](Route& r) {
             am824_to_l24_96k(r);
             r.output.format = Format::l16;
             // L16 is 2 bytes, so 96 × 8 × 2 = 1536 bytes, which exceeds the packet limit even
             // though 1440 bytes passed.
             r.output.channels = 8;
           },
           kPacketSize},
          {"96k PCM output with 48 frames",
           [](Route& r) {
             am824_to_l24_96k(r);
             // 48 frames at 96 kHz is 0.5 ms, not the 1 ms profile. It shares its sentence with
             // the map faults.
             r.frames = 48;
           },
           kPacketAndMap},
          {"map shorter than the output", [](Route& r) { r.map = {1}; }, kPacketAndMap},
          {"map entry 0", [](Route& r) { r.map = {1, 0}; }, kPacketAndMap},
          {"map entry above the input channels", [](Route& r) { r.map = {1, 3}; }, kPacketAndMap},
          {"repeated map entry", [](Route& r) { r.map = {2, 2}; }, kPass},
          {"resampling to 3 channels",
           [](Route& r) {
             am824_to_l24_96k(r);
             r.output.channels = 3;
             // Three outputs is a valid count for a plain conversion, but resampling accepts only
             // 1, 2, 4, 6 or 8 mapped outputs.
             r.map = {1, 2, 1};
           },
           kResample},
      });
}

// Conversion routes, rules C17 to C23: addresses, interfaces, A/B legs, feedback.
TEST_F(ValidateTest, ConversionEndpointRules) {
  expect_rows(
      Route::default_route(),
      {
          {"input port 0", [](Route& r) { r.input.port = 0; }, kBadAddress},
          {"input from 240.0.0.0", [](Route& r) { r.input.address = ip(240, 0, 0, 0); }, kBadAddress},
          {"output to broadcast", [](Route& r) { r.output.address = ip(255, 255, 255, 255); }, kBadAddress},
          {"output to 0.0.0.0", [](Route& r) { r.output.address = ip(0, 0, 0, 0); }, kBadAddress},
          {"input on 0.0.0.0", [](Route& r) { r.input.address = ip(0, 0, 0, 0); }, kPass},
          {"interface name", [](Route& r) { r.input.interface = "en0"; }, kInterfaceText},
          {"interface with a leading zero", [](Route& r) { r.output.interface = "010.0.0.1"; }, kInterfaceText},
          {"multicast interface", [](Route& r) { r.output.interface = "239.1.1.1"; }, kInterfaceUnicast},
          {"interface 0.0.0.0", [](Route& r) { r.output.interface = "0.0.0.0"; }, kInterfaceUnicast},
          {"input address not the interface's",
           [](Route& r) {
             r.input.address = ip(192, 168, 1, 10);
             // A unicast listen address must equal the interface address. A multicast group, as in
             // the next-but-one row, may use any unicast interface.
             r.input.interface = "192.168.1.11";
           },
           kListen},
          {"input address is the interface's",
           [](Route& r) {
             r.input.address = ip(192, 168, 1, 10);
             r.input.interface = "192.168.1.10";
           },
           kPass},
          {"input group on any unicast interface",
           [](Route& r) {
             r.input.address = ip(239, 1, 1, 1);
             r.input.interface = "192.168.1.11";
           },
           kPass},
          {"input B port 0: its own rule before the shared-path rule",
           [](Route& r) { r.input_b = endpoint(r.input.address, 0); }, kBadAddress},
          {"input A and B on one group via two interfaces",
           [](Route& r) {
             r.input.address = ip(239, 1, 1, 1);
             r.input.interface = "10.0.0.1";
             // Two legs on one group and port are distinct when they join through two different
             // interfaces.
             r.input_b = endpoint(ip(239, 1, 1, 1), r.input.port, "10.0.1.1");
           },
           kPass},
          {"input A and B on one group, one interface empty",
           [](Route& r) {
             r.input.address = ip(239, 1, 1, 1);
             r.input.interface = "10.0.0.1";
             // An empty interface cannot prove the legs take different paths, so the shared group
             // is refused.
             r.input_b = endpoint(ip(239, 1, 1, 1), r.input.port);
           },
           kDistinctLegs},
          {"input B on every address and the same port",
           [](Route& r) { r.input_b = endpoint(ip(0, 0, 0, 0), r.input.port); }, kDistinctLegs},
          {"input B on another port", [](Route& r) { r.input_b = endpoint(r.input.address, 5008); }, kPass},
          {"output B to 240.0.0.1", [](Route& r) { r.output_b = endpoint(ip(240, 0, 0, 1), 5006); }, kBadAddress},
          {"output A and B to one address via two interfaces",
           [](Route& r) {
             r.output.interface = "10.0.0.1";
             // The same rule holds for outputs: one destination is allowed when the two interfaces
             // differ, but not when they are the same or one is empty.
             r.output_b = endpoint(r.output.address, r.output.port, "10.0.1.1");
           },
           kPass},
          {"output A and B via one interface",
           [](Route& r) {
             r.output.interface = "10.0.0.1";
             r.output_b = endpoint(r.output.address, r.output.port, "10.0.0.1");
           },
           kDistinctLegs},
          {"output A and B, one interface empty",
           [](Route& r) { r.output_b = endpoint(r.output.address, r.output.port, "10.0.1.1"); }, kDistinctLegs},
          {"output onto the input's port", [](Route& r) { r.output.port = r.input.port; }, kFeedback},
          {"input on every address meets an output anywhere on its port",
           [](Route& r) {
             r.input.address = ip(0, 0, 0, 0);
             r.output.address = ip(10, 9, 9, 9);
             r.output.port = r.input.port;
           },
           kFeedback},
          {"input on 0.0.0.0 named by its interface meets only that address",
           [](Route& r) {
             r.input.address = ip(0, 0, 0, 0);
             r.input.interface = "10.0.0.1";
             r.output.address = ip(10, 9, 9, 9);
             r.output.port = r.input.port;
           },
           kPass},
          {"input B meets output B",
           [](Route& r) {
             r.input_b = endpoint(ip(239, 5, 5, 5), 6000);
             // The B legs are compared with each other as well, not only the A legs.
             r.output_b = endpoint(ip(239, 5, 5, 5), 6000);
           },
           kFeedback},
          {"output rule before the feedback rule",
           [](Route& r) {
             r.output.port = r.input.port;
             // The port alone would give kFeedback, so kInterfaceText shows the output's own rules
             // are checked before the feedback check.
             r.output.interface = "en0";
           },
           kInterfaceText},
      });
}

// Repack routes, rules R1 to R3: stream counts, packet interval, the classic shape.
TEST_F(ValidateTest, RepackShapeRules) {
  // Per kClassic, the classic fixture is four stereo inputs and one eight-channel output at 1 ms.
  // A later row replaces the route with matrix().
  expect_rows(fixtures::classic_repack(),
              {
                  {"classic repack", [](Route&) {}, kPass},
                  {"route-level input B", [](Route& r) { r.input_b = endpoint(ip(239, 2, 1, 1), 5004); },
                   kStreamCounts},
                  {"route-level output B", [](Route& r) { r.output_b = endpoint(ip(239, 2, 1, 1), 5004); },
                   kStreamCounts},
                  {"32 inputs and 32 outputs", [](Route& r) { r = matrix(32, 32); }, kPass},
                  {"33 inputs", [](Route& r) { r = matrix(33, 1); }, kStreamCounts},
                  {"33 outputs", [](Route& r) { r = matrix(1, 33); }, kStreamCounts},
                  {"classic with 24 frames", [](Route& r) { r.frames = 24; }, kInterval},
                  {"matrix with 24 frames",
                   [](Route& r) {
                     r.mode = Mode::repack_pcm_matrix;
                     // Matrix mode refuses 24 frames too, so the interval rule applies to both
                     // repack modes before the classic shape check.
                     r.frames = 24;
                   },
                   kInterval},
                  {"classic with 12 frames", [](Route& r) { r.frames = 12; }, kClassic},
                  {"classic with three inputs", [](Route& r) { r.repack_inputs.pop_back(); }, kClassic},
                  {"classic with a mono input", [](Route& r) { r.repack_inputs[1].channels = 1; }, kClassic},
                  {"classic with a mix",
                   [](Route& r) { r.mix = std::vector<std::string>(8, "-"); }, kClassic},
                  {"classic with a second output",
                   [](Route& r) { r.additional_outputs.push_back(stream(ip(239, 1, 9, 2), 5008, Format::l24, 48000, 8, 97)); },
                   kClassic},
              });
}

// Repack routes, rules R4 to R8: streams and their endpoints in visiting order, then the map.
TEST_F(ValidateTest, RepackStreamRules) {
  // The fixture has one input, one further input with a Path B, an output and one additional
  // output. The rows below index all of these.
  expect_rows(
      fixtures::matrix_two_outputs(),
      {
          {"matrix with two outputs", [](Route&) {}, kPass},
          {"L24 48 frames 11 channels (1584 bytes)",
           [](Route& r) {
             r = matrix(1, 1);
             // The format is set on both streams so they still match. Only the input's channel
             // count is under test.
             for (Stream* s : {&r.input, &r.output}) s->format = Format::l24;
             r.frames = 48;
             // At 48 kHz, 48 frames is 1 ms, so 48 × 11 × 3 = 1584 bytes, which is too large. The
             // next row's 48 × 10 × 3 = 1440 bytes passes.
             r.input.channels = 11;
           },
           kRepackStream},
          {"L24 48 frames 10 channels (1440 bytes)",
           [](Route& r) {
             r = matrix(1, 1);
             for (Stream* s : {&r.input, &r.output}) s->format = Format::l24;
             r.frames = 48;
             r.input.channels = 10;
           },
           kPass},
          {"L24 stream in an L16 route", [](Route& r) { r.additional_outputs[0].format = Format::l24; }, kRepackStream},
          {"AM824 route", [](Route& r) { r.input.format = Format::am824; }, kRepackStream},
          {"96 kHz stream", [](Route& r) { r.repack_inputs[0].rate = 96000; }, kRepackStream},
          {"65 channels", [](Route& r) { r.output.channels = 65; }, kRepackStream},
          {"path B port 0", [](Route& r) { r.repack_inputs[0].path_b->port = 0; }, kBadAddress},
          {"input on 0.0.0.0", [](Route& r) { r.input.address = ip(0, 0, 0, 0); }, kExplicit},
          {"output on an input's address and port",
           [](Route& r) {
             r.output.address = r.input.address;
             r.output.port = r.input.port;
           },
           kRepackFeedback},
          {"a stream rule fails before a later collision",
           [](Route& r) {
             r.output.address = r.input.address;
             r.output.port = r.input.port;
             // The output's own payload-type rule fires before its collision with the input is
             // reported.
             r.output.pt = 95;
           },
           kRepackStream},
          {"an earlier collision before a later stream rule",
           [](Route& r) {
             r.output.address = r.input.address;
             r.output.port = r.input.port;
             // The collision is found on the output, which is checked before the additional output
             // with the bad payload type.
             r.additional_outputs[0].pt = 95;
           },
           kRepackFeedback},
          {"two inputs on one group via two interfaces",
           [](Route& r) {
             r.input.address = r.repack_inputs[0].address;
             // Two inputs on the same group are distinct only through different interfaces. The
             // next row leaves one interface empty and collides.
             r.input.interface = "10.0.2.5";
           },
           kPass},
          {"two inputs on one group, one interface empty",
           [](Route& r) { r.input.address = r.repack_inputs[0].address; }, kRepackFeedback},
          {"two outputs to one destination via two interfaces",
           [](Route& r) {
             r.output.interface = "10.0.0.5";
             r.additional_outputs[0].address = r.output.address;
             r.additional_outputs[0].interface = "10.0.1.5";
           },
           kPass},
          {"path B equal to its own path A",
           [](Route& r) {
             r.repack_inputs[0].path_b->address = r.repack_inputs[0].address;
             // One stream's Path B on its own path A's address, with an empty interface, is also a
             // collision.
             r.repack_inputs[0].path_b->interface = "";
           },
           kRepackFeedback},
          {"map shorter than the outputs", [](Route& r) { r.map.pop_back(); }, kOutputChannels},
          {"map entry 0", [](Route& r) { r.map[0] = 0; }, kOutputChannels},
          {"map entry above the input channels", [](Route& r) { r.map[0] = 4; }, kOutputChannels},
          {"more than 64 output channels",
           [](Route& r) {
             // The 64-channel output plus a mono stream makes 65 output channels. Every map entry
             // is valid, so only the 64-channel limit fails.
             r = matrix(1, 1);
             r.output.channels = 64;
             r.additional_outputs.push_back(stream(ip(239, 1, 2, 9), 5004, Format::l16, 48000, 1, 97));
             r.map.assign(65, 1);
           },
           kOutputChannels},
      });
}

// Repack routes, rules R9 and R10: the mix's shape, then its rows tap by tap.
TEST_F(ValidateTest, MixRules) {
  // The inner lambda holds its own copy of mix, so each row's change stays valid after this call
  // returns.
  const auto rows = [](std::vector<std::string> mix) {
    return [mix](Route& r) { r.mix = mix; };
  };
  // The fixture needs one mix row per output channel (two here). A row is "-" or comma-separated
  // channel@gain taps. The gain limit of ±4 is ±262144, so 262144 passes and 262145 fails.
  expect_rows(
      fixtures::matrix_mix(),  // three input channels, a stereo output
      {
          {"mix of the fixture", [](Route&) {}, kPass},
          {"muted row and a signed channel", rows({"-", "+2@-262144"}), kPass},
          {"two taps, leading zeros", rows({"01@65536,3@-0262144", "2@1"}), kPass},
          {"same channel in two rows", rows({"1@65536", "1@65536"}), kPass},
          {"mix with two output streams",
           [](Route& r) {
             r.additional_outputs.push_back(stream(ip(239, 1, 9, 2), 5008, Format::l24, 48000, 1, 97));
             r.map.push_back(1);
             // The mix has a row for every output channel, so only the second output stream breaks
             // the shape.
             r.mix->push_back("-");
           },
           kMixShape},
          {"fewer rows than output channels", rows({"-"}), kMixShape},
          {"more than 64 input channels",
           [](Route& r) {
             // Fewer frames keep the 64-channel input's packet small, so the row gets past the
             // stream rules to the mix-shape rule.
             r.frames = 6;
             r.input.channels = 64;
           },
           kMixShape},
          {"empty row", rows({"", "-"}), kMixSyntax},
          {"trailing comma", rows({"1@65536,", "-"}), kMixSyntax},
          {"no gain", rows({"1@", "-"}), kMixSyntax},
          {"no channel", rows({"@65536", "-"}), kMixSyntax},
          {"space before @", rows({"1 @65536", "-"}), kMixSyntax},
          {"second @", rows({"1@2@3", "-"}), kMixSyntax},
          {"no @", rows({"1", "-"}), kMixSyntax},
          {"minus before a channel", rows({"-1@65536", "-"}), kMixSyntax},
          {"gain beyond 32 bits", rows({"1@2147483648", "-"}), kMixSyntax},
          {"zero gain", rows({"1@0", "-"}), kMixValues},
          {"gain above 4", rows({"1@262145", "-"}), kMixValues},
          {"gain below -4", rows({"1@-262145", "-"}), kMixValues},
          {"channel 0", rows({"0@65536", "-"}), kMixValues},
          {"channel above the inputs", rows({"4@65536", "-"}), kMixValues},
          {"channel twice in a row", rows({"1@65536,1@-65536", "-"}), kMixValues},
          {"the first failing tap decides: value first", rows({"1@0,x", "-"}), kMixValues},
          {"the first failing tap decides: syntax first", rows({"x,1@0", "-"}), kMixSyntax},
          {"earlier row decides", rows({"1@0", "x"}), kMixValues},
      });
}

// Channel and gain texts of one tap, parsed by their own rules.
TEST(ParseMixTapTest, NumberTexts) {
  // The expected pair holds the parsed channel and gain, or nullopt when parse_mix_tap must refuse
  // the texts.
  struct Case {
    std::string channel, gain;
    std::optional<std::pair<int, long>> expected;
  };
  // Channels accept an optional plus sign and leading zeros, up to 65535. Gains accept either sign
  // within the signed 32-bit range. "-0" parses to 0, and the zero-gain rule in validate() refuses
  // that value. Spaces and hex text are refused.
  const std::vector<Case> cases = {
      {"1", "65536", std::pair{1, 65536L}},
      {"+7", "+2", std::pair{7, 2L}},
      {"0065535", "-0", std::pair{65535, 0L}},
      {"1", "-2147483648", std::pair{1, -2147483648L}},
      {"1", "2147483647", std::pair{1, 2147483647L}},
      {"65536", "1", std::nullopt},
      {"-1", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"+", "1", std::nullopt},
      {"1", "", std::nullopt},
      {"1", "-", std::nullopt},
      {"1", "2147483648", std::nullopt},
      {"1", "-2147483649", std::nullopt},
      {"1", "1 ", std::nullopt},
      {"0x1", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " @ " + c.gain);
    const std::optional<MixTap> tap = parse_mix_tap(c.channel, c.gain);
    // ASSERT stops the test when presence differs, so the dereferences of expected below only run
    // when both sides hold values.
    ASSERT_EQ(tap.has_value(), c.expected.has_value());
    if (tap) {
      EXPECT_EQ(tap->channel, c.expected->first);
      EXPECT_EQ(tap->gain, c.expected->second);
    }
  }
}

}  // namespace
}  // namespace kestova
