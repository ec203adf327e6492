// A stand-in for the engine where a script cannot do the job.
//
// Without arguments, a probe: reports on standard output, as one JSON line,
// the descriptors it was started with and its blocked and ignored signal
// sets as the kernel shows them, then exits 0.
//
// With "--big-lines" first (the console's own arguments may follow), an
// engine whose stats lines are valid but 1,000,000 bytes long: a ready
// line, then as fast as the pipe takes them big lines, each followed by an
// ordinary small stats line, until its standard input ends; then exit 0.
// The big lines hold a long array of empty objects, which takes many times
// its text once parsed.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

int probe() {
  char fds[512] = "";
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 3;
  const int own = dirfd(dir);
  bool first = true;
  for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    if (atoi(e->d_name) == own) continue;
    if (!first) strncat(fds, ",", sizeof fds - strlen(fds) - 1);
    strncat(fds, e->d_name, sizeof fds - strlen(fds) - 1);
    first = false;
  }
  closedir(dir);

  char blocked[32] = "?", ignored[32] = "?";
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return 3;
  char line[256];
  while (fgets(line, sizeof line, status)) {
    line[strcspn(line, "\n")] = 0;
    // The masks are 16 hex digits; anything longer is cut at the buffer.
    if (strncmp(line, "SigBlk:\t", 8) == 0) snprintf(blocked, sizeof blocked, "%.31s", line + 8);
    if (strncmp(line, "SigIgn:\t", 8) == 0) snprintf(ignored, sizeof ignored, "%.31s", line + 8);
  }
  fclose(status);
  printf("{\"event\":\"probe\",\"fds\":[%s],\"blocked\":\"%s\",\"ignored\":\"%s\"}\n", fds, blocked, ignored);
  return 0;
}

bool write_all(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(1, p, left);
    if (n < 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// True once standard input has ended (or delivered anything).
bool input_ended() {
  pollfd p{0, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int big_lines() {
  signal(SIGPIPE, SIG_IGN);  // a console that stops reading is no reason to die
  std::string big = "{\"event\":\"stats\",\"received\":0,\"pad\":[";
  const std::string tail = "{}]}\n";
  while (big.size() + 3 + tail.size() <= 1'000'000) big += "{},";
  big += tail;
  if (!write_all("{\"event\":\"ready\"}\n")) return 1;
  for (unsigned n = 1; !input_ended(); ++n) {
    if (!write_all(big)) return 1;
    if (!write_all("{\"event\":\"stats\",\"received\":" + std::to_string(n) + "}\n")) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--big-lines") == 0) return big_lines();
  return probe();
}
