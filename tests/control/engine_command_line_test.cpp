// The engine's argument vector for every route kind, argument by argument.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_command_line.h"
#include "route_fixtures.h"

namespace kestova {
namespace {

using fixtures::endpoint;
using fixtures::ip;
using fixtures::stream;
using Args = std::vector<std::string>;

// One table row: a label for failure traces, a factory that builds the route when the row runs,
// and the complete argument vector engine_args must return, compared element by element and in
// order.
struct Case {
  const char* scenario;
  // A factory rather than a stored Route lets rows that capture a shared base by reference each
  // get a fresh copy with only their own change applied.
  std::function<Route()> route;
  Args expected;
};

// Every route given to the builder must be one that validation accepts.
void expect_args(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Every expectation below is reported under this row's scenario text, so a failure names its
    // row.
    SCOPED_TRACE(c.scenario);
    const Route r = c.route();
    // ASSERT_EQ returns from expect_args on failure, so a row whose route fails validation also
    // skips every row after it.
    ASSERT_EQ(r.validate(), std::nullopt);
    EXPECT_EQ(r.engine_args(), c.expected);
  }
}

// The route is taken by value, so the caller's base stays unchanged and each row edits a private
// copy.
Route with(Route r, const std::function<void(Route&)>& change) {
  change(r);
  return r;
}

// The bridge form: eight positionals, --json-status, rate options by format, endpoint options.
TEST(EngineCommandLineTest, BridgeForm) {
  // As the first row spells out, the default is L24 in on port 5004 with payload type 96 and 2
  // channels, and AM824 out on 5006 with type 97, map 1,2, both addresses 127.0.0.1.
  const Route base = Route::default_route();
  // Across these rows the rate options follow the formats. PCM to AM824 gives none, and so does
  // AM824 to AM824. AM824 to PCM gives --pcm-rate with the output's rate. PCM to PCM gives
  // --pcm-rate and --pcm-output-rate. Interface and B-path options appear only when set, and no
  // row carries the frame count.
  expect_args({
      {"default route", [&] { return base; },
       {"l24", "5004", "96", "2", "am824", "5006", "97", "1,2", "--json-status", "--input-address", "127.0.0.1",
        "--output-address", "127.0.0.1"}},
      {"two PCM sides at 48 kHz still name both rates",
       [&] { return with(base, [](Route& r) { r.output.format = Format::l16; }); },
       {"l24", "5004", "96", "2", "l16", "5006", "97", "1,2", "--json-status", "--pcm-rate", "48000",
        "--pcm-output-rate", "48000", "--input-address", "127.0.0.1", "--output-address", "127.0.0.1"}},
      {"PCM 96 kHz down to 48 kHz",
       [&] {
         return with(base, [](Route& r) {
           // With the input at 96000 and the output L16 at the default 48000, both sides are PCM,
           // so the two rate options carry different numbers: 96000, then 48000.
           r.input.rate = 96000;
           r.output.format = Format::l16;
         });
       },
       {"l24", "5004", "96", "2", "l16", "5006", "97", "1,2", "--json-status", "--pcm-rate", "96000",
        "--pcm-output-rate", "48000", "--input-address", "127.0.0.1", "--output-address", "127.0.0.1"}},
      {"AM824 in, L24 96 kHz out: one rate option",
       [&] {
         return with(base, [](Route& r) {
           r.input.format = Format::am824;
           r.output.format = Format::l24;
           r.output.rate = 96000;
           r.frames = 96;
         });
       },
       {"am824", "5004", "96", "2", "l24", "5006", "97", "1,2", "--json-status", "--pcm-rate", "96000",
        "--input-address", "127.0.0.1", "--output-address", "127.0.0.1"}},
      {"AM824 to AM824: no rate option",
       [&] {
         return with(base, [](Route& r) {
           r.input.format = Format::am824;
           // Six input channels with map 6,5 take input channels 6 and 5 into the two outputs, so
           // the fourth positional becomes "6" and the eighth "6,5".
           r.input.channels = 6;
           r.map = {6, 5};
         });
       },
       {"am824", "5004", "96", "6", "am824", "5006", "97", "6,5", "--json-status", "--input-address", "127.0.0.1",
        "--output-address", "127.0.0.1"}},
      {"input on every address, no interface",
       [&] { return with(base, [](Route& r) { r.input.address = ip(0, 0, 0, 0); }); },
       {"l24", "5004", "96", "2", "am824", "5006", "97", "1,2", "--json-status", "--input-address", "0.0.0.0",
        "--output-address", "127.0.0.1"}},
      {"both B paths with interfaces", fixtures::conversion_with_b_paths,
       {"l24", "5004", "96", "2", "l16", "5006", "97", "2,1", "--json-status", "--pcm-rate", "48000",
        "--pcm-output-rate", "48000", "--input-address", "239.1.1.1", "--input-interface", "10.0.0.5",
        "--output-address", "239.1.9.1", "--output-interface", "10.0.0.5", "--input-b-address", "239.2.1.1",
        "--input-b-port", "5004", "--input-b-interface", "10.0.1.5", "--output-b-address", "239.2.9.1",
        "--output-b-port", "5006", "--output-b-interface", "10.0.1.5"}},
      {"input B without an interface",
       [&] { return with(base, [](Route& r) { r.input_b = endpoint(ip(127, 0, 0, 1), 5010); }); },
       {"l24", "5004", "96", "2", "am824", "5006", "97", "1,2", "--json-status", "--input-address", "127.0.0.1",
        "--output-address", "127.0.0.1", "--input-b-address", "127.0.0.1", "--input-b-port", "5010"}},
  });
}

// The classic repack: eight arguments, the output's endpoint seventh and MAP eighth.
TEST(EngineCommandLineTest, ClassicRepackForm) {
  // Classic form: the mode flag, the format once, each input as address:port:type in order, the
  // output endpoint, then the map; neither the fixture's frame count 48 nor any channel count
  // appears.
  expect_args({
      {"four stereo inputs", fixtures::classic_repack,
       {"--repack-pcm", "l24", "239.1.1.1:5004:96", "239.1.1.2:5004:96", "239.1.1.3:5004:96", "239.1.1.4:5004:96",
        "239.1.9.1:5008:97", "1,2,3,4,5,6,7,8"}},
  });
}

// The matrix repack: OUT and MAP grouped per output stream, one argument per input, --mix last.
TEST(EngineCommandLineTest, MatrixRepackForm) {
  // Shared matrix base: two stereo L24 inputs, the second with a path B on its own interface, into
  // one 4-channel output at 12 frames.
  const auto two_stereo_in = [] {
    Route r;
    r.mode = Mode::repack_pcm_matrix;
    r.input = stream(ip(239, 1, 1, 1), 5004, Format::l24, 48000, 2, 96);
    Stream second = stream(ip(239, 1, 1, 2), 5004, Format::l24, 48000, 2, 96);
    second.path_b = endpoint(ip(239, 2, 1, 2), 5004, "10.0.1.5");
    r.repack_inputs.push_back(second);
    r.output = stream(ip(239, 1, 9, 1), 5008, Format::l24, 48000, 4, 97);
    r.frames = 12;
    r.map = {1, 2, 3, 4};
    return r;
  };
  // After the flag and format come the frame count, the outputs joined by semicolons, the map
  // split per output by semicolons, then one channels:endpoint argument per input with path B
  // after a comma.
  expect_args({
      {"two stereo inputs, one 4-channel output", two_stereo_in,
       {"--repack-pcm-matrix", "l24", "12", "239.1.9.1:5008:97", "1,2,3,4", "2:239.1.1.1:5004:96",
        "2:239.1.1.2:5004:96,239.2.1.2:5004:96:10.0.1.5"}},
      {"one 8-channel output",
       [&] {
         return with(two_stereo_in(), [](Route& r) {
           // A third, 4-channel input brings the inputs to 2+2+4 = 8 channels, matching the
           // 8-channel output and the 8-entry map.
           r.repack_inputs.push_back(stream(ip(239, 1, 1, 3), 5004, Format::l24, 48000, 4, 96));
           r.output.channels = 8;
           r.map = {1, 2, 3, 4, 5, 6, 7, 8};
         });
       },
       {"--repack-pcm-matrix", "l24", "12", "239.1.9.1:5008:97", "1,2,3,4,5,6,7,8", "2:239.1.1.1:5004:96",
        "2:239.1.1.2:5004:96,239.2.1.2:5004:96:10.0.1.5", "4:239.1.1.3:5004:96"}},
      {"outputs of 2 and 3 channels",
       [&] {
         return with(two_stereo_in(), [](Route& r) {
           r.output.channels = 2;
           r.additional_outputs.push_back(stream(ip(239, 1, 9, 2), 5010, Format::l24, 48000, 3, 97, "10.0.0.5"));
           // The five map entries split by output size: the first 2 go to the 2-channel output
           // ("1,2"), the next 3 to the 3-channel one ("3,4,4"), where input channel 4 fills two
           // channels.
           r.map = {1, 2, 3, 4, 4};
         });
       },
       {"--repack-pcm-matrix", "l24", "12", "239.1.9.1:5008:97;239.1.9.2:5010:97:10.0.0.5", "1,2;3,4,4",
        "2:239.1.1.1:5004:96", "2:239.1.1.2:5004:96,239.2.1.2:5004:96:10.0.1.5"}},
      {"two outputs with path B", fixtures::matrix_two_outputs,
       {"--repack-pcm-matrix", "l16", "12", "239.1.9.1:5008:99;239.1.9.2:5008:99", "3,1;2", "2:239.1.1.1:5004:98",
        "1:239.1.1.2:5004:98:10.0.0.5,239.2.1.2:5004:98:10.0.1.5"}},
      {"mix rows joined and last",
       [&] {
         return with(two_stereo_in(), [](Route& r) {
           // The mix rows pass through unchanged, joined by semicolons, as the value of --mix,
           // which follows every input argument.
           r.mix = std::vector<std::string>{"1@65536,2@32768", "-", "+3@-65536", "4@1"};
         });
       },
       {"--repack-pcm-matrix", "l24", "12", "239.1.9.1:5008:97", "1,2,3,4", "2:239.1.1.1:5004:96",
        "2:239.1.1.2:5004:96,239.2.1.2:5004:96:10.0.1.5", "--mix", "1@65536,2@32768;-;+3@-65536;4@1"}},
  });
}

// Endpoint texts: path A, its interface, and path B repeating the stream's payload type.
TEST(EngineCommandLineTest, EndpointSpecTexts) {
  Stream s = stream(ip(239, 1, 1, 1), 5004, Format::l24, 48000, 2, 96);
  EXPECT_EQ(format_endpoint(s), "239.1.1.1:5004:96");
  s.path_b = endpoint(ip(239, 2, 1, 1), 5006);
  // Path B repeats the stream's payload type 96 after its own address and port.
  EXPECT_EQ(format_endpoint(s), "239.1.1.1:5004:96,239.2.1.1:5006:96");
  // The stream's interface is added to path A only; path B has its own, empty until set on the
  // next line.
  s.interface = "10.0.0.5";
  s.path_b->interface = "10.0.1.5";
  EXPECT_EQ(format_endpoint(s), "239.1.1.1:5004:96:10.0.0.5,239.2.1.1:5006:96:10.0.1.5");
  // Dropping path B leaves path A with its interface as the whole text.
  s.path_b.reset();
  EXPECT_EQ(format_endpoint(s), "239.1.1.1:5004:96:10.0.0.5");
}

}  // namespace
}  // namespace kestova
