// The real web view under Xvfb: the page policy as WebKit enforces it on the
// app scheme, the view held to the app origin, and the host shim over the
// script-message channel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "host_shim.h"
#include "page_files.h"
#include "webview_harness.h"

#ifdef KESTOVA_HAVE_BRIDGE
#include "bridge.h"
#include "host_calls.h"
#endif

namespace kestova {
std::span<const PackedPageFile> fixture_page_files();

namespace {

using nlohmann::json;
using test::TestView;

AppViewOptions fixture_options(HostCallAnswer answer) {
  AppViewOptions options;
  options.pages = [](std::string_view path) { return page_resource(fixture_page_files(), path); };
  options.answer = std::move(answer);
  return options;
}

HostCallAnswer unreachable_answer() {
  return [](std::string_view, bool) -> std::string {
    ADD_FAILURE() << "no host call expected";
    return "{\"error\":\"unexpected\"}";
  };
}

json run_json(TestView& view, const std::string& body) {
  const std::string text = view.run(body);
  EXPECT_FALSE(text.empty()) << body;
  return text.empty() ? json() : json::parse(text);
}

// The header policy holds on the app scheme: the page's own script and style
// run, an inline script does not, a data: image loads, and a fetch to the
// page's own origin is refused by connect-src.
TEST(WebView, PolicyIsEnforcedOnTheAppScheme) {
  TestView view(fixture_options(unreachable_answer()));
  ASSERT_TRUE(view.load("kestova://app/policy.html"));
  json state = run_json(view, R"(
    const image = document.getElementById("data-image");
    if (!image.complete) await new Promise(r => image.addEventListener("load", r, {once: true}));
    let fetched;
    try { await fetch("/policy.html"); fetched = "fetched"; } catch (e) { fetched = "refused"; }
    // Violation events arrive on their own; wait for both kinds, within a bound.
    const seen = kind => window.violations.some(v => v.startsWith(kind));
    for (let i = 0; i < 100 && !(seen("connect-src") && seen("script-src")); ++i) {
      await new Promise(r => setTimeout(r, 100));
    }
    return {
      origin: location.origin,
      external: window.externalRan === true,
      inline: window.inlineRan === true,
      dataImage: image.naturalWidth,
      styled: getComputedStyle(document.getElementById("styled")).color,
      fetched,
      violations: window.violations,
    };)");
  EXPECT_EQ(state["origin"], "kestova://app");
  EXPECT_EQ(state["external"], true);
  EXPECT_EQ(state["inline"], false);
  EXPECT_EQ(state["dataImage"], 1);
  EXPECT_EQ(state["styled"], "rgb(1, 2, 3)");
  EXPECT_EQ(state["fetched"], "refused");
  std::vector<std::string> violations = state["violations"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::any_of(violations.begin(), violations.end(),
                          [](const std::string& v) { return v.starts_with("connect-src kestova://app/policy.html"); }))
      << state["violations"].dump();
  EXPECT_TRUE(std::any_of(violations.begin(), violations.end(),
                          [](const std::string& v) { return v.starts_with("script-src"); }))
      << state["violations"].dump();
}

// Every resource the page asked for came from the app scheme (or is inline
// data), and the document arrived as HTML.
TEST(WebView, EveryResourceComesFromTheScheme) {
  TestView view(fixture_options(unreachable_answer()));
  ASSERT_TRUE(view.load("kestova://app/policy.html"));
  test::spin_for(200);
  std::vector<std::string> requested = view.requested();
  ASSERT_FALSE(requested.empty());
  for (const std::string& uri : requested) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(uri.starts_with("kestova://app/") || uri.starts_with("data:"));
  }
  for (const char* expected : {"kestova://app/policy.html", "kestova://app/policy.js", "kestova://app/policy.css",
                               "kestova://app/mark.svg"}) {
    SCOPED_TRACE(expected);
    EXPECT_NE(std::find(requested.begin(), requested.end(), expected), requested.end());
  }
  WebKitWebResource* main = webkit_web_view_get_main_resource(view.view());
  ASSERT_NE(main, nullptr);
  WebKitURIResponse* response = webkit_web_resource_get_response(main);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
  EXPECT_EQ(std::string(webkit_uri_response_get_mime_type(response)), "text/html");
}

// A path the table does not hold is a 404 on the app scheme.
TEST(WebView, UnknownPathIsNotFound) {
  TestView view(fixture_options(unreachable_answer()));
  ASSERT_TRUE(view.load("kestova://app/plain.html"));
  json state = run_json(view, R"(
    const image = new Image();
    const outcome = await new Promise(r => { image.onload = () => r("loaded"); image.onerror = () => r("error");
                                             image.src = "/missing.svg"; });
    return outcome;)");
  EXPECT_EQ(state, "error");
  ASSERT_TRUE(view.load("kestova://app/missing.html"));
  WebKitURIResponse* response = webkit_web_resource_get_response(webkit_web_view_get_main_resource(view.view()));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(webkit_uri_response_get_status_code(response), 404u);
}

// The view stays on the app origin: a navigation elsewhere and window.open
// are refused, and nothing is requested from the other address.
TEST(WebView, NavigationAwayAndNewWindowsAreRefused) {
  TestView view(fixture_options(unreachable_answer()));
  ASSERT_TRUE(view.load("kestova://app/plain.html"));
  json opened = run_json(view, R"(
    const other = window.open("kestova://app/policy.html");
    location.href = "https://127.0.0.1:9/elsewhere.html";
    await new Promise(r => setTimeout(r, 300));
    return {opened: other === null, still: location.href};)");
  test::spin_for(300);
  EXPECT_EQ(opened["opened"], true);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view.view())), "kestova://app/plain.html");
  EXPECT_EQ(run_json(view, "return location.href;"), "kestova://app/plain.html");
  for (const std::string& uri : view.requested()) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(uri.starts_with("kestova://app/"));
  }
  // A navigation inside the origin is allowed.
  ASSERT_TRUE(view.load("kestova://app/policy.html"));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view.view())), "kestova://app/policy.html");
}

