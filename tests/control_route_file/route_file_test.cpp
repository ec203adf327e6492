// Saving "route.json" with real files in a temporary directory: the happy
// path, leftovers of our own, failures at each step (each must leave
// "route.json" as it was and no temporary file), a route too large to be
// read back, SIGKILL at random moments of a save loop in a child process,
// and the start-up clean-up of temporary files that dead saves left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/route_fixtures.h"
#include "route_file.h"
#include "route_json.h"

namespace kestova {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pretty(const Route& r) {
  std::string out;
  r.serialize(out, JsonLayout::pretty);
  return out;
}

Route other_route() {
  Route r = Route::default_route();
  r.input.port = 6000;
  r.output.port = 6002;
  r.map = {2, 1};
  r.restore = true;
  return r;
}

// A valid route whose pretty text is exactly `size` bytes: the matrix mix
// with leading zeros on its first tap's channel, which validation accepts.
Route route_of_pretty_size(std::size_t size) {
  Route r = fixtures::matrix_mix();
  const std::size_t base = pretty(r).size();
  if (size > base) (*r.mix)[0].insert(0, size - base, '0');
  return r;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RouteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/route-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string own_temporary() const { return "route-" + std::to_string(getpid()) + ".new"; }

  fs::path root_;
};

// Missing directories are created (0700); afterwards the directory holds
// only "route.json": pretty, no final newline, mode 0600, and it reads back.
TEST_F(RouteFileTest, SaveCreatesDirectoriesAndWritesOnlyTheFile) {
  const mode_t old_mask = umask(0);
  const fs::path path = root_ / "a" / "b" / "kestova" / "route.json";
  const auto result = save_route_file(path.string(), other_route());
  umask(old_mask);
  ASSERT_FALSE(result) << result->text;
  const std::string text = read_file(path);
  EXPECT_EQ(text, pretty(other_route()));
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"input\": {"), std::string::npos);
  const ReadResult<Route> back = route_from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(*back.value, other_route());
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"route.json"});

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const fs::path& dir : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "kestova"}) {
    SCOPED_TRACE(dir.string());
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  // A second save replaces the first in place.
  ASSERT_FALSE(save_route_file(path.string(), Route::default_route()));
  EXPECT_EQ(read_file(path), pretty(Route::default_route()));
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"route.json"});
}

// A leftover temporary file of our own pid, or a symlink planted under that
// name, is removed once and the save goes through; a symlink's target is
// never touched.
TEST_F(RouteFileTest, LeftoverOfOwnPidIsReplaced) {
  const fs::path path = root_ / "route.json";
  const fs::path temporary = root_ / own_temporary();
  EXPECT_EQ(route_temporary_path(path.string()), temporary.string());
  const fs::path target = root_ / "target.txt";
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink);
    std::ofstream(path) << "old";
    std::ofstream(target) << "precious";
    if (symlink) {
      fs::create_symlink(target, temporary);
    } else {
      std::ofstream(temporary) << "half a route";
    }
    const auto result = save_route_file(path.string(), other_route());
    ASSERT_FALSE(result) << result->text;
    EXPECT_EQ(read_file(path), pretty(other_route()));
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_FALSE(fs::is_symlink(path));
  }
}

// Failures answer the system's text, leave no temporary file and leave
// "route.json" unchanged.
TEST_F(RouteFileTest, FailuresLeaveTheOldFileAndNoTemporary) {
  // The route path is a directory: the rename fails.
  const fs::path dir_path = root_ / "d" / "route.json";
  fs::create_directories(dir_path);
  auto result = save_route_file(dir_path.string(), other_route());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Is a directory");
  EXPECT_FALSE(result->route_replaced);
  EXPECT_EQ(names_in(root_ / "d"), std::vector<std::string>{"route.json"});
  EXPECT_TRUE(fs::is_directory(dir_path));

  // A parent that is a regular file.
  std::ofstream(root_ / "plain") << "x";
  result = save_route_file((root_ / "plain" / "route.json").string(), other_route());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Not a directory");
  EXPECT_EQ(read_file(root_ / "plain"), "x");

  // A directory that cannot be written.
  if (geteuid() != 0) {
    const fs::path locked = root_ / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "route.json") << "old";
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    result = save_route_file((locked / "route.json").string(), other_route());
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Permission denied");
    EXPECT_EQ(read_file(locked / "route.json"), "old");
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"route.json"});
  }
}

