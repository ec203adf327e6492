#include "app_setup.h"

#include "app_config.h"
#include "bridge.h"
#include "route_file.h"
#include "saved_route.h"

namespace kestova {

SetupResult setup_app(const SetupParameters& parameters) {
  SetupResult result;
  if (!parameters.config_dir) {
    result.error = "no configuration directory (neither XDG_CONFIG_HOME nor HOME is an absolute path)";
    return result;
  }
  const std::string route_path = route_file_path(*parameters.config_dir);
  if (!parameters.executable_path) {
    result.error = "the path of the running executable is unknown";
    return result;
  }
  std::optional<std::string> engine_path = engine_path_for(*parameters.executable_path);
  if (!engine_path) {
    result.error = "the path of the running executable has no parent directory";
    return result;
  }

  // Temporary files of saves that died before their rename would otherwise
  // pile up, one per killed process; none of them is ever read.
  remove_stale_temporaries(route_path);
  SavedRouteLoad saved = load_saved_route(route_path);
  result.bridge =
      std::make_shared<Bridge>(route_path, *engine_path, std::move(saved.route), std::move(saved.initial_error));
  const bool restore = result.bridge->restore_requested();

  // IMPORTANT: the window comes after the Bridge (its page's first command
  // must find it) and before the automatic start and the version request.
  if (std::optional<std::string> error = parameters.create_window(result.bridge)) {
    result.error = "the main window could not be created: " + *error;
    return result;
  }
  if (restore) {
    // A refusal or failure shows on the page's first poll; nothing to report here.
    (void)result.bridge->start();
  }
  parameters.check_version(kVersionText);
  return result;
}

}  // namespace kestova
