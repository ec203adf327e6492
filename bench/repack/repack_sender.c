/* Paced RTP sender for the repack benchmark: one L16 packet per input and
 * leg every interval, on an absolute clock (slot k is due at START + k x
 * INTERVAL on CLOCK_MONOTONIC), sent with sendmmsg. A thread that wakes late
 * sends every slot that is due at once, so the offered rate never drifts
 * below the nominal one; lateness is counted, not absorbed.
 *
 * usage: repack_sender START_NS INTERVAL_NS SLOTS THREADS INPUTS CHANNELS
 *                      FRAMES TS0 PORT...
 * PORT i < INPUTS is input i's A leg; PORT INPUTS + i its B leg (the same
 * datagrams again). Everything goes to 127.0.0.1. The sending threads ask
 * for a real-time priority (granted where the bench may have it), so that
 * work beside the bench delays the engine rather than the input it is
 * measured against. On exit one line on
 * standard output: "offered=N send_errors=N late_slots=N max_late_us=N".
 * Payload bytes are (input + 1, channel + 1) per sample, never zero, so the
 * receiver can tell a complete slot from one with an absent input. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_DESTS 64
#define MAX_THREADS 16
#define MAX_PACKET 1472

struct job {
  int dests[MAX_DESTS]; /* destination indexes this thread sends to */
  int count;
  unsigned long long offered, send_errors, late_slots, max_late_ns;
};

static uint64_t g_start, g_interval, g_slots;
static int g_inputs, g_channels, g_frames, g_dest_count;
static uint32_t g_ts0;
static uint16_t g_ports[MAX_DESTS];

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static void* run(void* arg) {
  struct job* j = arg;
  /* Wake-ups of 125 us would otherwise be rounded up by the default 50 us. */
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  const struct sched_param rt = {.sched_priority = 30};
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt); /* best effort */
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const size_t payload = (size_t)g_channels * (size_t)g_frames * 2;
  static __thread uint8_t packets[MAX_DESTS][MAX_PACKET];
  struct sockaddr_in to[MAX_DESTS];
  struct iovec iov[MAX_DESTS];
  struct mmsghdr msgs[MAX_DESTS];
  memset(msgs, 0, sizeof msgs);
  for (int n = 0; n < j->count; ++n) {
    const int m = j->dests[n];
    const int input = m % g_inputs;
    uint8_t* d = packets[n];
    memset(d, 0, 12);
    d[0] = 0x80;
    d[1] = 96;
    put32(d + 8, 0x5000u + (uint32_t)input);
    for (int f = 0; f < g_frames; ++f)
      for (int c = 0; c < g_channels; ++c) {
        d[12 + (f * g_channels + c) * 2] = (uint8_t)(input + 1);
        d[12 + (f * g_channels + c) * 2 + 1] = (uint8_t)(c + 1);
      }
    memset(&to[n], 0, sizeof to[n]);
    to[n].sin_family = AF_INET;
    to[n].sin_port = htons(g_ports[m]);
    to[n].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iov[n].iov_base = d;
    iov[n].iov_len = 12 + payload;
    msgs[n].msg_hdr.msg_name = &to[n];
    msgs[n].msg_hdr.msg_namelen = sizeof to[n];
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
  }
  for (uint64_t k = 0; k < g_slots; ++k) {
    const uint64_t due = g_start + k * g_interval;
    const uint64_t now = now_ns();
    if (now < due) {
      struct timespec t = {(time_t)(due / 1000000000u), (long)(due % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
      }
    } else if (now - due > g_interval) {
      j->late_slots += 1;
      if (now - due > j->max_late_ns) j->max_late_ns = now - due;
    }
    const uint16_t seq = (uint16_t)k;
    const uint32_t ts = g_ts0 + (uint32_t)(k * (uint64_t)g_frames);
    for (int n = 0; n < j->count; ++n) {
      packets[n][2] = (uint8_t)(seq >> 8);
      packets[n][3] = (uint8_t)seq;
      put32(packets[n] + 4, ts);
    }
    for (int done = 0; done < j->count;) {
      const int sent = sendmmsg(fd, msgs + done, (unsigned)(j->count - done), 0);
      if (sent <= 0) {
        j->send_errors += (unsigned long long)(j->count - done);
        break;
      }
      j->offered += (unsigned long long)sent;
      done += sent;
    }
  }
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 10) {
    fputs("usage: repack_sender START_NS INTERVAL_NS SLOTS THREADS INPUTS CHANNELS FRAMES TS0 PORT...\n",
          stderr);
    return 2;
  }
  g_start = strtoull(argv[1], NULL, 10);
  g_interval = strtoull(argv[2], NULL, 10);
  g_slots = strtoull(argv[3], NULL, 10);
  int threads = atoi(argv[4]);
  g_inputs = atoi(argv[5]);
  g_channels = atoi(argv[6]);
  g_frames = atoi(argv[7]);
  g_ts0 = (uint32_t)strtoul(argv[8], NULL, 10);
  g_dest_count = argc - 9;
  if (g_dest_count > MAX_DESTS || g_inputs < 1 || g_interval == 0 || threads < 1 ||
      g_channels * g_frames * 2 + 12 > MAX_PACKET) {
    fputs("repack_sender: bad arguments\n", stderr);
    return 2;
  }
  if (threads > MAX_THREADS) threads = MAX_THREADS;
  if (threads > g_dest_count) threads = g_dest_count;
  for (int m = 0; m < g_dest_count; ++m) g_ports[m] = (uint16_t)atoi(argv[9 + m]);

  static struct job jobs[MAX_THREADS];
  for (int m = 0; m < g_dest_count; ++m) {
    struct job* j = &jobs[m % threads];
    j->dests[j->count++] = m;
  }
  pthread_t ids[MAX_THREADS];
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, run, &jobs[t]);
  unsigned long long offered = 0, errors = 0, late = 0, max_late = 0;
  for (int t = 0; t < threads; ++t) {
    pthread_join(ids[t], NULL);
    offered += jobs[t].offered;
    errors += jobs[t].send_errors;
    late += jobs[t].late_slots;
    if (jobs[t].max_late_ns > max_late) max_late = jobs[t].max_late_ns;
  }
  printf("offered=%llu send_errors=%llu late_slots=%llu max_late_us=%llu\n", offered, errors, late,
         max_late / 1000);
  return 0;
}
