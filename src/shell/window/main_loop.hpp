#pragma once
// Work handed to the window's main loop (the thread that owns every widget
// and the web view), from any thread. Tasks run in the order they were posted.

#include <functional>

namespace qs {

void post_to_main_loop(std::function<void()> task);

}  // namespace qs
