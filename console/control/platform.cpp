#include "platform.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstring>
#include <type_traits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sys/syscall.h>
#endif

extern char** environ;

namespace kestova::platform {

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns its text (maybe a static one); the XSI form
  // fills the buffer. Both are handled by looking at the result's type.
  auto result = strerror_r(error, buffer, sizeof buffer);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return result;
  } else {
    if (result != 0) return "Unknown error " + std::to_string(error);
    return buffer;
  }
}

int full_sync(int fd) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Network and some external file systems refuse F_FULLFSYNC; fsync is the
  // best they offer.
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return errno;
#endif
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_directory(const std::string& path) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int error = full_sync(fd);
  close(fd);
  if (error == EINVAL || error == ENOTSUP) error = 0;
  return error;
}

int make_directories(const std::string& path, unsigned mode, std::vector<std::string>& created) {
  if (path.empty()) return 0;
  // Walk the prefixes from the root down: each prefix that ends before a
  // '/' (and the whole path) is one directory to make.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
      created.push_back(prefix);
    } else if (errno != EEXIST) {
      return errno;
    }
    // An existing entry that is not a directory is left for the next step
    // to meet, which answers the system's own text for it.
  }
  return 0;
}

int create_exclusive(const std::string& path, unsigned mode, int& error) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  error = fd < 0 ? errno : 0;
  return fd;
}

int write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

int rename_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int remove_file(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

int process_id() { return static_cast<int>(getpid()); }


namespace {

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

#ifdef __APPLE__
// Between pipe() and the FD_CLOEXEC flag a concurrent spawn of this process
// would hand the new descriptors to its child; every pipe and spawn here
// happens under this lock. (The child itself keeps only 0 to 2 anyway,
// through POSIX_SPAWN_CLOEXEC_DEFAULT.)
std::mutex spawn_lock;
#endif

// A close-on-exec pipe whose ends are both above descriptor 2: a console
// started with a standard stream closed would otherwise get 0, 1 or 2 back,
// and the dup2 onto that number in the child would undo itself.
int make_pipe(int fds[2]) {
#ifdef __APPLE__
  if (pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      close_pair(fds);
      return error;
    }
  }
#else
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
#endif
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int error = errno;
      close_pair(fds);
      return error;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return 0;
}

#ifndef __APPLE__
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
#endif

// Asks (or, with `block`, waits) whether the child has exited. With `reap`
// an exited child is reaped; without it, it stays a zombie (WNOWAIT) so its
// pid and group id stay reserved. 0 running, 1 exited, -errno.
int wait_for(ChildProcess& child, ExitStatus& status, bool block, bool reap) {
  const int options = WEXITED | (block ? 0 : WNOHANG) | (reap ? 0 : WNOWAIT);
  siginfo_t info{};
  int r = 0;
  do {
#ifdef __APPLE__
    r = waitid(P_PID, static_cast<id_t>(child.pid), &info, options);
#else
    if (child.handle) {
      r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.handle.get()), &info, options);
    } else {
      r = waitid(P_PID, static_cast<id_t>(child.pid), &info, options);
    }
#endif
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int error = errno;
    // No such child: it was reaped by someone else (SIGCHLD ignored) or
    // never ours. Its pid may already name another process.
    if (error == ECHILD) child.reaped = true;
    return -error;
  }
  if (info.si_pid == 0) return 0;
  child.exited = true;
  if (reap) child.reaped = true;
  status = ExitStatus{};
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return 1;
}

}  // namespace

int spawn_child(const std::string& program, const std::vector<std::string>& args, ChildProcess& child) {
  child = ChildProcess{};
#ifdef __APPLE__
  std::lock_guard guard(spawn_lock);
#endif
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int error = make_pipe(in);
  if (!error) error = make_pipe(out);
  if (!error) error = make_pipe(err);
  if (error) {
    close_pair(in);
    close_pair(out);
    close_pair(err);
    return error;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 onto 0..2 clears close-on-exec on the copies; everything else the
  // console holds stays out of the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#ifndef __APPLE__
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // An inherited mask or ignored signal would follow the engine across
  // exec: a blocked SIGTERM or SIGPIPE would change how it stops.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own (group 0: the child's pid): whatever the engine
  // starts, a wrapper script's engine or a child it forks, can be killed
  // with it, and nothing it leaves behind can hold the pipes open for ever.
  // The terminal's Ctrl-C no longer reaches it directly; the console stops
  // it on its way out.
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (error) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return error;
  }
  child.pid = pid;
#ifndef __APPLE__
  // Until it is reaped the pid stays ours (this runner is its only
  // reaper), so the pidfd opened now names this child and no other.
  child.handle.reset(open_pidfd(pid));
#endif
  child.stdin_fd.reset(in[1]);
  child.stdout_fd.reset(out[0]);
  child.stderr_fd.reset(err[0]);
  return 0;
}

int poll_child(ChildProcess& child, ExitStatus& status) {
  if (child.reaped) return -ECHILD;
  return wait_for(child, status, false, false);
}

void await_child(const ChildProcess& child, int timeout_ms) {
#ifndef __APPLE__
  // A pidfd reads as readable once the process has exited.
  if (child.handle && !child.reaped) {
    pollfd p{child.handle.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) >= 0 || errno == EINTR) return;
  }
#else
  (void)child;
#endif
  usleep(static_cast<useconds_t>(timeout_ms) * 1000);
}

void wait_child(ChildProcess& child) {
  if (child.reaped) return;
  ExitStatus ignored;
  wait_for(child, ignored, true, true);
}

void kill_child(ChildProcess& child) {
  if (child.reaped || child.pid <= 0) return;
  // The unreaped child holds its pid, and so its group's id: the group
  // signal cannot reach another group that reused the number.
  kill(-child.pid, SIGKILL);
#ifdef __APPLE__
  kill(child.pid, SIGKILL);
#else
  // The child itself even if it left its group.
  if (child.handle) {
    send_pidfd_signal(child.handle.get(), SIGKILL);
  } else {
    kill(child.pid, SIGKILL);
  }
#endif
}

long read_some(int fd, char* buffer, std::size_t size, int cancel_fd) {
  if (cancel_fd >= 0) {
    for (;;) {
      pollfd p[2] = {{cancel_fd, POLLIN, 0}, {fd, POLLIN, 0}};
      const int r = poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      // Called off: whatever else is there is not read.
      if (p[0].revents != 0) return 0;
      // Data, the end (POLLHUP) or an error: the read below says which.
      if (p[1].revents != 0) break;
    }
  }
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

int open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
#ifdef __APPLE__
  std::lock_guard guard(spawn_lock);
#endif
  int fds[2] = {-1, -1};
  if (const int error = make_pipe(fds)) return error;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

void set_current_thread_name(const char* name) {
#ifdef __APPLE__
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// --- start-up: the saved route and leftover temporary files ---

RegularFileOpen open_regular_file(const std::string& path) {
  RegularFileOpen result;
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = errno;
    // A socket cannot be opened at all (ENXIO); say what it is rather than
    // why the open failed. A regular file keeps its own error (EACCES).
    struct stat st {};
    if (result.error != ENOENT && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      result.error = 0;
      result.not_regular = true;
    }
    return result;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    result.error = errno;
    close(fd);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    result.not_regular = true;
    return result;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    result.error = errno;
    close(fd);
    return result;
  }
  result.fd.reset(fd);
  return result;
}

int list_directory(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errno;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  closedir(dir);
  return error;
}

bool process_exists(int pid) {
  if (pid <= 0) return true;  // a group, never one process: never "gone"
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace kestova::platform
