// TEMPORARY bridge run: opens the configured sockets, reports "ready" and
// waits for the stop flag, draining whatever arrives. It converts nothing;
// the real media loop replaces this file.
#include "bridge.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "cli.h"
#include "net.h"

namespace quillon {

namespace {

struct PlaceholderSockets {
  int fds[4] = {-1, -1, -1, -1};  // input A, input B, output A, output B
  ~PlaceholderSockets() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

}  // namespace

int bridge_run(const BridgeConfig& config) {
  PlaceholderSockets sockets;
  int* fds = sockets.fds;

  fds[0] = open_rx_socket(config.input_a, config.input_port);
  if (fds[0] < 0) {
    perror("Bridge input A setup");
    return 1;
  }
  if (config.input_b_port != 0) {
    fds[1] = open_rx_socket(config.input_b, config.input_b_port);
    if (fds[1] < 0) {
      perror("Bridge input B setup");
      return 1;
    }
  }
  fds[2] = open_tx_socket(config.output_a);
  if (fds[2] < 0) {
    perror("Bridge output A setup");
    return 1;
  }
  if (config.output_b_port != 0) {
    fds[3] = open_tx_socket(config.output_b);
    if (fds[3] < 0) {
      perror("Bridge output B setup");
      return 1;
    }
  }

  if (install_stop_handlers() != 0) {
    perror("Bridge signals");
    return 1;
  }
  if (config.json_status && signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    perror("Bridge status setup");
    return 1;
  }
  static const char kReady[] = "ready\n";
  (void)!write(STDERR_FILENO, kReady, sizeof kReady - 1);

  uint8_t buf[kRxBufferBytes];
  pollfd entries[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  while (stop_flag == 0) {
    const int ready = wait_for_input(entries, 2, 100'000'000);
    if (ready <= 0) continue;  // time-out, or EINTR from a stop signal
    const NetEndpoint* legs[2] = {&config.input_a, &config.input_b};
    for (int leg = 0; leg < 2; ++leg) {
      if (entries[leg].fd < 0 || (entries[leg].revents & POLLIN) == 0) continue;
      int on_interface = 0;
      // Bounded, so a flood cannot keep the loop from seeing the stop flag.
      for (int n = 0; n < 64; ++n) {
        if (receive_datagram(entries[leg].fd, *legs[leg], buf, on_interface) < 0) break;
      }
    }
  }
  return 0;
}

}  // namespace quillon