// Host replies that are not answers reject with a transport error, never a
// plain one, and a well-formed error rejects with its sentence verbatim.
TEST(WebView, ShimTurnsRepliesIntoPromises) {
  struct Case {
    const char* name;
    std::string reply;  // "" = the host fails to answer (an exception in the answer)
    const char* outcome;
  };
  const Case cases[] = {
      {"ok", R"({"ok":{"state":"stopped"}})", R"({"resolved":{"state":"stopped"}})"},
      {"error sentence", R"({"error":"Save a route before starting."})",
       R"({"rejected":"Error","message":"Save a route before starting."})"},
      {"not JSON", "not json", R"({"rejected":"HostTransportError"})"},
      {"both keys", R"({"ok":1,"error":"x"})", R"({"rejected":"HostTransportError"})"},
      {"error not text", R"({"error":42})", R"({"rejected":"HostTransportError"})"},
      {"array", R"([1])", R"({"rejected":"HostTransportError"})"},
      {"host failure", "", R"({"rejected":"HostTransportError"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    TestView view(fixture_options([&](std::string_view message, bool from_app_origin) -> std::string {
      EXPECT_TRUE(from_app_origin);
      messages.emplace_back(message);
      if (c.reply.empty()) throw std::runtime_error("host failure");
      return c.reply;
    }));
    ASSERT_TRUE(view.load("kestova://app/plain.html"));
    json outcome = run_json(view, R"(
      try { return {resolved: await window.kestovaHost.invoke("bridge_state", {})}; }
      catch (e) { return e.name === "HostTransportError" ? {rejected: e.name} : {rejected: e.name, message: e.message}; })");
    EXPECT_EQ(outcome, json::parse(c.outcome));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::parse(messages[0]), json::parse(R"({"command":"bridge_state","args":{}})"));
  }
}

// A host that does not answer within 10 s: the call rejects with a
// transport error at 10 s, and the late reply changes nothing.
TEST(WebView, ShimGivesUpAfterTenSeconds) {
  TestView view(fixture_options([](std::string_view, bool) {
    g_usleep(10500 * 1000);  // the page's timer runs in the web process meanwhile
    return std::string(R"({"ok":"late"})");
  }));
  ASSERT_TRUE(view.load("kestova://app/plain.html"));
  // The script's own clock judges the 10 s; the harness bound only ends a
  // script that never answers (a busy machine may take well past 10.5 s).
  const std::string text = view.run(R"(
    const begin = performance.now();
    const outcome = await window.kestovaHost.invoke("bridge_state", {}).then(
      value => ({resolved: value}), e => ({rejected: e.name, message: e.message}));
    outcome.waited = performance.now() - begin >= 9900;
    return outcome;)", 60000);
  ASSERT_FALSE(text.empty());
  json outcome = json::parse(text);
  EXPECT_EQ(outcome, json::parse(R"({"rejected":"HostTransportError","message":"The host did not answer within 10 s.",
                                     "waited":true})"));
}

// The shim is in place before page script and cannot be replaced by it.
TEST(WebView, ShimIsFixedBeforePageScript) {
  TestView view(fixture_options([](std::string_view, bool) { return std::string(R"({"ok":null})"); }));
  ASSERT_TRUE(view.load("kestova://app/plain.html"));
  json state = run_json(view, R"(
    const before = window.kestovaHost;
    try { window.kestovaHost = {invoke: () => "swapped"}; } catch (e) {}
    try { window.kestovaHost.invoke = () => "swapped"; } catch (e) {}
    return {same: window.kestovaHost === before, frozen: Object.isFrozen(before),
            answer: await window.kestovaHost.invoke("bridge_state")};)");
  EXPECT_EQ(state["same"], true);
  EXPECT_EQ(state["frozen"], true);
  EXPECT_EQ(state["answer"], nullptr);
}

