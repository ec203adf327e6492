// The bounded JSON reader on its own: what is one JSON text, the byte-order
// mark and NUL rule, and the nesting limit as its callers pass it. The
// callers' own limits are tested with them (status lines in
// control_runner, host calls in shell_host_calls).
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "json_text.h"

namespace kestova {
namespace {

using nlohmann::json;

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonText, OneValueWithWhitespaceAround) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<json> value;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"a number with spaces", " 7 ", json(7)},
      {"tabs and CR around an object", "\t{\"a\":1}\r ", json{{"a", 1}}},
      {"a string", "\"text\"", json("text")},
      {"two values", "{} {}", std::nullopt},
      {"two values without space", "{\"a\":1}{\"b\":2}", std::nullopt},
      {"trailing junk", "{\"a\":1} x", std::nullopt},
      {"not JSON", "not json", std::nullopt},
      {"unterminated", "{\"a\":", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json_text(c.text, 128), c.value);
  }
}

// The parser itself would skip a leading byte-order mark and stop at a NUL
// byte, taking what came before for the whole text; the reader refuses both.
TEST(JsonText, ByteOrderMarkAndNulAreNoText) {
  EXPECT_FALSE(parse_json_text("\xEF\xBB\xBF{\"bom\":1}", 128));
  EXPECT_FALSE(parse_json_text(std::string("{\"nul\":1}\0junk", 14), 128));
  EXPECT_FALSE(parse_json_text(std::string("{\"nul\":2} \0", 11), 128));
  EXPECT_FALSE(parse_json_text(std::string("{\"a\":\0 1}", 9), 128));
  EXPECT_EQ(parse_json_text(R"({"note":"a\u0000b"})", 128), json({{"note", std::string("a\0b", 3)}}))
      << "an escaped NUL inside a string is text";
  EXPECT_EQ(parse_json_text(" {\"bom\":1}", 128), json({{"bom", 1}})) << "a mark only where it starts";
}

// Nesting up to the caller's limit is read; one level more is not, however
// deep it goes. Brackets inside strings, escaped quotes included, do not
// count.
TEST(JsonText, NestingUpToTheCallersLimit) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{128}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(parse_json_text(nested(limit), limit), json::parse(nested(limit)));
    EXPECT_FALSE(parse_json_text(nested(limit + 1), limit));
  }
  EXPECT_FALSE(parse_json_text(nested(200000), 128));
  EXPECT_FALSE(parse_json_text("{}", 0));
  EXPECT_EQ(parse_json_text("7", 0), json(7)) << "a scalar nests no level";
  const std::string brackets_in_text = R"({"text":")" + std::string(300, '[') + R"("})";
  EXPECT_EQ(parse_json_text(brackets_in_text, 1), json::parse(brackets_in_text));
  const std::string escaped_quote = R"({"text":"\"[[["})";
  EXPECT_EQ(parse_json_text(escaped_quote, 1), json::parse(escaped_quote));
  EXPECT_FALSE(parse_json_text("[\"]\",[]]", 1)) << "a closing bracket in a string closes nothing";
}

}  // namespace
}  // namespace kestova
