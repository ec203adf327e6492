/*
 * Starts a private Xvfb display and GTK once per test binary through a gtest global environment,
 * then drives WebKit views by turning the default GLib main context. spin_until is the single
 * wait: load and run attach a temporary handler or async callback that sets a flag, and spin the
 * loop until the flag is set or time runs out. TestView holds its own reference to the view plus
 * its window, and logs requested URIs into its own vector.
 */
#include "webview_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace kestova::test {
namespace {

XvfbDisplay* g_display = nullptr;

class GuiEnvironment : public ::testing::Environment {
 public:
  // DISPLAY must be set before gtk_init_check so GTK opens the Xvfb display; WAYLAND_DISPLAY is
  // removed so GTK cannot pick a Wayland backend instead.
  void SetUp() override {
    g_display = new XvfbDisplay();
    ASSERT_TRUE(g_display->running());
    ::setenv("DISPLAY", g_display->display_name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in a test
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    // GTK keeps its display connection; the server goes with the binary.
    delete g_display;
    g_display = nullptr;
  }
};

}  // namespace

void start_gui_environment() { ::testing::AddGlobalTestEnvironment(new GuiEnvironment); }

// done is tested before the deadline, so a predicate already true returns true even with
// timeout_ms 0; the 1 ms sleep only when nothing is pending keeps the loop from spinning hot.
bool spin_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

void spin_for(int ms) {
  // The predicate is never true, so this always runs the full ms and the false result is dropped.
  spin_until([] { return false; }, ms);
}

TestView::TestView(AppViewOptions options) {
  view_ = create_app_view(std::move(options));
  // Sinking the floating reference keeps the view alive after the window's destroy until the unref
  // below.
  g_object_ref_sink(view_);
  window_ = create_app_window(nullptr, kMainWindow, view_, nullptr);  // no icons
  g_signal_connect(view_, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
                     static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_resource_get_uri(resource));
                   }),
                   &requested_);
}

TestView::~TestView() {
  // Disconnected first so no late resource-load signal pushes into requested_ as it dies.
  g_signal_handlers_disconnect_by_data(view_, &requested_);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(view_);
  spin_for(50);
}

bool TestView::load(const std::string& uri) {
  // The handler is disconnected before return, even on timeout, so it never writes this stack flag
  // afterwards.
  bool finished = false;
  gulong handler = g_signal_connect(view_, "load-changed",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                      if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                                    }),
                                    &finished);
  webkit_web_view_load_uri(view_, uri.c_str());
  const bool ok = spin_until([&] { return finished; }, 20000);
  g_signal_handler_disconnect(view_, handler);
  return ok;
}

std::string TestView::run(const std::string& body, int timeout_ms) {
  struct Call {
    bool done = false;
    std::string result;
  };
  // The heap holder owns a second reference, so a callback arriving after a timed-out return still
  // writes to a live Call.
  auto call = std::make_shared<Call>();
  // A throw or a non-string result leaves result empty.
  const std::string wrapped = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
  auto* holder = new std::shared_ptr<Call>(call);
  webkit_web_view_call_async_javascript_function(
      view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> call(static_cast<std::shared_ptr<Call>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            (*call)->result = text;
            g_free(text);
          }
          g_object_unref(value);
        } else if (error != nullptr) {
          g_error_free(error);
        }
        (*call)->done = true;
      },
      holder);
  spin_until([&] { return call->done; }, timeout_ms);
  return call->result;
}

}  // namespace kestova::test

// GTK and WebKit keep process-lifetime allocations that LeakSanitizer would
// report at exit; leak detection is off for this GUI test binary only.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
