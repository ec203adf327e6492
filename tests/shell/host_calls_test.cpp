// Host-call envelope over the real Bridge: each command, names the table does
// not handle, malformed messages (NUL, byte-order mark and deep nesting
// among them) and the bridge's refusals, verbatim.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge.h"
#include "host_calls.h"
#include "route_json.h"

namespace kestova {
namespace {

using nlohmann::json;

class HostCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestova-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bridge_ = std::make_shared<Bridge>(dir_ + "/config/route.json", dir_ + "/no-such-engine", std::nullopt,
                                       std::nullopt);
  }
  void TearDown() override {
    bridge_->shutdown();
    std::filesystem::remove_all(dir_);
  }

  json call(const std::string& message, bool from_app_origin = true) {
    return json::parse(answer_host_call(*bridge_, message, from_app_origin));
  }

  std::string dir_;
  std::shared_ptr<Bridge> bridge_;
};

json error_reply(const std::string& sentence) { return json{{"error", sentence}}; }

TEST_F(HostCallsTest, CommandsAnswerSnapshotsOrTheirSentences) {
  json route = json::parse([] {
    std::string text;
    Route::default_route().serialize(text, JsonLayout::compact);
    return text;
  }());
  // In order: nothing saved yet, then a save, then a start whose engine is missing.
  json state = call(R"({"command":"bridge_state","args":{}})");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state.size(), 1u);
  EXPECT_EQ(state["ok"]["state"], "stopped");
  EXPECT_TRUE(state["ok"]["route"].is_null());

  EXPECT_EQ(call(R"({"command":"bridge_start","args":{}})"), error_reply("Save a route before starting."));
  EXPECT_EQ(call(R"({"command":"bridge_stop"})")["ok"]["state"], "stopped");

  json saved = call(json{{"command", "bridge_configure"}, {"args", {{"route", route}}}}.dump());
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["route"], route);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/config/route.json"));

  json invalid_route = route;
  invalid_route["frames"] = 7;
  json refused = call(json{{"command", "bridge_configure"}, {"args", {{"route", invalid_route}}}}.dump());
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  ReadResult<Route> decoded = decode_route_argument(json{{"route", invalid_route}}, "bridge_configure", "route");
  const std::string sentence = decoded.ok() ? decoded.value->validate().value_or("") : decoded.error;
  ASSERT_FALSE(sentence.empty());
  EXPECT_EQ(refused["error"], sentence);
  json missing = call(R"({"command":"bridge_configure","args":{}})");
  ASSERT_TRUE(missing.contains("error"));
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("invalid args `route` for command `bridge_configure`"))
      << missing.dump();
}

// Only the four exact names are commands; every other name, in any case,
// answers a sentence naming it.
TEST_F(HostCallsTest, OtherNamesAnswerASentenceNamingThem) {
  for (const char* name : {"Bridge_state", "BRIDGE_STATE", "bridge_state ", "bridge_stat", "bridge_states", "",
                           "plugin:fs|read", "bridge_state\u00e9"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(json{{"command", name}, {"args", json::object()}}.dump()),
              error_reply("Unknown command `" + std::string(name) + "`."));
  }
}

// Messages that are not one call are refused before any command runs; so is
// any message while the view is off the app origin.
TEST_F(HostCallsTest, MalformedMessagesAndForeignOriginsAreRefused) {
  for (const char* message : {"", "not json", "[]", "null", "\"bridge_state\"", "{}", R"({"command":1})",
                              R"({"command":"bridge_state","args":[]})", R"({"command":"bridge_state","args":"x"})",
                              R"({"command":"bridge_state","extra":1})", R"({"args":{}})",
                              R"({"command":"bridge_state"} trailing)"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(call(message), error_reply(std::string(kMalformedHostCall)));
  }
  EXPECT_EQ(call(R"({"command":"bridge_state","args":null})")["ok"]["state"], "stopped");
  EXPECT_EQ(call(R"({"command":"bridge_state","args":{}})", false), error_reply(std::string(kForeignOriginRefusal)));
}

// One message nested `depth` levels deep in all: the envelope, its "args"
// and objects inside that, each the only member of the one around it.
std::string nested_call(std::size_t depth) {
  std::string message = R"({"command":"bridge_state","args":)";
  message.reserve(message.size() + 6 * depth);
  for (std::size_t i = 2; i < depth; ++i) message += R"({"a":)";
  message += "{}";
  message.append(depth - 2, '}');
  message += '}';
  return message;
}

// A call is read by the bounded JSON reader (json_text.h): a NUL anywhere
// (the parser would stop there and take what came before for the whole
// text) or a leading byte-order mark makes a text no call, and so does
// nesting past kHostCallDepthLimit, 128 levels. 200,000 levels, which used
// to overflow the main thread's stack while the arguments were copied, is
// refused like 129; 128 is a call.
TEST_F(HostCallsTest, NulByteOrderMarkAndDeepNestingAreNoCall) {
  const std::string call_text = R"({"command":"bridge_state","args":{}})";
  struct Case {
    const char* name;
    std::string message;
    bool answered;
  };
  const Case cases[] = {
      {"NUL and junk after a call", call_text + std::string(1, '\0') + "junk", false},
      {"NUL at the end", call_text + std::string(1, '\0'), false},
      {"NUL inside", R"({"command":"bridge_state",)" + std::string(1, '\0') + R"("args":{}})", false},
      {"byte-order mark first", "\xEF\xBB\xBF" + call_text, false},
      {"NUL escaped in a string", R"({"command":"bridge_state","args":{"note":"a\u0000b"}})", true},
      {"nested 128 levels", nested_call(128), true},
      {"nested 129 levels", nested_call(129), false},
      {"nested 200,000 levels", nested_call(200000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = call(c.message);
    if (c.answered) {
      EXPECT_EQ(reply["ok"]["state"], "stopped") << reply.dump();
    } else {
      EXPECT_EQ(reply, error_reply(std::string(kMalformedHostCall)));
    }
  }
  EXPECT_EQ(parse_host_call(nested_call(128))->args.size(), 1u);
}

TEST(HostReplies, ReplyTexts) {
  EXPECT_EQ(host_reply_ok(R"({"state":"stopped"})"), R"({"ok":{"state":"stopped"}})");
  EXPECT_EQ(host_reply_error("Say \"x\"\n"), R"({"error":"Say \"x\"\n"})");
  // Text that is not UTF-8 is replaced, never thrown.
  EXPECT_EQ(host_reply_error("a\xff"), "{\"error\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace kestova
