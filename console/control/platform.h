// Every system call of the control library in one place: files and directories
// for the atomic save (including the flush to the storage device). Linux is the build and test platform;
// the macOS branches sit beside it in platform.cpp.
// Not here: any policy (what to save, when to stop an engine); callers
// decide, these functions only ask the system and report errno values.
// Any thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

}  // namespace kestova::platform
