// QuillonMedia: picks the mode from the first argument and returns the
// process exit status (0 orderly stop or "--help", 1 setup or fatal
// failure, 2 usage error).
#include <cstring>
#include <unistd.h>

#include "bridge.h"
#include "cli.h"
#include "repack.h"

int main(int argc, char** argv) {
  using namespace quillon;

  // SIGINT and SIGTERM keep their disposition and the inherited mask until
  // the mode installs its handlers: install_stop_handlers unblocks them only
  // then, so a stop request held back by an inherited mask still ends the
  // run in order.
  //
  // The console's stop request is the end of standard input. A lone
  // argument ("--help" or a mistake) answers at once and needs no watcher.
  if (argc >= 3 && start_stdin_watcher() != 0) return 1;

  if (argc >= 2 &&
      (std::strcmp(argv[1], "--repack-pcm") == 0 || std::strcmp(argv[1], "--repack-pcm-matrix") == 0)) {
    return repack_main(argc, argv);
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    write_usage(STDOUT_FILENO);
    return 0;
  }
  if (argc < 9) {
    write_usage(STDERR_FILENO);
    return 2;
  }

  BridgeConfig config;
  const int status = parse_bridge_args(argc, argv, config);
  if (status != 0) return status;
  return bridge_run(config);
}
