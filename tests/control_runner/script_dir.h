// A temporary directory of small fake engines: shell scripts written per
// test case (each ends in `exec` where it waits, so a kill reaches the
// process that holds the pipes) and data files they print.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace kestova::test {

class ScriptDir {
 public:
  ScriptDir() {
    char pattern[] = "/tmp/control-fake-XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // Writes bytes to a file; its path.
  std::string file(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    chmod(p.c_str(), mode);
    return p;
  }

  // An executable /bin/sh script with `body`; its path.
  std::string script(const std::string& name, const std::string& body) const {
    return file(name, "#!/bin/sh\n" + body + "\n", 0755);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kestova::test
