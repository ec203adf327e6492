// The engine makes standard output non-blocking so a slow reader can never
// stall it. The flag lives on the open file description, which a terminal
// shares with the user's shell: the engine must put it back when it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

extern char** environ;

namespace {

using quillon::test::engine_path;
using quillon::test::UdpSocket;

// Reads standard output until the ready line has come, bounded by ~5 s.
bool wait_ready(int fd) {
  std::string seen;
  for (int i = 0; i < 50 && seen.find("\"event\":\"ready\"") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen.find("\"event\":\"ready\"") != std::string::npos;
}

// One mode's command line, given a free input port and the port the test
// listens on.
struct ModeCase {
  const char* name;
  std::vector<std::string> (*args)(const std::string& rx_port, const std::string& tx_port);
};

// The bridge with --json-status and the matrix repack both make the output
// description non-blocking while they run and blocking again after an
// orderly stop, as it was before the engine started.
TEST(BridgeStdio, StdoutFlagsRestoredAfterStop) {
  const ModeCase cases[] = {
      {"bridge with --json-status",
       [](const std::string& rx, const std::string& tx) {
         return std::vector<std::string>{"l24", rx, "96", "2", "l24", tx, "97", "1,2",
                                         "--json-status"};
       }},
      {"matrix repack",
       [](const std::string& rx, const std::string& tx) {
         return std::vector<std::string>{"--repack-pcm-matrix", "l16", "48",
                                         "127.0.0.1:" + tx + ":97", "1,2",
                                         "2:127.0.0.1:" + rx + ":96"};
       }},
  };
  for (const ModeCase& mode : cases) {
    SCOPED_TRACE(mode.name);
    UdpSocket out;  // where the engine sends
    ASSERT_TRUE(out.ok());
    uint16_t free_port = 0;
    {
      UdpSocket probe;  // an unused port for the engine's input, released at once
      ASSERT_TRUE(probe.ok());
      free_port = probe.port();
    }

    int in_pipe[2];
    int out_pipe[2];
    ASSERT_EQ(0, pipe(in_pipe));
    ASSERT_EQ(0, pipe(out_pipe));
    const int shared = dup(out_pipe[1]);  // our view of the engine's stdout description
    ASSERT_GE(shared, 0);
    ASSERT_EQ(0, fcntl(shared, F_GETFL) & O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::string program = engine_path();
    std::vector<std::string> args = mode.args(std::to_string(free_port), std::to_string(out.port()));
    std::vector<char*> argv = {program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);

    const bool ready = wait_ready(out_pipe[0]);
    const bool nonblocking_while_running = (fcntl(shared, F_GETFL) & O_NONBLOCK) != 0;
    close(in_pipe[1]);  // the stop request
    int status = -1;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      usleep(50'000);
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    const bool nonblocking_after = (fcntl(shared, F_GETFL) & O_NONBLOCK) != 0;
    close(shared);
    close(out_pipe[0]);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(nonblocking_while_running);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(nonblocking_after);
  }
}

}  // namespace
