// Repack command line: the accepted forms with their derived streams and
// flat map, and the refusals, with interfaces faked so nothing depends on
// this machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "repack_cli.h"

namespace quillon {
namespace {

// This pretend machine has 127.0.0.1 on interface 1 and 10.1.1.1 and
// 10.1.1.2 on interface 2; nothing else resolves.
int fake_resolve(NetEndpoint& ep, const char* text) {
  // Zero stands for "nothing resolves"; any text besides the three known addresses keeps it and
  // takes the early return.
  uint32_t index = 0;
  if (std::strcmp(text, "127.0.0.1") == 0) index = 1;
  if (std::strcmp(text, "10.1.1.1") == 0 || std::strcmp(text, "10.1.1.2") == 0) index = 2;
  // On failure the endpoint is left exactly as the caller passed it, so only the unresolved result
  // tells the parser the text named no interface.
  if (index == 0) return 0;
  in_addr a{};
  // inet_pton leaves the address in network byte order and it is stored unchanged, so it compares
  // directly with what ip() returns.
  inet_pton(AF_INET, text, &a);
  ep.interface_address = a.s_addr;
  ep.interface_index = index;
  ep.has_interface = true;
  return 1;
}

// Gives an address in the same network byte order as the parsed net.address fields; text that does
// not parse leaves the zeroed value, 0.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Each test starts with a fresh RepackCommandLine, but a test that parses several times reuses it,
// so every expectation reads the fields of the latest parse.
class RepackCliTest : public ::testing::Test {
 protected:
  std::unique_ptr<RepackCommandLine> cl = std::make_unique<RepackCommandLine>();

  // Prepends a program name as argv[0] and ends argv with a null pointer; argc counts only the
  // real arguments. With report off no usage text is printed, and resolve is swapped for the fake
  // so endpoints resolve the same on any machine.
  int parse(std::vector<std::string> args) {
    args.insert(args.begin(), "QuillonMedia");
    std::vector<char*> argv;
    // The pointers point into the strings of args, which is not changed again and outlives the
    // parse call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    RepackParseOptions o;
    o.report = false;
    o.resolve = fake_resolve;
    return parse_repack_command_line(static_cast<int>(args.size()), argv.data(), *cl, o);
  }

  // The matrix form with FORMAT, FRAMES, OUT and MAP, then the inputs.
  int matrix(const char* format, const char* frames, const char* out, const char* map,
             std::vector<std::string> inputs) {
    // The matrix form takes FORMAT, FRAMES, OUT and MAP in this order, followed by one argument
    // per input.
    std::vector<std::string> a = {"--repack-pcm-matrix", format, frames, out, map};
    a.insert(a.end(), inputs.begin(), inputs.end());
    return parse(a);
  }

