/*
 * Creates the shared state on the heap, as AppState cannot be copied.
 */
#include "state/app_state.hpp"

namespace qs {

std::unique_ptr<AppState> new_app_state() { return std::make_unique<AppState>(); }

}  // namespace qs
