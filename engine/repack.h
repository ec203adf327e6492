// Repack modes: the classic four-input repack and the matrix repack.
#pragma once

namespace quillon {

// Entry for "--repack-pcm" and "--repack-pcm-matrix": `argc`/`argv` are the
// program's own (argv[1] is the mode). Returns the process exit status.
int repack_main(int argc, char** argv);

}  // namespace quillon
