// The route's JSON forms: exact written text, round trips, and every reader
// message in the text form (with its position) and in the value form (with
// the command lead-in).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "route_fixtures.h"
#include "route_json.h"

namespace kestova {
namespace {

using fixtures::ip;
using nlohmann::json;

// The default route's input and output as written in compact form, keys in field order.
const std::string kInputObject =
    R"({"address":"127.0.0.1","port":5004,"interface":"","format":"l24","rate":48000,"channels":2,"pt":96})";
const std::string kOutputObject =
    R"({"address":"127.0.0.1","port":5006,"interface":"","format":"am824","rate":48000,"channels":2,"pt":97})";
// The whole default route in compact form; mode, additional_outputs and mix are absent because the
// default leaves them unset or empty.
const std::string kDefaultCompact = R"({"input":)" + kInputObject + R"(,"output":)" + kOutputObject +
                                    R"(,"input_b":null,"output_b":null,"timing":null,"frames":48,"map":[1,2],)"
                                    R"("repack_inputs":[],"restore":false})";

// The same route in the pretty layout, byte for byte.
const std::string kDefaultPretty = R"({
  "input": {
    "address": "127.0.0.1",
    "port": 5004,
    "interface": "",
    "format": "l24",
    "rate": 48000,
    "channels": 2,
    "pt": 96
  },
  "output": {
    "address": "127.0.0.1",
    "port": 5006,
    "interface": "",
    "format": "am824",
    "rate": 48000,
    "channels": 2,
    "pt": 97
  },
  "input_b": null,
  "output_b": null,
  "timing": null,
  "frames": 48,
  "map": [
    1,
    2
  ],
  "repack_inputs": [],
  "restore": false
})";

// Expected-key lists as they end "unknown field" messages, in declared order, optional keys
// included.
const std::string kRouteKeys =
    "one of `input`, `output`, `input_b`, `output_b`, `timing`, `frames`, `map`, `mode`, `repack_inputs`, "
    "`additional_outputs`, `mix`, `restore`";
const std::string kStreamKeys =
    "one of `address`, `port`, `interface`, `format`, `rate`, `channels`, `pt`, `path_b`";
const std::string kFormatNames = "one of `l16`, `l24`, `am824`";

