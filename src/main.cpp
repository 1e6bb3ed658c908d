// The quillstave executable. The window is not built yet; until it is, the
// program says so plainly instead of pretending to start.
#include <cstdio>

int main() {
  std::fputs("quillstave: this build has no window yet; the core library and its tests are built, "
             "the desktop window comes in a later release.\n",
             stderr);
  return 1;
}
