/*
 * Carries work onto the GLib main loop by giving each heap-allocated function to a one-shot
 * source, which runs it once and then frees it.
 */
#include "shell/window/main_loop.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace qs {
namespace {

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames, so it ends here.
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[window] a main-loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[window] a main-loop task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main_loop(std::function<void()> task) {
  // Same-priority sources run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

}  // namespace qs
