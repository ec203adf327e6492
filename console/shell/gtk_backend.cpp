/*
 * Builds the GTK and WebKit side of the shell: a web view that serves the app scheme from memory
 * and passes page messages to a host callback, its window and icons, and the application loop that
 * runs the setup hook. create_app_view ties a heap-allocated ViewState to the view, and that state
 * is what the scheme handler and the message handler read. run_shell keeps a ShellState on its own
 * stack for the whole loop. The activate, window-added and Unix-signal callbacks all receive a
 * pointer to that state, and they reach the hooks through it. Navigation and new windows are
 * limited to the app origin, so the view only ever shows pages this code serves.
 */
#include "gtk_backend.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <utility>
#include <vector>

#include "host_shim.h"

namespace kestova {
namespace {

// Holds one view's options and view pointer. It is created in create_app_view and deleted by the
// view's data destructor.
struct ViewState {
  AppViewOptions options;
  WebKitWebView* view = nullptr;  // not owned; the state lives as long as the view
};

// Both the origin tests and the start-page URI use kAppOrigin followed by one slash. A URI counts
// as app origin only when that slash comes right after the origin.
std::string app_origin_prefix() { return std::string(kAppOrigin) + "/"; }

// Answers a scheme request from memory. The body is copied into the GBytes, and every answer, a
// 404 included, carries the page Content-Security-Policy header.
void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                        std::string_view content_type) {
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // An empty content type leaves WebKit's default in place.
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves the app scheme from memory; anything that is not a file of the app
// origin is 404. Nothing is read from disk.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageResource> resource;
  // The page lookup runs only when both URI and path are present and the URI starts with the app
  // origin prefix.
  if (uri != nullptr && path != nullptr && is_app_origin_uri(uri)) {
    // A lookup that throws is answered like a missing file, with 404, so no exception leaves the C
    // callback.
    try {
      resource = state->options.pages(path);
    } catch (...) {
      resource.reset();
    }
  }
  if (!resource) {
    finish_with_status(request, 404, "Not Found", {}, "text/plain; charset=utf-8");
    return;
  }
  finish_with_status(request, 200, "OK", std::move(resource->bytes), resource->content_type);
}

gboolean on_host_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* state = static_cast<ViewState*>(data);
  // A value that is not a string leaves the message empty, and it is still handed to answer.
  std::string message;
  if (jsc_value_is_string(value)) {
    // As bytes, not as a C string: a NUL in the page's text must reach the
    // reader (which refuses it) instead of cutting the text short there.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (text != nullptr) message.assign(text, size);
    g_bytes_unref(bytes);
  }
  // Whether the message came from the app origin is read from the view's current URI when the
  // message arrives, and answer receives only that flag.
  const char* uri = webkit_web_view_get_uri(state->view);
  const bool from_app_origin = uri != nullptr && is_app_origin_uri(uri);
  try {
    const std::string answer = state->options.answer(message, from_app_origin);
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } catch (...) {
    // The shim turns this into a transport error; nothing crosses as an exception.
    webkit_script_message_reply_return_error_message(reply, "The host could not answer.");
  }
  // TRUE tells WebKit that this handler has replied.
  return TRUE;
}

// Keeps the view on the app origin: other navigations and every new window
// are refused before anything is requested.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_origin_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // Any other decision type, such as a response decision, is left to WebKit by returning FALSE.
    default:
      return FALSE;
  }
}

// Returning no view from "create" refuses any request for a new web view, as a second barrier
// behind the new-window policy.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_window_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // Only the default accelerator modifiers count, so Caps Lock does not block the shortcuts. Shift
  // does count: with Ctrl+Shift+Q the modifiers are Control plus Shift, which does not equal
  // GDK_CONTROL_MASK, so the window stays open.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  // With Caps Lock on, the keyval is uppercase Q; lowering it lets Ctrl+Q still match.
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (modifiers == GDK_CONTROL_MASK && (key == GDK_KEY_q || key == GDK_KEY_w)) {
    // Closing this way emits delete-event, so the exit hook runs just as it does for the title-bar
    // close button.
    gtk_window_close(GTK_WINDOW(widget));
    return TRUE;
  }
  // F11 is compared by its raw keyval and takes no modifier. It switches on the window's current
  // fullscreen state, and a window with no GdkWindow yet is made fullscreen.
  if (modifiers == 0 && event->keyval == GDK_KEY_F11) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      gtk_window_unfullscreen(GTK_WINDOW(widget));
    } else {
      gtk_window_fullscreen(GTK_WINDOW(widget));
    }
    return TRUE;
  }
  return FALSE;
}