  // Four stereo inputs on ports 7001 to 7004 with payload type 96, then OUT and MAP; the default
  // OUT is port 7000 with payload type 97.
  static std::vector<std::string> classic(const char* map, const char* out = "127.0.0.1:7000:97") {
    return {"--repack-pcm",         "l24",          "127.0.0.1:7001:96", "127.0.0.1:7002:96",
            "127.0.0.1:7003:96",    "127.0.0.1:7004:96", out, map};
  }
};

// The classic form maps eight channels of four stereo inputs into one L24
// stream of 48 frames; channel n comes from input (n-1)/2.
TEST_F(RepackCliTest, ClassicFormMapsEightChannels) {
  // Entry 8 over stereo inputs is input (8 - 1) / 2 = 3, channel (8 - 1) % 2 = 1, which gives the
  // {3, 1} that want starts with; entry 1 gives {0, 0}.
  ASSERT_EQ(parse(classic("8,7,1,2,3,4,5,6")), 0);
  EXPECT_FALSE(cl->matrix);
  // The classic form has no FRAMES argument, so 48 frames come from the form itself; l24 gives the
  // 3 bytes per sample.
  EXPECT_EQ(cl->frames, 48u);
  EXPECT_EQ(cl->bytes_per_sample, 3u);
  EXPECT_EQ(cl->input_count, 4u);
  EXPECT_EQ(cl->output_count, 1u);
  EXPECT_EQ(cl->mapped_channels, 8u);
  // inputs[2] is the third input on the command line, at port 7003.
  EXPECT_EQ(cl->inputs[2].ends.a.port, 7003u);
  EXPECT_EQ(cl->inputs[2].channels, 2u);
  EXPECT_EQ(cl->outputs[0].ends.a.payload_type, 97u);
  EXPECT_EQ(cl->outputs[0].destination_count, 1u);
  const uint32_t want[8][2] = {{3, 1}, {3, 0}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cl->map[k].input, want[k][0]);
    EXPECT_EQ(cl->map[k].channel, want[k][1]);
  }
  // The map reorders channels across inputs, so the one stream is never a passthrough.
  EXPECT_EQ(cl->outputs[0].passthrough_input, kRepackNoPassthrough);
}

// MAP groups become streams with their first channel; a group that repeats
// one input's channels in order is a passthrough of that input.
TEST_F(RepackCliTest, MapGroupsAndPassthrough) {
  // ';' separates streams in OUT and groups in MAP, ',' separates destinations or entries. Over
  // two stereo inputs, "3,4" is input 1 in order (a passthrough of 1), "1,2" is input 0 in order,
  // and "2,1" is swapped; first_channel counts the flat map from 0, giving 0, 2 and 4.
  ASSERT_EQ(matrix("l16", "6", "127.0.0.1:7000:97;127.0.0.1:7010:98,127.0.0.1:7011:98;127.0.0.1:7020:99",
                   "3,4;1,2;2,1", {"2:127.0.0.1:7001:96", "2:127.0.0.1:7002:96"}),
            0);
  EXPECT_EQ(cl->frames, 6u);
  EXPECT_EQ(cl->bytes_per_sample, 2u);
  EXPECT_EQ(cl->output_count, 3u);
  EXPECT_EQ(cl->mapped_channels, 6u);
  EXPECT_EQ(cl->outputs[0].passthrough_input, 1u);
  EXPECT_EQ(cl->outputs[1].passthrough_input, 0u);
  EXPECT_EQ(cl->outputs[2].passthrough_input, kRepackNoPassthrough);  // swapped
  EXPECT_EQ(cl->outputs[1].first_channel, 2u);
  EXPECT_EQ(cl->outputs[2].first_channel, 4u);
  // The second stream's second destination becomes its B end, which holds port 7011.
  EXPECT_EQ(cl->outputs[1].destination_count, 2u);
  EXPECT_EQ(cl->outputs[1].ends.b.port, 7011u);

  // Part of an input, or one input's channels spread over two streams, is copied.
  ASSERT_EQ(matrix("l24", "12", "127.0.0.1:7000:97", "1,2", {"4:127.0.0.1:7001:96"}), 0);
  // "1,2" takes only two of the four-channel input's channels, so the stream copies them.
  EXPECT_EQ(cl->outputs[0].passthrough_input, kRepackNoPassthrough);
  // A mono input mapped alone is a passthrough; with a mix it never is.
  ASSERT_EQ(matrix("l24", "48", "127.0.0.1:7000:97", "2", {"1:127.0.0.1:7001:96", "1:127.0.0.1:7002:96"}), 0);
  EXPECT_EQ(cl->outputs[0].passthrough_input, 1u);
  ASSERT_EQ(parse({"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2",
                   "2:127.0.0.1:7001:96", "--mix", "1@65536;2@65536"}),
            0);
  // Mix rows are of the form channel@gain, in the same ';' and ',' grouping; with any mix the
  // stream stops being a passthrough.
  EXPECT_TRUE(cl->has_mix);
  EXPECT_EQ(cl->mix.tag, kMixTag);
  EXPECT_EQ(cl->outputs[0].passthrough_input, kRepackNoPassthrough);
}

// Endpoint details that are accepted: leading zeros, LOCAL_IPV4 equal to a
// unicast input's address, one multicast group sent out on two interfaces.
TEST_F(RepackCliTest, AcceptsEndpointForms) {
  ASSERT_EQ(matrix("l24", "48", "239.1.1.1:7000:97:10.1.1.1,239.1.1.1:7000:97:127.0.0.1", "1,2",
                   {"2:10.1.1.1:07001:096:10.1.1.1", "2:239.2.2.2:7001:96:10.1.1.1,239.2.2.2:7001:96:127.0.0.1"}),
            0);
  EXPECT_EQ(cl->inputs[0].ends.a.port, 7001u);
  EXPECT_EQ(cl->inputs[0].ends.a.payload_type, 96u);
  EXPECT_EQ(cl->inputs[0].ends.a.net.address, ip("10.1.1.1"));
  EXPECT_EQ(cl->inputs[0].ends.a.net.interface_index, 2u);
  EXPECT_EQ(cl->outputs[0].destination_count, 2u);
  EXPECT_EQ(cl->outputs[0].ends.b.net.interface_index, 1u);
  // The second input has two legs but counts once: input_count counts inputs, not legs.
  EXPECT_EQ(cl->input_count, 2u);
}

// Every refusal is a usage error (exit status 2).
TEST_F(RepackCliTest, RefusesBadCommandLines) {
  // A valid stereo input, so that each row fails for its named reason alone. "CHANNELS 65" uses 6
  // frames, so its 65 x 6 x 3 = 1170 bytes fit in 1460 and only the count is refused; "input
  // payload above 1460 bytes" is 11 x 48 x 3 = 1584.
  const std::string in1 = "2:127.0.0.1:7001:96";
  struct Row {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"classic with seven channels", classic("1,2,3,4,5,6,7")},
      {"classic with nine channels", classic("1,2,3,4,5,6,7,8,1")},
      {"classic with two outputs", classic("1,2,3,4,5,6,7,8", "127.0.0.1:7000:97;127.0.0.1:7005:97")},
      {"classic with a fifth input", [] { auto a = classic("1,2,3,4,5,6,7,8"); a.insert(a.begin() + 6, "127.0.0.1:7009:96"); return a; }()},
      {"format am824", {"--repack-pcm-matrix", "am824", "48", "127.0.0.1:7000:97", "1,2", in1}},
      {"FRAMES 24", {"--repack-pcm-matrix", "l24", "24", "127.0.0.1:7000:97", "1,2", in1}},
      {"FRAMES +6", {"--repack-pcm-matrix", "l24", "+6", "127.0.0.1:7000:97", "1,2", in1}},
      {"no input", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2"}},
      {"CHANNELS 0", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1", "0:127.0.0.1:7001:96"}},
      {"CHANNELS 65", {"--repack-pcm-matrix", "l24", "6", "127.0.0.1:7000:97", "1", "65:127.0.0.1:7001:96"}},
      {"CHANNELS of three digits", {"--repack-pcm-matrix", "l24", "6", "127.0.0.1:7000:97", "1", "002:127.0.0.1:7001:96"}},
      {"input payload above 1460 bytes", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1", "11:127.0.0.1:7001:96"}},
      {"PT 95", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", "2:127.0.0.1:7001:95"}},
      {"PT 128", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:128", "1,2", in1}},
      {"port 0", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:0:97", "1,2", in1}},
      {"port 65536", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:65536:97", "1,2", in1}},
      {"address 255.255.255.255", {"--repack-pcm-matrix", "l24", "48", "255.255.255.255:7000:97", "1,2", in1}},
      {"address 0.0.0.0", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", "2:0.0.0.0:7001:96"}},
      {"address not IPv4", {"--repack-pcm-matrix", "l24", "48", "localhost:7000:97", "1,2", in1}},
      {"interface name as LOCAL_IPV4", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97:lo", "1,2", in1}},
      {"B with another PT", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", "2:127.0.0.1:7001:96,127.0.0.1:7002:97"}},
      {"B clashing with A", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", "2:127.0.0.1:7001:96,127.0.0.1:7001:96"}},
      {"two inputs on one port", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", in1, in1}},
      {"input on an output's address and port", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7001:97", "1,2", in1}},
      {"unicast input on another address's interface", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", "2:10.1.1.1:7001:96:10.1.1.2"}},
      {"one unicast destination twice", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97,127.0.0.1:7000:97", "1,2", in1}},
      {"one destination through two interfaces", {"--repack-pcm-matrix", "l24", "48", "10.1.1.2:7000:97:10.1.1.1,10.1.1.2:7000:97:127.0.0.1", "1,2", in1}},
      {"a stream repeating an earlier destination", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97;127.0.0.1:7000:98", "1;2", in1}},
      {"empty OUT group", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97;", "1,2", in1}},
      {"fewer MAP groups than streams", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97;127.0.0.1:7005:97", "1,2", in1}},
      {"more MAP groups than streams", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1;2", in1}},
      {"MAP entry 0", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "0,1", in1}},
      {"MAP entry above the input channels", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,3", in1}},
      {"MAP trailing comma", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2,", in1}},
      {"MAP entry of five characters", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "00001", in1}},
      {"MAP stream above 1460 bytes", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2,3,4,5,6,7,8,9,10,11", "6:127.0.0.1:7001:96", "6:127.0.0.1:7002:96"}},
      {"65 mapped channels", {"--repack-pcm-matrix", "l16", "6", "127.0.0.1:7000:97;127.0.0.1:7005:97",
                              [] { std::string m; for (int i = 1; i <= 64; ++i) m += std::to_string(i) + (i < 64 ? "," : ";"); return m + "1"; }(),
                              "64:127.0.0.1:7001:96"}},
      {"--mix with two output streams", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97;127.0.0.1:7005:97", "1;2", in1, "--mix", "1@65536"}},
      {"--mix row refused", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", in1, "--mix", "1@0;2@65536"}},
      {"--mix with more outputs than inputs", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2,1", in1, "--mix", "1@65536;2@65536;1@65536"}},
      {"LOCAL_IPV4 that is no interface", {"--repack-pcm-matrix", "l24", "48", "127.0.0.1:7000:97", "1,2", "2:127.0.0.1:7001:96:10.9.9.9"}},
  };
  // Every row must fail with 2; SCOPED_TRACE names the row when one does not.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(parse(r.args), 2);
  }
  // 33 inputs are one too many.
  std::vector<std::string> many = {"--repack-pcm-matrix", "l16", "6", "127.0.0.1:7000:97", "1"};
  // Each input takes its own port from 7100 on, so the count is the only thing that can be
  // refused.
  for (int i = 0; i < 33; ++i) many.push_back("1:127.0.0.1:" + std::to_string(7100 + i) + ":96");
  EXPECT_EQ(parse(many), 2);
  // With the 33rd input removed, 32 inputs parse, which places the limit at exactly 32.
  many.pop_back();
  EXPECT_EQ(parse(many), 0);
}

// A LOCAL_IPV4 that names no interface is told apart, with its text, so the
// caller can name it the way the bridge form names its interface options.
TEST_F(RepackCliTest, UnresolvedInterfaceIsReported) {
  // Calls the endpoint parsers directly with the same quiet options, so the result code and the
  // unresolved text can be checked without a full command line.
  RepackParseOptions o;
  o.report = false;
  o.resolve = fake_resolve;
  RepackEndpoint ep;
  // 16 bytes hold the longest dotted IPv4 text, 15 characters, plus its terminator.
  char bad[16] = {};
  const char text[] = "127.0.0.1:7001:96:10.9.9.9";
  // The length passed leaves out the terminator, since the parser reads a length-bounded span of
  // text.
  EXPECT_EQ(parse_endpoint(text, sizeof text - 1, ep, o, bad), kEndpointNoInterface);
  EXPECT_STREQ(bad, "10.9.9.9");
  // The A end names no interface and parses; only B's LOCAL_IPV4 fails, so the text reported must
  // be B's.
  const char pair[] = "127.0.0.1:7001:96,127.0.0.2:7001:96:10.9.9.8";
  RepackEndpointPair p;
  EXPECT_EQ(parse_endpoint_pair(pair, sizeof pair - 1, p, false, o, bad), kEndpointNoInterface);
  EXPECT_STREQ(bad, "10.9.9.8");
}

}  // namespace
}  // namespace quillon
