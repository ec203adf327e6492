#include "repack.h"

#include <unistd.h>

namespace quillon {

// Placeholder until the repack modes are built: refuse as a usage error.
int repack_main(int, char**) {
  static const char kMsg[] = "repack modes are not available yet\n";
  (void)!write(2, kMsg, sizeof kMsg - 1);
  return 2;
}

}  // namespace quillon