// Ctrl+Q and Ctrl+W ask the window to close (the application's exit
// request); other keys, Ctrl+Shift+Q among them, do not.
TEST(WebView, CtrlQAndCtrlWCloseTheWindow) {
  struct Case {
    const char* name;
    guint key;
    GdkModifierType modifiers;
    bool closes;
  };
  const Case cases[] = {
      {"Ctrl+Q", GDK_KEY_q, GDK_CONTROL_MASK, true},
      {"Ctrl+W", GDK_KEY_w, GDK_CONTROL_MASK, true},
      {"Ctrl+Shift+Q", GDK_KEY_Q, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false},
      {"Q", GDK_KEY_q, static_cast<GdkModifierType>(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestView view(fixture_options(unreachable_answer()));
    ASSERT_TRUE(view.load("kestova://app/plain.html"));
    int close_requests = 0;
    g_signal_connect(view.window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       ++*static_cast<int*>(data);
                       return TRUE;  // the test keeps its window
                     }),
                     &close_requests);
    // Delivered through GTK's own event dispatch, as the X server's key would be.
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view.window()))));
    event->key.keyval = c.key;
    event->key.state = c.modifiers;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
    // A bound for the close that comes; the ones that must not come get a second.
    test::spin_until([&] { return close_requests > 0; }, c.closes ? 20000 : 1000);
    EXPECT_EQ(close_requests > 0, c.closes);
    g_signal_handlers_disconnect_by_data(view.window(), &close_requests);
  }
}

// The window icons from the application's own mark: smallest first, the
// last one 512 x 512 with 8-bit RGBA pixels.
TEST(WindowIcons, DrawnFromTheMarkUpToFullSize) {
  std::optional<PageResource> mark = page_resource(packed_page_files(), "/kestova-mark.svg");
  ASSERT_TRUE(mark.has_value());
  GList* icons = window_icons_from_svg(mark->bytes, kWindowIconSize);
  ASSERT_NE(icons, nullptr);
  std::vector<int> sizes;
  for (GList* l = icons; l != nullptr; l = l->next) {
    GdkPixbuf* icon = GDK_PIXBUF(l->data);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
    sizes.push_back(gdk_pixbuf_get_width(icon));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 512}));
  GdkPixbuf* full = GDK_PIXBUF(g_list_last(icons)->data);
  EXPECT_EQ(static_cast<std::size_t>(gdk_pixbuf_get_rowstride(full)) * 512, 1048576u);
  g_list_free_full(icons, g_object_unref);
  EXPECT_EQ(window_icons_from_svg("<not an image", 512), nullptr);
}

#ifdef KESTOVA_HAVE_BRIDGE
// The shim over the real bridge: the snapshot resolves, a refusal rejects
// with the bridge's sentence, an unknown name with a sentence naming it.
TEST(WebView, ShimReachesTheRealBridge) {
  char pattern[] = "/tmp/kestova-webview-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto bridge = std::make_shared<Bridge>(dir + "/route.json", dir + "/no-engine", std::nullopt, std::nullopt);
  TestView view(fixture_options([bridge](std::string_view message, bool from_app_origin) {
    return answer_host_call(*bridge, message, from_app_origin);
  }));
  ASSERT_TRUE(view.load("kestova://app/plain.html"));
  json state = run_json(view, R"(
    const snapshot = await window.kestovaHost.invoke("bridge_state", {});
    const refusal = await window.kestovaHost.invoke("bridge_start", {}).then(() => null, e => [e.name, e.message]);
    const unknown = await window.kestovaHost.invoke("Bridge_State", {}).then(() => null, e => [e.name, e.message]);
    return {state: snapshot.state, route: snapshot.route, refusal, unknown};)");
  EXPECT_EQ(state["state"], "stopped");
  EXPECT_EQ(state["route"], nullptr);
  EXPECT_EQ(state["refusal"], json::parse(R"(["Error","Save a route before starting."])"));
  EXPECT_EQ(state["unknown"], json::parse(R"(["Error","Unknown command `Bridge_State`."])"));
  bridge->shutdown();
  std::filesystem::remove_all(dir);
}

// A text posted past the shim reaches the host whole, NUL included: a call
// followed by a NUL and junk is refused, not cut at the NUL and answered.
TEST(WebView, PostedTextReachesTheHostWhole) {
  char pattern[] = "/tmp/kestova-webview-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto bridge = std::make_shared<Bridge>(dir + "/route.json", dir + "/no-engine", std::nullopt, std::nullopt);
  std::vector<std::string> messages;
  TestView view(fixture_options([&](std::string_view message, bool from_app_origin) {
    messages.emplace_back(message);
    return answer_host_call(*bridge, message, from_app_origin);
  }));
  ASSERT_TRUE(view.load("kestova://app/plain.html"));
  json replies = run_json(view, R"(
    const channel = window.webkit.messageHandlers.kestovaHost;
    return [JSON.parse(await channel.postMessage('{"command":"bridge_state"}\u0000junk')),
            JSON.parse(await channel.postMessage('{"command":"bridge_state"}')).ok.state];)");
  EXPECT_EQ(replies, json::parse(R"([{"error":"The host call is malformed."},"stopped"])"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], std::string("{\"command\":\"bridge_state\"}\0junk", 31));
  bridge->shutdown();
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kestova

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kestova::test::start_gui_environment();
  return RUN_ALL_TESTS();
}
