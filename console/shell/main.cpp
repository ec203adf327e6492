// kestova-console: the operator's desktop application. Puts the application
// together on the GTK shell: builds the application context on its own
// thread, then runs the event loop with setup and exit handling.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app_config.h"
#include "app_setup.h"
#include "bridge.h"
#include "gtk_backend.h"
#include "host_calls.h"
#include "page_files.h"
#include "version_request.h"

#ifndef KESTOVA_VERSION_ENDPOINT
#define KESTOVA_VERSION_ENDPOINT ""
#endif

namespace kestova {
namespace {

// What the application is built from besides its fixed values: the default
// window icon (512 × 512 RGBA, with its smaller sizes), rendered from the
// page's mark.
struct AppContext {
  GList* icons = nullptr;  // GdkPixbuf*, the full-size icon last
  std::optional<std::string> error;
};

AppContext build_app_context() {
  AppContext context;
  std::optional<PageResource> mark = page_resource(packed_page_files(), "/kestova-mark.svg");
  if (!mark) {
    context.error = "the page's mark is missing";
    return context;
  }
  context.icons = window_icons_from_svg(mark->bytes, kWindowIconSize);
  if (context.icons == nullptr) context.error = "the window icon could not be drawn from the page's mark";
  return context;
}

void* run_context_thread(void* data) {
  pthread_setname_np(pthread_self(), "app-context");
  try {
    *static_cast<AppContext*>(data) = build_app_context();
  } catch (...) {
    static_cast<AppContext*>(data)->error = "unexpected failure";
  }
  return nullptr;
}

std::optional<std::string> executable_path() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

int app_main() {
  // Without a display nothing else is worth doing: say so and end at once.
  if (!open_display()) return 1;

  // The context is built on a thread with an 8 MiB stack, whatever the main
  // thread's limit is, and waited for.
  AppContext context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, run_context_thread, &context);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fputs("Bridge app configuration thread could not be created\n", stderr);
    return 1;
  }
  pthread_join(thread, nullptr);
  if (context.error) {
    std::fprintf(stderr, "Bridge app configuration failed during creation: %s\n", context.error->c_str());
    return 101;
  }

  std::shared_ptr<Bridge> bridge;
  VersionRequest version_request;
  const VersionRequestSettings version_settings{KESTOVA_VERSION_ENDPOINT, "", std::chrono::milliseconds(3000)};

  ShellHooks hooks;
  hooks.setup = [&](GtkApplication* app) -> std::optional<std::string> {
    SetupParameters parameters;
    parameters.config_dir = app_config_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    parameters.executable_path = executable_path();
    parameters.create_window = [&](const std::shared_ptr<Bridge>& created) -> std::optional<std::string> {
      bridge = created;
      AppViewOptions options;
      options.pages = [](std::string_view path) { return page_resource(packed_page_files(), path); };
      options.answer = [created](std::string_view message, bool from_app_origin) {
        return answer_host_call(*created, message, from_app_origin);
      };
      WebKitWebView* view = create_app_view(std::move(options));
      if (create_app_window(app, kMainWindow, view, context.icons) == nullptr) return "no window";
      load_start_page(view, kMainWindow.start_page);
      return std::nullopt;
    };
    parameters.check_version = [&](const char* version_text) { version_request.start(version_settings, version_text); };
    SetupResult result = setup_app(parameters);
    if (result.bridge) bridge = result.bridge;
    return result.error;
  };
  // Both the exit request and the exit itself stop the engine and wait for
  // it; the second call finds nothing left to do.
  // IMPORTANT: the engine first, and the version request is never waited
  // for here: ending a transfer can mean waiting on a name lookup that
  // hangs, and the engine's stop must not queue behind best-effort network
  // work. The request's thread owns what it touches and is simply let go.
  auto shut_down = [&] {
    if (bridge) bridge->shutdown();
    version_request.abandon();
  };
  hooks.exit_requested = shut_down;
  hooks.exit = shut_down;
  const int status = run_shell(std::move(hooks));
  g_list_free_full(context.icons, g_object_unref);
  // The window is gone and the engine stopped. An abandoned transfer that
  // is winding down gets a short, bounded grace before exit runs the
  // libraries' clean-up (OpenSSL's among it) under it; one held in a lookup
  // is left to end with the process.
  version_request.wait_finished(std::chrono::milliseconds(250));
  return status;
}

}  // namespace
}  // namespace kestova

int main() { return kestova::app_main(); }
