// A private X server (Xvfb) for the window tests: started on a free display
// number, stopped and reaped when the object goes. The tests set DISPLAY to
// display_name() for themselves and their children.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestova::test {

class XvfbDisplay {
 public:
  XvfbDisplay();  // fails the calling test when the server does not come up within 30 s
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool running() const { return pid_ > 0 && !name_.empty(); }
  const std::string& display_name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Runs a command through /bin/sh with DISPLAY set, returning its standard
// output (for xwininfo and xprop); bounded by `timeout` seconds.
std::string run_x_command(const std::string& display, const std::string& command, int timeout_seconds = 10);

}  // namespace kestova::test