// Start-up reads at most 65536 bytes of "route.json", so a save never writes
// more: past it the save answers "Saved route is too large." before anything
// is made or written ("route.json" keeps its text, no directory or temporary
// file appears); exactly the limit is saved.
TEST_F(RouteFileTest, SaveThatStartUpCouldNotReadBackIsRefused) {
  struct Case {
    const char* name;
    std::size_t size;
    bool saved;
  };
  const Case cases[] = {
      {"exactly the limit", 65536, true},
      {"one byte more", 65537, false},
      {"four times the limit", 4 * 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route route = route_of_pretty_size(c.size);
    ASSERT_EQ(pretty(route).size(), c.size);
    ASSERT_FALSE(route.validate().has_value()) << *route.validate();

    const fs::path existing = root_ / c.name / "route.json";
    fs::create_directories(existing.parent_path());
    std::ofstream(existing) << "old";
    const fs::path fresh = root_ / c.name / "new" / "route.json";
    for (const fs::path& path : {existing, fresh}) {
      SCOPED_TRACE(path.string());
      const auto result = save_route_file(path.string(), route);
      if (c.saved) {
        ASSERT_FALSE(result) << result->text;
        EXPECT_EQ(read_file(path), pretty(route));
        continue;
      }
      ASSERT_TRUE(result);
      EXPECT_EQ(result->text, "Saved route is too large.");
      EXPECT_FALSE(result->route_replaced);
    }
    if (!c.saved) {
      EXPECT_EQ(read_file(existing), "old");
      EXPECT_EQ(names_in(existing.parent_path()), std::vector<std::string>{"route.json"});
      EXPECT_FALSE(fs::exists(fresh.parent_path()));
    }
  }
}

// A write that fails half way: a child process under a file-size limit
// (SIGXFSZ ignored, so the write answers EFBIG) saves once and reports.
TEST_F(RouteFileTest, WriteFailureUnderFileSizeLimit) {
  const fs::path path = root_ / "route.json";
  std::ofstream(path) << "old";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = save_route_file(path.string(), other_route());
    const std::string answer = r ? r->text : std::string("ok");
    (void)!write(pipe_fds[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(answer, "File too large");
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"route.json"});
}

// A child saves two different routes in a loop, reporting each save it
// completes; SIGKILL at varied moments never leaves "route.json" partial: it
// always reads back as the route before the round, the child's last reported
// save or the one after it (renamed, killed before the report). The last
// round waits for a completed save first, so a busy machine that starts the
// children late still shows a replacement.
TEST_F(RouteFileTest, KilledSaveNeverLeavesAPartialFile) {
  const fs::path path = root_ / "cfg" / "route.json";
  const Route first = Route::default_route();
  const Route second = other_route();
  // One save done here first, so "route.json" exists from the start; the
  // kills then land anywhere in the first few saves of each child.
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(save_route_file(path.string(), first));
  const auto one_save =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin) / 5;
  std::mt19937 random(20261214);
  std::uniform_int_distribution<long> delay_us(0, 4 * one_save.count() + 2000);
  // The child's save number i writes this route: the second route first, so
  // any save a child completes shows.
  auto saved_by = [&](long i) { return i % 2 ? first : second; };
  Route before = first;
  long replaced = 0;
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      for (unsigned i = 0;; ++i) {
        if (save_route_file(path.string(), saved_by(i))) _exit(1);
        (void)!write(report[1], "s", 1);
      }
    }
    close(report[1]);
    char byte;
    long completed = 0;
    if (round + 1 == kRounds) {
      ASSERT_EQ(read(report[0], &byte, 1), 1) << "the child never completed a save";
      completed = 1;
    } else {
      usleep(static_cast<useconds_t>(delay_us(random)));
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop failed on its own";
    while (read(report[0], &byte, 1) == 1) ++completed;
    close(report[0]);

    const ReadResult<Route> back = route_from_json_text(read_file(path));
    ASSERT_TRUE(back.ok()) << back.error;
    const Route reported = completed == 0 ? before : saved_by(completed - 1);
    EXPECT_TRUE(*back.value == reported || *back.value == saved_by(completed))
        << completed << " saves reported";
    replaced += completed;
    before = *back.value;
  }
  EXPECT_GT(replaced, 0);
}