// Shared by every application callback through a pointer. ready marks that setup has been
// attempted once, and status is the exit code that a setup failure sets.
struct ShellState {
  ShellHooks hooks;
  GtkApplication* app = nullptr;
  bool ready = false;
  int status = 0;
};

// exit_requested is optional; when it is empty, nothing is called.
void request_exit(ShellState* shell) {
  if (shell->hooks.exit_requested) shell->hooks.exit_requested();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  request_exit(static_cast<ShellState*>(data));
  return FALSE;  // the window closes; the application ends with its last window
}

// Each window the application gains gets the delete-event handler, so closing any of them asks for
// exit first.
void on_window_added(GtkApplication*, GtkWindow* window, gpointer data) {
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), data);
}

// SIGINT, SIGTERM and SIGHUP arrive here on the main loop, not in a signal handler, so the hook
// may do ordinary work before the application quits. Returning CONTINUE keeps the source alive so
// that run_shell can remove it by its id afterwards.
gboolean on_stop_signal(gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  request_exit(shell);
  g_application_quit(G_APPLICATION(shell->app));
  return G_SOURCE_CONTINUE;
}

// Activate may come more than once. After the first time it only raises the active window. ready
// is set before setup runs, so setup is never attempted twice.
void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  if (shell->ready) {
    GtkWindow* window = gtk_application_get_active_window(shell->app);
    if (window != nullptr) gtk_window_present(window);
    return;
  }
  shell->ready = true;
  std::optional<std::string> error;
  // An exception from setup becomes the error text and ends the application with status 1, just as
  // a returned error does.
  try {
    error = shell->hooks.setup(shell->app);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unexpected failure";
  }
  if (error) {
    std::fprintf(stderr, "Bridge app setup failed: %s\n", error->c_str());
    shell->status = 1;
    g_application_quit(G_APPLICATION(shell->app));
  }
}

}  // namespace

bool is_app_origin_uri(std::string_view uri) { return uri.starts_with(app_origin_prefix()); }

WebKitWebView* create_app_view(AppViewOptions options) {
  // The view takes ownership of this state once it is attached below; until then nothing else
  // frees it.
  auto* state = new ViewState{std::move(options), nullptr};

  // Ephemeral: cookies, storage and caches live in memory and die with the view.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Requests for kAppScheme go to serve_app_scheme with the state. No destroy notify is given,
  // because the view's data destructor deletes the state.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_scheme, state, nullptr);
  // A secure scheme makes the page a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame only, at document start, so the shim is in place before any page
  // script runs, and subframes do not get it.
  WebKitUserScript* shim =
      webkit_user_script_new(kHostShimScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  // The handler name must match the detail of the signal connected next, which routes each message
  // to on_host_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHostMessageHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHostMessageHandler).c_str(),
                   G_CALLBACK(on_host_message), state);

  WebKitSettings* settings = webkit_settings_new();
  // Developer tools and script-opened windows are off; whether console messages reach stdout
  // follows the option.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, state->options.console_to_stdout);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view holds its own references to the settings, the content manager and the context, so the
  // local ones are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  state->view = view;
  // The scheme handler and the message handler use the state; it goes with the view.
  g_object_set_data_full(G_OBJECT(view), "kestova-view-state", state,
                         [](gpointer data) { delete static_cast<ViewState*>(data); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  return view;
}

void load_start_page(WebKitWebView* view, std::string_view start_page) {
  // For example, the start page "index.html" loads kAppOrigin + "/index.html".
  webkit_web_view_load_uri(view, (app_origin_prefix() + std::string(start_page)).c_str());
}

// Renders the SVG at size by size into a new RGBA pixbuf that the caller owns. It returns null
// when no SVG loader exists, when writing or closing fails, or when the result is not exactly the
// requested size.
GdkPixbuf* window_icon_from_svg(std::string_view svg, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
  if (loader == nullptr) return nullptr;
  gdk_pixbuf_loader_set_size(loader, size, size);
  GdkPixbuf* icon = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) != FALSE;
  // close runs even after a failed write, so the loader is always finished before it is released.
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader);
    if (drawn != nullptr && gdk_pixbuf_get_width(drawn) == size && gdk_pixbuf_get_height(drawn) == size) {
      // Because this is a copy, the icon outlives the loader released below.
      icon = gdk_pixbuf_add_alpha(drawn, FALSE, 0, 0, 0);  // a new RGBA copy either way
    }
  }
  g_object_unref(loader);
  return icon;
}

