// A stand-in for the engine where a script cannot observe itself: reports
// on standard output, as one JSON line, the descriptors it was started with
// and its blocked and ignored signal sets as the kernel shows them, then
// exits 0.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main() {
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