// " at line L column C" for the byte at `offset` (columns count bytes from 1).
std::string at_offset(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// Position of the last byte of the `occurrence`-th `needle` in `text`.
std::string at_end_of(std::string_view text, std::string_view needle, int occurrence = 1) {
  std::size_t found = std::string_view::npos;
  // Each search starts one byte after the previous hit, so occurrence 2 skips the first match, as
  // the duplicate-map case needs.
  for (std::size_t from = 0; occurrence > 0; --occurrence, from = found + 1) found = text.find(needle, from);
  EXPECT_NE(found, std::string_view::npos) << needle;
  // The position is the needle's last byte, such as the closing quote of a key.
  return at_offset(text, found + needle.size() - 1);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced, so a pattern shared by input and output edits the
  // input; a missing pattern fails the test and returns the text unchanged.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string write(const Route& r, JsonLayout layout) {
  std::string out;
  r.serialize(out, layout);
  return out;
}

// The default route's fields as array elements, in declared order.
std::string route_array(std::size_t elements, const std::string& extra = "") {
  const std::vector<std::string> fields = {kInputObject, kOutputObject, "null", "null", "null",  "48",
                                           "[1,2]",      "null",        "[]",   "[]",   "null", "false"};
  std::string out = "[";
  for (std::size_t i = 0; i < elements; ++i) out += (i ? "," : "") + fields[i];
  // extra goes before the closing bracket, so ",1" adds a thirteenth element and ", " leaves a
  // trailing comma.
  return out + extra + "]";
}

ReadResult<Route> decode(const json& route) {
  // Wraps the route as the "route" argument of a bridge_configure command, so every error starts
  // with kLeadIn.
  return decode_route_argument(json{{"route", route}}, "bridge_configure", "route");
}

const std::string kLeadIn = "invalid args `route` for command `bridge_configure`: ";

// ---------------------------------------------------------------------------

// The snapshot's "defaults": compact, keys in field order, optional keys omitted.
TEST(RouteWriteTest, DefaultCompactTextIsExact) {
  EXPECT_EQ(write(Route::default_route(), JsonLayout::compact), kDefaultCompact);
}

// "route.json" of the default route: two-space indent, empty list inline, no final newline.
TEST(RouteWriteTest, DefaultPrettyTextIsExact) {
  EXPECT_EQ(write(Route::default_route(), JsonLayout::pretty), kDefaultPretty);
}

// Optional members appear exactly when set: mode, non-empty outputs, a present (even empty) mix, path_b.
TEST(RouteWriteTest, OptionalMembersFollowPresence) {
  Route r = fixtures::matrix_mix();
  // An empty but present mix and an empty timing object are both written, unlike an unset mix.
  r.mix = std::vector<std::string>{};
  r.timing = json::object();
  const std::string text = write(r, JsonLayout::compact);
  EXPECT_NE(text.find(R"("timing":{},)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("mode":"repack_pcm_matrix")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("mix":[],"restore":false})"), std::string::npos) << text;
  // The fixture has no additional outputs and no path B, so neither key may appear.
  EXPECT_EQ(text.find("additional_outputs"), std::string::npos) << text;
  EXPECT_EQ(text.find("path_b"), std::string::npos) << text;

  const std::string matrix = write(fixtures::matrix_two_outputs(), JsonLayout::compact);
  // An endpoint is written with address, port and interface only; the payload type stays with the
  // stream.
  EXPECT_NE(matrix.find(R"("path_b":{"address":"239.2.1.2","port":5004,"interface":"10.0.1.5"})"),
            std::string::npos);
  EXPECT_NE(matrix.find(R"("additional_outputs":[{)"), std::string::npos);
  // matrix_two_outputs leaves the mix unset, so its key is absent.
  EXPECT_EQ(matrix.find("\"mix\""), std::string::npos);
}

// Timing members come out sorted by key; texts are escaped only where JSON requires.
TEST(RouteWriteTest, TimingSortedAndTextsEscaped) {
  Route r = Route::default_route();
  r.timing = json::parse(R"({"zeta":1,"alpha":{"y":[true,null],"b":"x"}})");
  r.input.interface = "a\"b\\c\n\u00e9";
  const std::string text = write(r, JsonLayout::compact);
  // Keys are sorted at every level (alpha before zeta, b before y) while array order is kept.
  EXPECT_NE(text.find(R"("timing":{"alpha":{"b":"x","y":[true,null]},"zeta":1})"), std::string::npos) << text;
  EXPECT_NE(text.find("\"interface\":\"a\\\"b\\\\c\\n\u00e9\""), std::string::npos) << text;
}

// Every route kind survives write-then-read in both layouts and through the page's value form.
TEST(RouteRoundTripTest, TextAndValueFormsGiveTheSameRoute) {
  Route with_timing = Route::default_route();
  // Timing with a fraction, a negative number and text must come back equal as a whole.
  with_timing.timing = json::parse(R"({"domain":0,"grandmaster":"001122fffe334455","list":[1.5,-2,"x"]})");
  Route empty_mix = fixtures::matrix_mix();
  empty_mix.mix = std::vector<std::string>{};
  const std::vector<std::pair<const char*, Route>> routes = {
      {"default", Route::default_route()},
      {"conversion with both B paths", fixtures::conversion_with_b_paths()},
      {"classic repack", fixtures::classic_repack()},
      {"matrix with two outputs", fixtures::matrix_two_outputs()},
      {"matrix with a mix", fixtures::matrix_mix()},
      {"present empty mix", empty_mix},
      {"timing kept whole", with_timing},
  };
  for (const auto& [name, route] : routes) {
    SCOPED_TRACE(name);
    // Both layouts must read back to a Route equal to the one written.
    for (JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
      const ReadResult<Route> back = route_from_json_text(write(route, layout));
      ASSERT_TRUE(back.ok()) << back.error;
      EXPECT_EQ(*back.value, route);
    }
    // The value form starts from the compact text parsed by nlohmann and goes through the same
    // decode path as a command.
    const ReadResult<Route> from_value = decode(json::parse(write(route, JsonLayout::compact)));
    ASSERT_TRUE(from_value.ok()) << from_value.error;
    EXPECT_EQ(*from_value.value, route);
  }
}

// Members in another order, enumerations as one-key objects and a full array form read as the default.
TEST(RouteReadTest, OtherSpellingsOfTheDefault) {
  // The first text reverses member order and leaves out input_b, output_b and timing, which read
  // as null; only the remaining keys are required.
  const std::vector<std::string> texts = {
      R"({"restore":false,"repack_inputs":[],"map":[1,2],"frames":48,"output":)" + kOutputObject +
          R"(,"input":)" + kInputObject + "}",
      replaced(kDefaultCompact, R"("format":"am824")", R"("format":{"am824":null})"),
      replaced(kDefaultCompact, R"("restore":false)", R"("mode":null,"mix":null,"additional_outputs":[],"restore":false)"),
      route_array(12),
      route_array(12, " \n\t"),
      replaced(route_array(12), kInputObject, R"(["127.0.0.1",5004,"","l24",48000,2,96,null])"),
      kDefaultPretty + " \r\n\t ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const ReadResult<Route> r = route_from_json_text(text);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(*r.value, Route::default_route());
    // Each spelling must also decode through the value form to the default route.
    const ReadResult<Route> v = decode(json::parse(text));
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(*v.value, Route::default_route());
  }
}

// Values the reader takes that validation judges later.
TEST(RouteReadTest, AcceptedFieldValues) {
  struct Case {
    std::string text;
    std::function<bool(const Route&)> check;
  };
  const std::vector<Case> cases = {
      {replaced(kDefaultCompact, R"("port":5004)", R"("port":0)"), [](const Route& r) { return r.input.port == 0; }},
      {replaced(kDefaultCompact, R"("port":5004)", R"("port":-0)"), [](const Route& r) { return r.input.port == 0; }},
      {replaced(kDefaultCompact, R"("127.0.0.1")", R"("0.0.0.0")"),
       [](const Route& r) { return r.input.address == ip(0, 0, 0, 0); }},
      {replaced(kDefaultCompact, R"("127.0.0.1")", R"("255.255.255.255")"),
       [](const Route& r) { return r.input.address == ip(255, 255, 255, 255); }},
      {replaced(kDefaultCompact, R"("timing":null)", R"("timing":{})"),
       [](const Route& r) { return r.timing == json::object(); }},
      {replaced(kDefaultCompact, R"("timing":null)", R"("timing":{"a":1,"a":2})"),
       [](const Route& r) { return r.timing == json{{"a", 2}}; }},
      {replaced(kDefaultCompact, R"("restore":false)", R"("mode":{"repack_pcm":null},"restore":false)"),
       [](const Route& r) { return r.mode == Mode::repack_pcm; }},
      {replaced(kDefaultCompact, R"("restore":false)", R"("mix":[],"restore":true)"),
       [](const Route& r) { return r.mix && r.mix->empty() && r.restore; }},
      {replaced(kDefaultCompact, R"("interface":"")", R"("interface":"en0 \u00e9\n")"),
       [](const Route& r) { return r.input.interface == "en0 \u00e9\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ReadResult<Route> r = route_from_json_text(c.text);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(c.check(*r.value));
  }
}

struct TextCase {
  const char* scenario;
  std::string text;
  std::string expected;  // the whole message, position included
};

// ASSERT_FALSE returns from the helper, so a text that reads without error also skips the rows
// after it.
void expect_text_failures(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const ReadResult<Route> r = route_from_json_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error, c.expected) << c.text;
  }
}

// Keys: undeclared, given twice, or missing, at every record level.
TEST(RouteTextReadTest, KeyMessages) {
  // An empty map is inserted before frames, so the second "map" key is the duplicate and its
  // closing quote is the position.
  const std::string dup = replaced(kDefaultPretty, R"(  "frames": 48,)", "  \"map\": [],\n  \"frames\": 48,");
  const std::string unknown_endpoint =
      replaced(kDefaultCompact, R"("input_b":null)", R"("input_b":{"address":"1.2.3.4","port":1,"iface":""})");
  const std::string unknown_stream = replaced(kDefaultCompact, R"("pt":96)", R"("pt":96,"Pt":1)");
  const std::string no_restore = replaced(kDefaultCompact, R"(,"restore":false)", "");
  const std::string no_frames_no_restore = replaced(no_restore, R"("frames":48,)", "");
  const std::string no_pt = replaced(kDefaultCompact, R"(,"pt":96)", "");
  const std::string no_port_b =
      replaced(kDefaultCompact, R"("input_b":null)", R"("input_b":{"address":"1.2.3.4","interface":""})");
  // Unknown keys are reported at the key's closing quote, before any value is read, as the
  // truncated "{\"Input\":" shows; {"bogus":1} gives column 8.
  expect_text_failures({
      {"unknown route key", R"({"bogus":1})", "unknown field `bogus`, expected " + kRouteKeys + " at line 1 column 8"},
      {"unknown key stops at once", "{\"Input\":", "unknown field `Input`, expected " + kRouteKeys + " at line 1 column 8"},
      {"unknown stream key", unknown_stream,
       "unknown field `Pt`, expected " + kStreamKeys + at_end_of(unknown_stream, R"("Pt")")},
      {"unknown endpoint key", unknown_endpoint,
       "unknown field `iface`, expected one of `address`, `port`, `interface`" +
           at_end_of(unknown_endpoint, R"("iface")")},
      {"duplicate map", dup, "duplicate field `map`" + at_end_of(dup, R"("map")", 2)},
      {"missing restore", no_restore, "missing field `restore`" + at_offset(no_restore, no_restore.size() - 1)},
      {"first missing in declared order", no_frames_no_restore,
       "missing field `frames`" + at_offset(no_frames_no_restore, no_frames_no_restore.size() - 1)},
      {"missing stream key", no_pt, "missing field `pt`" + at_end_of(no_pt, R"("channels":2})")},
      {"missing endpoint key", no_port_b, "missing field `port`" + at_end_of(no_port_b, R"("interface":""})")},
  });
}

// The array form: lengths, trailing comma, trailing element, nested records.
TEST(RouteTextReadTest, ArrayFormMessages) {
  const std::string r8 = route_array(8), r9 = route_array(9), r10 = route_array(10), r11 = route_array(11);
  const std::string r13 = route_array(12, ",1");
  const std::string comma = route_array(12, ", ");
  const std::string stream7 = replaced(route_array(12), kInputObject, R"(["127.0.0.1",5004,"","l24",48000,2,96])");
  const std::string endpoint2 = replaced(route_array(12), ",null,null,null,", R"(,["1.2.3.4",1],null,null,)");
  expect_text_failures({
      {"eleven elements", r11, "invalid length 11, expected struct Route with 12 elements" + at_offset(r11, r11.size() - 1)},
      {"ten elements", r10, "invalid length 10, expected struct Route with 12 elements" + at_offset(r10, r10.size() - 1)},
      {"nine elements", r9, "invalid length 10, expected struct Route with 12 elements" + at_offset(r9, r9.size() - 1)},
      {"eight elements", r8, "invalid length 10, expected struct Route with 12 elements" + at_offset(r8, r8.size() - 1)},
      {"empty array", "[]", "invalid length 0, expected struct Route with 12 elements at line 1 column 2"},
      {"thirteen elements", r13, "trailing characters" + at_offset(r13, r13.size() - 2)},
      {"trailing comma", comma, "trailing comma" + at_offset(comma, comma.size() - 1)},
      {"stream of seven", stream7,
       "invalid length 7, expected struct Stream with 8 elements" + at_end_of(stream7, "96]")},
      {"endpoint of two", endpoint2,
       "invalid length 2, expected struct Endpoint with 3 elements" + at_end_of(endpoint2, "1]")},
  });
}

// Numbers out of range or of the wrong kind, addresses, booleans, lists and records of the wrong type.
TEST(RouteTextReadTest, FieldValueMessages) {
  struct Edit {
    const char* scenario;
    // from is replaced once in kDefaultCompact, so edits to port, rate, address, format and
    // interface all hit the input stream.
    std::string from, to, expected, end_of;  // end_of: the text whose last byte is the position
  };
  const std::vector<Edit> edits = {
      {"port above range", R"("port":5004)", R"("port":70000)", "invalid value: integer `70000`, expected u16", "70000"},
      {"negative port", R"("port":5004)", R"("port":-1)", "invalid value: integer `-1`, expected u16", "-1"},
      {"fractional port", R"("port":5004)", R"("port":5004.5)", "invalid type: floating point `5004.5`, expected u16",
       "5004.5"},
      {"port as text", R"("port":5004)", R"("port":"5004")", "invalid type: string \"5004\", expected u16",
       "\"5004\""},
      {"port beyond 64 bits", R"("port":5004)", R"("port":18446744073709551616)",
       "invalid type: floating point `1.8446744073709552e+19`, expected u16", "18446744073709551616"},
      {"rate above u32", R"("rate":48000)", R"("rate":4294967296)", "invalid value: integer `4294967296`, expected u32",
       "4294967296"},
      {"channels above u8", R"("channels":2)", R"("channels":256)", "invalid value: integer `256`, expected u8", "256"},
      {"map entry above u16", R"("map":[1,2])", R"("map":[1,65536])", "invalid value: integer `65536`, expected u16",
       "65536"},
      {"map of null", R"("map":[1,2])", R"("map":null)", "invalid type: null, expected a sequence", "\"map\":null"},
      {"leading zero", R"("127.0.0.1")", R"("127.0.0.01")", "invalid IPv4 address syntax", "\"127.0.0.01\""},
      {"three parts", R"("127.0.0.1")", R"("1.2.3")", "invalid IPv4 address syntax", "\"1.2.3\""},
      {"blank before address", R"("127.0.0.1")", R"(" 127.0.0.1")", "invalid IPv4 address syntax", "\" 127.0.0.1\""},
      {"address as number", R"("127.0.0.1")", "5", "invalid type: integer `5`, expected IPv4 address", ":5"},
      {"interface as number", R"("interface":"")", R"("interface":0)", "invalid type: integer `0`, expected a string",
       "\"interface\":0"},
      {"restore as text", R"("restore":false)", R"("restore":"yes")", "invalid type: string \"yes\", expected a boolean",
       "\"yes\""},
      {"stream as number", R"("input":{)", R"("input":7,"x":{)", "invalid type: integer `7`, expected struct Stream",
       ":7"},
      {"endpoint as array of text", R"("input_b":null)", R"("input_b":"a")",
       "invalid type: string \"a\", expected struct Endpoint", "\"a\""},
      {"repack inputs of null", R"("repack_inputs":[])", R"("repack_inputs":null)",
       "invalid type: null, expected a sequence", "\"repack_inputs\":null"},
      {"mix of text", R"("restore":false)", R"("mix":"1@1","restore":false)",
       "invalid type: string \"1@1\", expected a sequence", "\"1@1\""},
      {"mix row as number", R"("restore":false)", R"("mix":[1],"restore":false)",
       "invalid type: integer `1`, expected a string", "\"mix\":[1"},
  };
  std::vector<TextCase> cases;
  for (const Edit& e : edits) {
    const std::string text = replaced(kDefaultCompact, e.from, e.to);
    // Each expected message gets the position of end_of's last byte in the edited text.
    cases.push_back({e.scenario, text, e.expected + at_end_of(text, e.end_of)});
  }
  expect_text_failures(cases);
}

// Format and mode: names compared byte for byte, the one-key object form, and anything else.
TEST(RouteTextReadTest, EnumerationMessages) {
  struct Edit {
    const char* scenario;
    std::string from, to, expected, end_of;
  };
  const std::string mode_at = R"("restore":false)";
  const std::vector<Edit> edits = {
      {"format in upper case", R"("l24")", R"("L24")", "unknown variant `L24`, expected " + kFormatNames, "\"L24\""},
      {"format object with a value", R"("format":"l24")", R"("format":{"am824":1})",
       "invalid type: integer `1`, expected unit", "{\"am824\":1"},
      {"format object of unknown name", R"("format":"l24")", R"("format":{"l20":null})",
       "unknown variant `l20`, expected " + kFormatNames, "\"l20\""},
      {"format object with two keys", R"("format":"l24")", R"("format":{"l24":null,"l16":null})", "expected value",
       "\"l16\""},
      {"empty format object", R"("format":"l24")", R"("format":{})", "expected value", "{}"},
      {"format as number", R"("format":"l24")", R"("format":24)", "expected value", "24"},
      {"format of null", R"("format":"l24")", R"("format":null)", "expected value", "null"},
      {"unknown mode", mode_at, R"("mode":"Repack_pcm","restore":false)",
       "unknown variant `Repack_pcm`, expected `repack_pcm` or `repack_pcm_matrix`", "\"Repack_pcm\""},
      {"mode as boolean", mode_at, R"("mode":true,"restore":false)", "expected value", "true"},
  };
  std::vector<TextCase> cases;
  for (const Edit& e : edits) {
    const std::string text = replaced(kDefaultCompact, e.from, e.to);
    cases.push_back({e.scenario, text, e.expected + at_end_of(text, e.end_of)});
  }
  expect_text_failures(cases);
}

// What surrounds the route: trailing text, other values, byte-order mark, syntax, nesting depth.
TEST(RouteTextReadTest, DocumentMessages) {
  const std::string trailing = kDefaultCompact + "\n x";
  const std::string second = kDefaultPretty + " {}";
  const std::string open_member = replaced(kDefaultCompact, R"("frames":48,)", R"("frames":48,})");
  const std::string pretty_number = replaced(kDefaultPretty, "    2\n", "    70000\n");
  const std::string nul = std::string(1, '\0');
  const std::string nul_after = kDefaultCompact + nul + " {}";
  expect_text_failures({
      {"text after the route", trailing, "trailing characters at line 2 column 2"},
      {"second value", second, "trailing characters" + at_offset(second, second.size() - 2)},
      {"number instead of a route", "5", "invalid type: integer `5`, expected struct Route at line 1 column 1"},
      {"string instead of a route", " \"r\"", "invalid type: string \"r\", expected struct Route at line 1 column 4"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF" + kDefaultCompact, "expected value at line 1 column 1"},
      {"trailing comma in an object", open_member, "trailing comma" + at_end_of(open_member, ",}")},
      {"text ends inside the route", "{\"frames\":48", "EOF while parsing an object at line 1 column 12"},
      {"missing colon", "{\"frames\" 48}", "expected `:` at line 1 column 12"},
      {"bad literal", "{\"restore\":nul}", "expected value at line 1 column 15"},
      {"list closed with a brace", "{\"map\":[1}", "expected `,` or `]` at line 1 column 10"},
      {"brace where a list element is due", "{\"map\":[}", "expected value at line 1 column 9"},
      {"NUL byte after the route", nul_after, "trailing characters" + at_offset(nul_after, kDefaultCompact.size())},
      {"NUL byte as the last byte", kDefaultCompact + nul,
       "trailing characters" + at_offset(kDefaultCompact + nul, kDefaultCompact.size())},
      {"NUL byte inside a list", "{\"map\":[1" + nul + "]}", "expected `,` or `]` at line 1 column 10"},
      {"number before a line break", pretty_number,
       "invalid value: integer `70000`, expected u16" + at_end_of(pretty_number, "70000")},
  });
}

// Nesting: 128 levels (the route object counts as the first) read; 129 do not.
TEST(RouteTextReadTest, DepthLimitIs128) {
  // Nests levels arrays as the timing value, inside the route object.
  const auto nested = [](std::size_t levels) {
    return replaced(kDefaultCompact, R"("timing":null)",
                    "\"timing\":" + std::string(levels, '[') + std::string(levels, ']'));
  };
  // 127 arrays plus the route object make 128 levels, the most that reads.
  const ReadResult<Route> deepest = route_from_json_text(nested(127));
  ASSERT_TRUE(deepest.ok()) << deepest.error;
  EXPECT_TRUE(deepest.value->timing.has_value());

  const std::string too_deep = nested(128);
  // 9 is the length of "timing": with its quotes and colon, so first_bracket is the offset of the
  // first '['.
  const std::size_t first_bracket = too_deep.find("\"timing\":") + 9;
  const ReadResult<Route> refused = route_from_json_text(too_deep);
  ASSERT_FALSE(refused.ok());
  // With 128 arrays, the 128th bracket, at first_bracket + 127, opens level 129 and is where the
  // error is reported.
  EXPECT_EQ(refused.error, "recursion limit exceeded" + at_offset(too_deep, first_bracket + 127));
}

// A field error earlier in the text wins over broken syntax further on.
TEST(RouteTextReadTest, FirstProblemInTextOrderIsReported) {
  // The text ends inside the map, but frames 70000 comes earlier; column 15 is its last digit.
  const ReadResult<Route> r = route_from_json_text(R"({"frames":70000,"map":[1,)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error, "invalid value: integer `70000`, expected u16 at line 1 column 15");
}

// The per-record text readers share the route's rules.
TEST(RouteTextReadTest, RecordReaders) {
  const ReadResult<Endpoint> e = endpoint_from_json_text(R"({"address":"10.1.2.3","port":9,"interface":"x"})");
  ASSERT_TRUE(e.ok()) << e.error;
  EXPECT_EQ(*e.value, fixtures::endpoint(ip(10, 1, 2, 3), 9, "x"));

  // Blanks around null are allowed.
  const ReadResult<std::optional<Endpoint>> none = optional_endpoint_from_json_text(" null ");
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_FALSE(none.value->has_value());

  const ReadResult<Stream> s = stream_from_json_text(kInputObject);
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_EQ(*s.value, Route::default_route().input);

  const ReadResult<std::vector<Stream>> list = stream_list_from_json_text("[" + kInputObject + "," + kOutputObject + "]");
  ASSERT_TRUE(list.ok()) << list.error;
  EXPECT_EQ(list.value->size(), 2u);

  // A fourth element is reported as trailing characters at the 4, column 17, as the route's
  // thirteenth element is.
  const ReadResult<Endpoint> bad = endpoint_from_json_text(R"(["1.2.3.4",1,"",4])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, "trailing characters at line 1 column 17");
}

// ---------------------------------------------------------------------------
// Value form: the same rules, members in sorted order, no positions, the lead-in.

struct ValueCase {
  const char* scenario;
  json route;
  std::string expected;  // after the lead-in
};

// Parsed into a nlohmann object, whose members iterate in sorted key order rather than text order.
json default_value() { return json::parse(kDefaultCompact); }

// The pointer form of operator[] creates missing keys, so "/mode" adds a mode member.
json with(json v, const json::json_pointer& at, json value) {
  v[at] = std::move(value);
  return v;
}

TEST(RouteValueReadTest, ArgumentMessages) {
  // The value form reports a thirteenth element as "expected fewer elements in array", not as
  // trailing characters.
  json thirteen = json::parse(route_array(12));
  thirteen.push_back(1);
  json no_restore = default_value();
  no_restore.erase("restore");
  // "zz" sorts after "output", so the bad output port is met first; "aa" sorts before it, so there
  // the unknown key is met first.
  json unknown_after_bad_port = with(default_value(), "/output/port"_json_pointer, 70000);
  unknown_after_bad_port["zz"] = 1;
  json unknown_before_bad_port = with(default_value(), "/output/port"_json_pointer, 70000);
  unknown_before_bad_port["aa"] = 1;
  // 128 wraps around an empty array give 129 nested arrays as timing, beyond the 128-level limit.
  json deep = json::array();
  for (int i = 0; i < 128; ++i) deep = json::array({deep});
  const std::vector<ValueCase> cases = {
      {"route of text", "abc", "invalid type: string \"abc\", expected struct Route"},
      {"route of null", nullptr, "invalid type: null, expected struct Route"},
      {"thirteen elements", thirteen, "invalid length 13, expected fewer elements in array"},
      {"eleven elements", json::parse(route_array(11)), "invalid length 11, expected struct Route with 12 elements"},
      {"missing restore", no_restore, "missing field `restore`"},
      {"members in key order: output before zz", unknown_after_bad_port, "invalid value: integer `70000`, expected u16"},
      {"members in key order: aa before output", unknown_before_bad_port, "unknown field `aa`, expected " + kRouteKeys},
      {"fractional port", with(default_value(), "/input/port"_json_pointer, 5004.5),
       "invalid type: floating point `5004.5`, expected u16"},
      {"negative port", with(default_value(), "/input/port"_json_pointer, -1), "invalid value: integer `-1`, expected u16"},
      {"bad address", with(default_value(), "/input/address"_json_pointer, "1.2.3"), "invalid IPv4 address syntax"},
      {"format in upper case", with(default_value(), "/input/format"_json_pointer, "L24"),
       "unknown variant `L24`, expected " + kFormatNames},
      {"format object with two keys", with(default_value(), "/input/format"_json_pointer, json{{"l24", nullptr}, {"l16", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"empty format object", with(default_value(), "/input/format"_json_pointer, json::object()),
       "invalid value: map, expected map with a single key"},
      {"format object with a value", with(default_value(), "/input/format"_json_pointer, json{{"am824", 1}}),
       "invalid type: integer `1`, expected unit"},
      {"format as number", with(default_value(), "/input/format"_json_pointer, 24),
       "invalid type: integer `24`, expected string or map"},
      {"format of null", with(default_value(), "/input/format"_json_pointer, nullptr),
       "invalid type: null, expected string or map"},
      {"mode as array", with(default_value(), "/mode"_json_pointer, json::array()),
       "invalid type: sequence, expected string or map"},
      {"timing nested beyond the limit", with(default_value(), "/timing"_json_pointer, deep), "recursion limit exceeded"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const ReadResult<Route> r = decode(c.route);
    ASSERT_FALSE(r.ok()) << c.route.dump();
    EXPECT_EQ(r.error, kLeadIn + c.expected);
  }
}

// The argument itself is missing, or the arguments are not an object.
TEST(RouteValueReadTest, MissingArgument) {
  const std::string expected = kLeadIn + "command bridge_configure missing required key route";
  // An empty object, a key in other case, an array and null all give the same missing-key message.
  for (const json& args : {json::object(), json{{"Route", 1}}, json::array(), json(nullptr)}) {
    SCOPED_TRACE(args.dump());
    const ReadResult<Route> r = decode_route_argument(args, "bridge_configure", "route");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error, expected);
  }
}

// Values built in code (signed integers, one-key enumerations) read like parsed ones.
TEST(RouteValueReadTest, BuiltValues) {
  json v = default_value();
  // A signed 64-bit integer, a one-key format object and a null mode must read as the default's
  // values.
  v["input"]["port"] = std::int64_t{5004};
  v["output"]["format"] = json{{"am824", nullptr}};
  v["mode"] = nullptr;
  const ReadResult<Route> r = decode(v);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(*r.value, Route::default_route());

  // The map reader refuses arrays and the array reader refuses objects, each naming struct Route.
  EXPECT_EQ(route_from_value_map(json::array()).error, "invalid type: sequence, expected struct Route");
  EXPECT_EQ(route_from_value_array(default_value()).error, "invalid type: map, expected struct Route");
  EXPECT_EQ(*Format::deserialize(json{{"l16", nullptr}}).value, Format::l16);
  EXPECT_EQ(*Mode::deserialize("repack_pcm_matrix").value, Mode::repack_pcm_matrix);
  // Null is neither a string nor a map, so mode refuses it.
  EXPECT_EQ(Mode::deserialize(nullptr).error, "invalid type: null, expected string or map");
}

}  // namespace
}  // namespace kestova
