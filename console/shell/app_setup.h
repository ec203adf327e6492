// The setup step that runs once the event loop is ready: find "route.json"
// and the engine, remove the temporary files that saves of dead processes
// left beside it, restore the saved route, create the shared Bridge, open
// the main window, start the saved route when it asks to be restored, and
// send the start-up version request, in that order.
// Everything it touches outside itself comes in as a parameter (paths, the
// window factory, the version request), so it runs in tests without a
// display. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestova {

class Bridge;

struct SetupParameters {
  std::optional<std::string> config_dir;       // the per-user configuration directory; none is an error
  std::optional<std::string> executable_path;  // the running executable; none, or no parent, is an error
  // Opens the main window on the page for `bridge`, which is already in
  // place, so the page's first command finds it. An error text on failure.
  std::function<std::optional<std::string>(const std::shared_ptr<Bridge>& bridge)> create_window;
  // Sends the start-up version request with the version text; returns at once.
  std::function<void(const char* version_text)> check_version;
};

struct SetupResult {
  std::shared_ptr<Bridge> bridge;    // present once created, also when a later step failed
  std::optional<std::string> error;  // the setup error; the application ends with it
};

SetupResult setup_app(const SetupParameters& parameters);

}  // namespace kestova