// Pids of processes that have ended and been reaped, none reused yet.
std::vector<int> dead_pids(std::size_t count) {
  std::vector<int> pids;
  while (pids.size() < count) {
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    if (kill(child, 0) != 0 && errno == ESRCH) pids.push_back(child);
  }
  return pids;
}

// At start-up each "route-<pid>.new" whose pid names no process is removed;
// a symlink goes as a link, its target (a file or a directory) untouched.
// Files of live processes (this one, a child that still runs, pid 1), names
// of any other form, a directory of that name and "route.json" stay.
TEST_F(RouteFileTest, StaleTemporariesOfDeadProcessesAreRemoved) {
  const std::vector<int> dead = dead_pids(4);
  ASSERT_EQ(dead.size(), 4u);
  const pid_t live_child = fork();
  ASSERT_GE(live_child, 0);
  if (live_child == 0) {
    pause();
    _exit(0);
  }
  // Built by appending (GCC 12 misjudges a literal + std::string&& as overlapping).
  auto temporary = [](long long pid) { return std::string("route-") + std::to_string(pid) + ".new"; };

  const fs::path dir = root_ / "config";
  fs::create_directories(dir / "kept-dir");
  std::ofstream(dir / "kept-dir" / "inside") << "inside";
  std::ofstream(root_ / "target.txt") << "precious";
  std::ofstream(dir / "route.json") << "route";

  struct Entry {
    std::string name;
    enum { file, link_to_file, link_to_dir, directory } kind;
    bool removed;
  };
  const Entry entries[] = {
      {temporary(dead[0]), Entry::file, true},
      {temporary(dead[1]), Entry::link_to_file, true},
      {temporary(dead[2]), Entry::link_to_dir, true},
      {temporary(dead[3]), Entry::directory, false},
      {temporary(getpid()), Entry::file, false},
      {temporary(live_child), Entry::file, false},
      {temporary(1), Entry::file, false},
      {std::string("route-0") + std::to_string(dead[0]) + ".new", Entry::file, false},
      {temporary(dead[0]) + ".bak", Entry::file, false},
      {std::string("route-") + std::to_string(dead[0]) + ".tmp", Entry::file, false},
      {std::string("x") + temporary(dead[0]), Entry::file, false},
      {"route-.new", Entry::file, false},
      {"route-0.new", Entry::file, false},
      {"route--1.new", Entry::file, false},
      {"route-12a.new", Entry::file, false},
      {temporary(99999999999LL), Entry::file, false},
  };
  for (const Entry& e : entries) {
    const fs::path path = dir / e.name;
    switch (e.kind) {
      case Entry::file: std::ofstream(path) << "half a route"; break;
      case Entry::link_to_file: fs::create_symlink(root_ / "target.txt", path); break;
      case Entry::link_to_dir: fs::create_directory_symlink(dir / "kept-dir", path); break;
      case Entry::directory: fs::create_directory(path); break;
    }
  }

  const std::size_t removed = remove_stale_temporaries((dir / "route.json").string());
  kill(live_child, SIGKILL);
  waitpid(live_child, nullptr, 0);

  EXPECT_EQ(removed, 3u);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed);
  }
  EXPECT_EQ(read_file(root_ / "target.txt"), "precious");
  EXPECT_EQ(read_file(dir / "kept-dir" / "inside"), "inside");
  EXPECT_EQ(read_file(dir / "route.json"), "route");

  // Nothing to do where nothing was ever saved.
  EXPECT_EQ(remove_stale_temporaries((root_ / "missing" / "route.json").string()), 0u);
}

}  // namespace
}  // namespace kestova
