// Every system call of the control library in one place: files and
// directories for the atomic save (including the flush to the storage
// device), the engine's child process with its three pipes in a process
// group of its own, a process handle that cannot name a reused pid, pipe
// reads that can be called off, and thread names. Linux is the build and
// test platform; the macOS branches sit beside it in platform.cpp.
// Not here: any policy (what to save, when to stop an engine); callers
// decide, these functions only ask the system and report errno values.
// Any thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "unique_fd.h"

namespace kestova::platform {

// The system's text for an errno value ("File too large").
std::string error_text(int error);

// Flushes the file's data and metadata to the storage device: fsync on
// Linux; F_FULLFSYNC on macOS, whose fsync stops at the drive's cache,
// falling back to fsync where the file system cannot do it. 0 or an errno.
int full_sync(int fd);

// Makes a directory's entries durable (after a rename or a mkdir inside
// it). A file system that cannot sync a directory (EINVAL, ENOTSUP) counts
// as success. 0 or an errno.
int sync_directory(const std::string& path);

// --- files ---

// Creates `path` and every missing parent with `mode`; an existing
// directory is not an error. Each directory it created is appended to
// `created`, outermost first. 0 or an errno.
int make_directories(const std::string& path, unsigned mode, std::vector<std::string>& created);

// Opens a new file for writing: exclusive, close-on-exec, never through a
// symlink. The descriptor, or -1 with the errno in `error`.
int create_exclusive(const std::string& path, unsigned mode, int& error);

// Writes all of `data`, resuming after short writes and interruptions.
// 0 or an errno.
int write_all(int fd, const char* data, std::size_t length);

// Atomically replaces `to` with `from`. 0 or an errno.
int rename_file(const std::string& from, const std::string& to);

// Removes a directory entry; a symlink is removed, never followed.
// 0 or an errno.
int remove_file(const std::string& path);

void close_fd(int fd);

int process_id();

// --- child process ---

// A started child, the leader of a process group of its own (group id =
// its pid), so that one signal reaches whatever it started too. Linux:
// `handle` is a pidfd, so a signal or a wait can never reach another
// process that got the same pid after a reap, and it can be waited on.
// macOS (or a kernel without pidfds): `handle` is empty and the pid is used,
// signalled only while it is known to be unreaped.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd handle;
  // Seen to have exited but not reaped yet: while it stays unreaped its pid,
  // and with it the id of its process group, cannot name anything else.
  bool exited = false;
  bool reaped = false;  // waited for (or lost): never signal it again
  UniqueFd stdin_fd;    // the console's writing end of the child's standard input
  UniqueFd stdout_fd;   // reading ends
  UniqueFd stderr_fd;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit with `code`; otherwise ended by `signal`
  int code = 0;
  int signal = 0;
};

// Starts `program` (the path as given: no search of PATH; argument 0 is the
// path) with `args` after it and its three standard streams on new pipes,
// in a new process group that it leads. The child keeps only descriptors 0
// to 2, gets an empty signal mask and default dispositions, and inherits
// the working directory and environment. The console's pipe ends are
// close-on-exec and above descriptor 2.
// 0, or an errno (then nothing is left open and no child exists).
int spawn_child(const std::string& program, const std::vector<std::string>& args, ChildProcess& child);

// Asks without blocking whether the child has exited. It is not reaped:
// 0 = still running, 1 = exited (`status` filled, `exited` set; reap it
// with wait_child), or a negative errno when the question failed (ECHILD:
// the child is not ours to reap, for example because SIGCHLD is ignored and
// the system reaped it; it then counts as reaped).
int poll_child(ChildProcess& child, ExitStatus& status);

// Waits up to `timeout_ms` for the child to exit, without reaping it: on
// the pidfd where there is one, otherwise by sleeping the whole time.
void await_child(const ChildProcess& child, int timeout_ms);

// Waits for the child to exit and reaps it; errors are ignored.
void wait_child(ChildProcess& child);

// SIGKILL to the child and to every process left in its process group,
// unless the child has been reaped or lost (its group id could then name
// another group).
void kill_child(ChildProcess& child);

// --- reads and threads ---

// One read; retried on EINTR. Bytes read, 0 at the end, or -errno.
// With a `cancel_fd`, waits first until `fd` or `cancel_fd` is readable; a
// readable `cancel_fd` ends the data as the end would (0), so a reader
// blocked on a pipe that some other process still holds can be let go
// without closing a descriptor under it.
long read_some(int fd, char* buffer, std::size_t size, int cancel_fd = -1);

// A close-on-exec pipe with both ends above descriptor 2. 0 or an errno.
int open_pipe(UniqueFd& read_end, UniqueFd& write_end);

// Names the calling thread (shown by debuggers and `ps -L`); at most 15
// bytes on Linux. Failures are ignored.
void set_current_thread_name(const char* name);

// The calling thread's name; empty when it cannot be read.
std::string current_thread_name();

// --- start-up: the saved route and leftover temporary files ---

// What open_regular_file found at a path.
struct RegularFileOpen {
  UniqueFd fd;               // open for reading (close-on-exec) when the path names a regular file
  int error = 0;             // errno of the failed open or fstat (ENOENT: nothing there)
  bool not_regular = false;  // the path names a FIFO, directory, device or socket: nothing is left open
};

// Opens `path` for reading (following symlinks) only when it is a regular
// file. The open itself never waits: O_NONBLOCK keeps a FIFO without a
// writer, or a device, from holding the caller, and O_NOCTTY keeps a
// terminal from becoming ours. fstat on the open descriptor then decides
// (no window between a check and the open). A path that cannot be opened
// at all but exists as something other than a regular file (a socket)
// counts as not regular too. A regular file's descriptor is switched back
// to blocking reads.
RegularFileOpen open_regular_file(const std::string& path);

// The names in a directory, "." and ".." left out, in the system's order.
// 0 or an errno.
int list_directory(const std::string& path, std::vector<std::string>& names);

// Whether a process with this id exists: kill(pid, 0) answers ESRCH only
// when none does; a process of another user (EPERM) exists. `pid` must be
// positive (0 and negative ids name process groups).
bool process_exists(int pid);

}  // namespace kestova::platform
