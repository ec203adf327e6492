/* Preloaded (LD_PRELOAD) into the application by the exit test: a lookup
 * of a name under ".invalid" (a name that can never resolve) hangs for 60 s
 * and then fails, without asking any resolver; a file named by
 * KESTOVA_TEST_LOOKUP_MARK is created when such a lookup begins, so the test
 * knows the version request is held in it. Every other name goes to the
 * real getaddrinfo. Built without sanitizers: it is loaded before their
 * runtime and into the web view's own processes too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

static int under_invalid(const char* node) {
  static const char suffix[] = ".invalid";
  const size_t length = node != NULL ? strlen(node) : 0;
  const size_t tail = sizeof suffix - 1;
  return length > tail && strcasecmp(node + length - tail, suffix) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  if (under_invalid(node)) {
    const char* mark = getenv("KESTOVA_TEST_LOOKUP_MARK");
    if (mark != NULL) {
      const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    struct timespec left = {60, 0};
    while (nanosleep(&left, &left) != 0) {
    }
    return EAI_NONAME;
  }
  typedef int (*lookup_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  const lookup_fn real = (lookup_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return real != NULL ? real(node, service, hints, result) : EAI_FAIL;
}
