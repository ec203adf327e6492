// Running real WebKit views inside a test process: a private Xvfb for the
// whole binary, GTK started on it, and helpers that turn the main loop until
// a page has loaded or a script has answered.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "gtk_backend.h"
#include "xvfb_display.h"

namespace kestova::test {

// Installed from main(): Xvfb up, DISPLAY set, gtk_init done.
void start_gui_environment();

// Turns the default main context until `done` or `timeout_ms` has passed.
bool spin_until(const std::function<bool()>& done, int timeout_ms);
void spin_for(int ms);

// A view in a window of its own, shown; destroyed with the object.
class TestView {
 public:
  explicit TestView(AppViewOptions options);
  ~TestView();
  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }
  const std::vector<std::string>& requested() const { return requested_; }  // every resource URI the view asked for

  // Loads the URI and waits for the load to finish (or fail); false on timeout.
  bool load(const std::string& uri);
  // Runs `body` as an async function in the page and returns its result as
  // JSON text ("" when the script threw or timed out).
  std::string run(const std::string& body, int timeout_ms = 15000);

 private:
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::string> requested_;
};

}  // namespace kestova::test
