#pragma once
// The handle of the running application that command bodies receive as `app`
// and watcher threads keep: the shared state, the event sink and the platform
// services. All three outlive every call and every thread that holds the handle.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/services.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"

namespace qs {

struct App {
  AppState& state;
  EventSink& events;
  PlatformServices& platform;
};

inline std::expected<void, std::string> emit_event(const App& app, std::string_view name,
                                                   const nlohmann::ordered_json& payload) {
  return emit_event(app.events, name, payload);
}

}  // namespace qs
