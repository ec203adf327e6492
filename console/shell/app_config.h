// The application's fixed configuration: identity, the one window it opens,
// and where it finds its configuration directory and its engine. Pure values
// and text functions, so they are tested without a display.
// Not here: the page files and their policy (page_files.h), the window itself
// (gtk_backend.cpp). No state: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestova {

inline constexpr std::string_view kDisplayName = "Kestova Quillon";
inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kPackageName = "kestova-console";
// Reverse-domain identifier; it names the per-user configuration directory
// that holds "route.json".
inline constexpr std::string_view kAppIdentifier = "net.kestova.quillon";
// Handed to the start-up version request: the version with this build's suffix.
inline constexpr char kVersionText[] = "0.1.0~quillon.qa5";

struct WindowDescription {
  std::string_view label;       // "main"
  std::string_view start_page;  // "index.html", resolved against the app origin
  std::string_view title;
  int width;                    // logical pixels
  int height;
  int min_width;
  int min_height;
};

inline constexpr WindowDescription kMainWindow{"main", "index.html", kDisplayName, 1240, 940, 840, 640};

// Side of the window icon, square, 8-bit RGBA, drawn from the page's mark.
inline constexpr int kWindowIconSize = 512;

// The per-user configuration directory: `xdg_config_home`/<identifier> when
// that is set to an absolute path (a relative value is ignored, as the XDG
// rules say), else `home`/.config/<identifier>; nothing when neither gives an
// absolute base.
std::optional<std::string> app_config_dir(const char* xdg_config_home, const char* home);

// "route.json" in the configuration directory.
std::string route_file_path(std::string_view config_dir);

// The engine beside the executable in the bundle: the executable's directory
// joined as text with "../Helpers/QuillonMedia" (neither resolved nor tested
// for existence). Nothing when the path has no parent directory.
std::optional<std::string> engine_path_for(std::string_view executable_path);

}  // namespace kestova
