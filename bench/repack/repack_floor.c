/* The receive floor of the repack benchmark: what receiving the repack's
 * inputs costs with nothing else done. It binds one socket per PORT on
 * 127.0.0.1 (non-blocking, with the receive buffer the engine asks for),
 * and then, every INTERVAL_NS on an absolute clock, drains each socket with
 * one recvmmsg of up to 32 datagrams: no parsing, no output. Its clock is
 * the engine's release clock: a pass that ends after the next boundary is
 * followed at once, and a wake-up a whole interval or more late skips the
 * boundaries it missed, as a late release tick drops its slots. With
 * --stamps every datagram also carries its software receive stamp
 * (SO_TIMESTAMPING), as the engine's do, to show what the stamps cost.
 *
 * usage: repack_floor [--stamps] INTERVAL_NS PORT...
 * Writes "ready" once the sockets are bound; ends when its standard input
 * ends and then writes "received=N passes=N missed=N": datagrams taken,
 * passes, and the boundaries skipped by passes that began a whole interval
 * or more late (the slots a release clock doing only the receive work would
 * drop on this machine). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_SOCKETS 64
#define BATCH 32
#define BUFFER 1473

static atomic_int g_stop;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Like the engine, the run ends when standard input ends. */
static void* watch_stdin(void* unused) {
  (void)unused;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  atomic_store(&g_stop, 1);
  return NULL;
}

int main(int argc, char** argv) {
  const int stamps = argc > 1 && strcmp(argv[1], "--stamps") == 0;
  argv += stamps;
  argc -= stamps;
  if (argc < 3 || argc - 2 > MAX_SOCKETS) {
    fputs("usage: repack_floor [--stamps] INTERVAL_NS PORT...\n", stderr);
    return 2;
  }
  const uint64_t interval = strtoull(argv[1], NULL, 10);
  const int count = argc - 2;
  if (interval == 0) {
    fputs("repack_floor: bad interval\n", stderr);
    return 2;
  }
  int fds[MAX_SOCKETS];
  for (int i = 0; i < count; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int rcvbuf = 2 << 20;
    setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const int stamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (stamps) setsockopt(fds[i], SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(argv[2 + i]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fds[i] < 0 || bind(fds[i], (struct sockaddr*)&a, sizeof a) != 0) {
      perror("repack_floor: socket");
      return 1;
    }
  }
  /* Wake-ups of 125 us would otherwise be rounded up by the default 50 us. */
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  pthread_t watcher;
  if (pthread_create(&watcher, NULL, watch_stdin, NULL) != 0) return 1;
  pthread_detach(watcher);

  static unsigned char buffers[BATCH][BUFFER];
  /* One SCM_TIMESTAMPING message (three timespecs) fits in 64 bytes. */
  static unsigned char control[BATCH][64] __attribute__((aligned(8)));
  struct iovec parts[BATCH];
  struct mmsghdr messages[BATCH];
  for (int i = 0; i < BATCH; ++i) {
    parts[i].iov_base = buffers[i];
    parts[i].iov_len = BUFFER;
    messages[i].msg_hdr = (struct msghdr){0};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  static volatile uint64_t stamp_sink; /* stamps are read, as a user of them would */
  fputs("ready\n", stdout);
  fflush(stdout);

  unsigned long long received = 0, passes = 0, skipped = 0;
  uint64_t next = now_ns() + interval;
  while (!atomic_load_explicit(&g_stop, memory_order_relaxed)) {
    const struct timespec at = {(time_t)(next / 1000000000u), (long)(next % 1000000000u)};
    if (now_ns() < next && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR)
      continue;
    ++passes;
    const uint64_t woke = now_ns();
    const uint64_t missed = woke > next ? (woke - next) / interval : 0;
    skipped += missed;
    for (int i = 0; i < count; ++i) {
      if (stamps)
        for (int m = 0; m < BATCH; ++m) {
          messages[m].msg_hdr.msg_control = control[m];
          messages[m].msg_hdr.msg_controllen = sizeof control[m];
        }
      const int n = recvmmsg(fds[i], messages, BATCH, MSG_DONTWAIT, NULL);
      if (n > 0) received += (unsigned long long)n;
      for (int m = 0; stamps && m < n; ++m) {
        struct cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr);
        if (c != NULL && c->cmsg_type == SCM_TIMESTAMPING)
          stamp_sink = stamp_sink + (uint64_t)((struct timespec*)CMSG_DATA(c))->tv_nsec;
      }
    }
    next += interval * (missed + 1);
  }
  for (int i = 0; i < count; ++i) close(fds[i]);
  printf("received=%llu passes=%llu missed=%llu\n", received, passes, skipped);
  return 0;
}
