// The host shim (host_shim.js) as the program carries it: the user script the
// view injects at document start that defines window.kestovaHost.invoke.
#pragma once

namespace kestova {

// host_shim.js, NUL-terminated.
extern const char kHostShimScript[];

// The script message handler the shim posts to (window.webkit.messageHandlers.<name>).
inline constexpr char kHostMessageHandler[] = "kestovaHost";

}  // namespace kestova
