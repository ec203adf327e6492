/* Starts a program in a prepared process state that a test cannot give a
 * child through posix_spawn alone, then replaces itself with it:
 *
 *   exec_with [--pending SIGNAL]... [--no-realtime] -- PROGRAM [ARG]...
 *
 * --pending SIGNAL  sends itself the signal (a number) before the exec. The
 *                   caller has started this helper with the signal blocked,
 *                   so it stays pending and the program inherits it pending.
 * --no-realtime     takes real-time scheduling out of reach, as on a system
 *                   that grants it to no one: CAP_SYS_NICE leaves the
 *                   bounding set (so an exec as root no longer gets it) and
 *                   the ambient set, and RLIMIT_RTPRIO becomes 0.
 *
 * Anything it cannot arrange is an error: one line on standard error, exit
 * status 125, and the program is not started. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef CAP_SYS_NICE
#define CAP_SYS_NICE 23 /* linux/capability.h */
#endif

static int fail(const char* what) {
  fprintf(stderr, "exec_with: %s\n", what);
  return 125;
}

static int keep_realtime_out_of_reach(void) {
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return -1;
  const int in_bounding = prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0);
  if (in_bounding < 0) return -1;
  if (in_bounding == 1 && prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0) return -1;
  const struct rlimit none = {0, 0};
  return setrlimit(RLIMIT_RTPRIO, &none);
}

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--pending") == 0 && i + 1 < argc) {
      const int sig = atoi(argv[++i]);
      sigset_t blocked;
      if (sig <= 0 || sigprocmask(SIG_BLOCK, NULL, &blocked) != 0 ||
          sigismember(&blocked, sig) != 1) {
        return fail("--pending needs a signal that this process starts with blocked");
      }
      sigset_t pending;
      if (kill(getpid(), sig) != 0 || sigpending(&pending) != 0 || sigismember(&pending, sig) != 1) {
        return fail("the signal did not stay pending");
      }
    } else if (strcmp(argv[i], "--no-realtime") == 0) {
      if (keep_realtime_out_of_reach() != 0) return fail("cannot take real-time scheduling away");
    } else {
      return fail("usage: exec_with [--pending SIGNAL]... [--no-realtime] -- PROGRAM [ARG]...");
    }
  }
  if (i + 1 >= argc) return fail("no program after --");
  execv(argv[i + 1], argv + i + 1);
  return fail("exec failed");
}
