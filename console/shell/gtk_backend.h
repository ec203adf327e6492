// The one file that talks to GTK and WebKitGTK: the application object and
// its exit events, the main window, the web view that shows the packed page
// under its policy, the host-call channel and the window icon. Everything
// else in the shell is plain C++ that takes this file's pieces as parameters.
// Not here: what the host answers (host_calls.h), what setup does
// (app_setup.h). Main thread only (GTK's thread).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.h"
#include "page_files.h"

namespace kestova {

// The file served for a path of the app origin ("/index.html"), or 404.
using PageSource = std::function<std::optional<PageResource>(std::string_view path)>;
// The reply (JSON text) to one host-call message; `from_app_origin` says
// whether the view was on the app origin when the message arrived.
using HostCallAnswer = std::function<std::string(std::string_view message, bool from_app_origin)>;

struct AppViewOptions {
  PageSource pages;
  HostCallAnswer answer;
  bool console_to_stdout = false;  // page console messages on standard output (test hosts)
};

// Whether `uri` is a page of the app origin ("kestova://app/...").
bool is_app_origin_uri(std::string_view uri);

// A web view on its own ephemeral context (no website data is written):
// the app scheme serves `pages` with the page policy header, the host shim is
// injected at document start, host calls reach `answer`, and navigation is
// held to the app origin (other navigations and new windows are refused).
// The view starts empty; load_start_page loads the page.
WebKitWebView* create_app_view(AppViewOptions options);
void load_start_page(WebKitWebView* view, std::string_view start_page);

// The window icon drawn from an SVG image at size × size, 8-bit RGBA; null
// when the image does not render. The caller owns the reference.
GdkPixbuf* window_icon_from_svg(std::string_view svg, int size);

// The window icons drawn from the SVG mark, smallest first: 16 to 128 pixels
// and the full-size icon last. An X11 window manager is given the smaller
// ones: one property request cannot carry a 512 × 512 icon, so GDK leaves it
// out there.
// Empty when the mark does not render. The caller owns the list and its icons
// (g_list_free_full with g_object_unref).
GList* window_icons_from_svg(std::string_view svg, int full_size);

// The main window holding `view`: title, default size, minimum size as a
// geometry hint, no menu bar, F11 for full screen, Ctrl+Q and Ctrl+W close
// it. `app` may be null (test hosts); `icons` may be empty.
GtkWindow* create_app_window(GtkApplication* app, const WindowDescription& description, WebKitWebView* view,
                             GList* icons);

struct ShellHooks {
  // Ready: called once, at the first activation. An error text ends the
  // application with exit status 1 and that text on standard error.
  std::function<std::optional<std::string>(GtkApplication* app)> setup;
  // Exit requested (a window closed, Ctrl+Q, Ctrl+W, SIGINT, SIGTERM,
  // SIGHUP) and exit (the event loop has returned). Never prevent the exit.
  std::function<void()> exit_requested;
  std::function<void()> exit;
};

// Runs the application on the calling (main) thread and returns the exit
// status. Without a display: one line on standard error beginning "Bridge
// app initialization" and status 1, before anything else runs.
int run_shell(ShellHooks hooks);

}  // namespace kestova
