// Saving "route.json" with real files in a temporary directory: the happy
// path, leftovers of our own, failures at each step (each must leave
// "route.json" as it was and no temporary file), and SIGKILL at random
// moments of a save loop in a child process.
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

// A child saves two different routes in a loop; SIGKILL at varied moments
// never leaves "route.json" partial: it always reads back as one of them.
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
  int seen_first = 0, seen_second = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The second route first: any save a child completes shows.
      for (unsigned i = 0;; ++i) {
        if (save_route_file(path.string(), i % 2 ? first : second)) _exit(1);
      }
    }
    usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop failed on its own";
    const ReadResult<Route> back = route_from_json_text(read_file(path));
    ASSERT_TRUE(back.ok()) << back.error;
    if (*back.value == first) {
      ++seen_first;
    } else {
      ASSERT_EQ(*back.value, second);
      ++seen_second;
    }
  }
  // The children did replace the file now and then.
  EXPECT_GT(seen_second, 0);
  EXPECT_EQ(seen_first + seen_second, 60);
}

}  // namespace
}  // namespace kestova
