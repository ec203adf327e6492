// The engine's command line for a route (Route::engine_args, declared in
// route.h): one separate text per argument, handed to posix_spawn as the
// argument vector and never through a shell. Three forms: the bridge form for
// conversion routes, the classic repack form and the matrix repack form.
// Not here: any check of the route. The builder is only given routes that
// passed Route::validate and relies on it; it never fails.
// Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

#include "route.h"
#include "validate.h"

namespace kestova {

// A stream as the repack forms name it:
// "ADDRESS:PORT:PT[:INTERFACE][,B_ADDRESS:B_PORT:PT[:B_INTERFACE]]".
// Path B repeats the stream's payload type; it has none of its own.
std::string format_endpoint(const Stream& stream);

// Appends one side's options of the bridge form: "--SIDE-address" and the
// address; with `path_b` also "--SIDE-port" and the port (path A ports are
// positional); "--SIDE-interface" and the text when an interface is named.
void push_endpoint_options(const EndpointView& endpoint, EngineCommandLine& args, std::string_view side,
                           bool path_b);

}  // namespace kestova
