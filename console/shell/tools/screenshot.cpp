// kestova-screenshot OUT.png: saves the root window of $DISPLAY as a PNG.
// A tool for the tests and the run script, not part of the program.
#include <gdk/gdk.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kestova-screenshot OUT.png\n", stderr);
    return 2;
  }
  if (!gdk_init_check(nullptr, nullptr)) {
    std::fputs("kestova-screenshot: no display\n", stderr);
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) {
    std::fputs("kestova-screenshot: the screen could not be read\n", stderr);
    return 1;
  }
  GError* error = nullptr;
  // Written beside the target and renamed, so a reader never sees half a file.
  const std::string partial = std::string(argv[1]) + ".part";
  const bool saved = gdk_pixbuf_save(shot, partial.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(shot);
  if (!saved || std::rename(partial.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "kestova-screenshot: %s\n", error != nullptr ? error->message : "cannot write");
    if (error != nullptr) g_error_free(error);
    return 1;
  }
  return 0;
}