GList* window_icons_from_svg(std::string_view svg, int full_size) {
  GList* icons = nullptr;
  // Smallest first: on X11 GDK publishes the list up to the first icon that
  // no longer fits in one request, so the full-size one goes last.
  std::vector<int> sizes;
  // With full_size 512 the sizes are 16, 32, 48, 64, 128 and 512. With full_size 32 they are 16
  // and 32, because a fixed size equal to full_size is skipped and never doubled.
  for (int size : {16, 32, 48, 64, 128}) {
    if (size < full_size) sizes.push_back(size);
  }
  sizes.push_back(full_size);
  for (int size : sizes) {
    GdkPixbuf* icon = window_icon_from_svg(svg, size);
    // One failed size drops all icons, so the result is either every size or null.
    if (icon == nullptr) {
      g_list_free_full(icons, g_object_unref);
      return nullptr;
    }
    icons = g_list_append(icons, icon);
  }
  return icons;
}

GtkWindow* create_app_window(GtkApplication* app, const WindowDescription& description, WebKitWebView* view,
                             GList* icons) {
  // Without an application a plain toplevel window is made, and the menubar setting applies only
  // to application windows.
  GtkWidget* widget = app != nullptr ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  if (app != nullptr) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
  gtk_widget_set_name(widget, std::string(description.label).c_str());
  gtk_window_set_role(window, std::string(description.label).c_str());
  gtk_window_set_title(window, std::string(description.title).c_str());
  gtk_window_set_default_size(window, description.width, description.height);
  GdkGeometry hints{};
  hints.min_width = description.min_width;
  hints.min_height = description.min_height;
  // Only the minimum size is hinted; the default size is set separately and may be larger.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_window_key), nullptr);
  gtk_widget_show_all(widget);
  return window;
}

bool open_display() {
  // With no arguments, gtk_init_check reports failure instead of exiting when no display can be
  // opened.
  if (gtk_init_check(nullptr, nullptr)) return true;
  std::fputs("Bridge app initialization failed: no display could be opened\n", stderr);
  return false;
}

int run_shell(ShellHooks hooks) {
  if (!open_display()) return 1;
  // shell stays on this stack through g_application_run, and every callback's pointer depends on
  // that.
  ShellState shell{std::move(hooks)};
  g_set_prgname(std::string(kPackageName).c_str());
  g_set_application_name(std::string(kDisplayName).c_str());
  // Non-unique: a second start is its own application, never a hand-off.
  shell.app = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
  if (shell.app == nullptr) {
    std::fputs("Bridge app initialization failed: the application could not be created\n", stderr);
    return 1;
  }
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(shell.app, "window-added", G_CALLBACK(on_window_added), &shell);
  // The three signals are caught through GLib sources for as long as the loop runs, and their ids
  // are removed once it returns.
  const guint sources[] = {g_unix_signal_add(SIGINT, on_stop_signal, &shell),
                           g_unix_signal_add(SIGTERM, on_stop_signal, &shell),
                           g_unix_signal_add(SIGHUP, on_stop_signal, &shell)};
  const int loop_status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);
  for (guint source : sources) g_source_remove(source);
  // exit runs after the loop ends, whether it ended because the last window closed, a signal
  // arrived or setup failed.
  if (shell.hooks.exit) shell.hooks.exit();
  g_object_unref(shell.app);
  // A setup failure's status 1 takes precedence over the loop's own status.
  return shell.status != 0 ? shell.status : loop_status;
}

}  // namespace kestova
