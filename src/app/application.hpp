#pragma once
// The running application without its window: the one AppState, the platform
// services, the event sink and the dispatcher holding every command. The
// program and the command runner both start through it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/dispatcher.hpp"
#include "platform/services.hpp"
#include "state/app.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"

namespace qs {

class Application {
 public:
  // Registers every command. The services' secret store holds the pad keys
  // (every command hands it down to the key files it opens). The sink must
  // outlive the application.
  Application(PlatformServices services, EventSink& events);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  App& app() { return app_; }
  AppState& state() { return *state_; }
  PlatformServices& services() { return services_; }
  // Commands beyond the catalogue (the test runner's own) are added here
  // before the first call.
  Dispatcher& dispatcher() { return dispatcher_; }

  Answer dispatch(std::string_view name, const Payload& payload) { return dispatcher_.dispatch(name, payload, app_); }

 private:
  std::unique_ptr<AppState> state_;
  PlatformServices services_;
  Dispatcher dispatcher_;
  App app_;
};

// An application over the services the environment chooses
// (services_from_env), once the edit-session folders an earlier run left
// behind have been purged (purge_stale_edit_sessions): the program and the
// command runner start here, before their first key-drive scan.
std::expected<std::unique_ptr<Application>, std::string> application_from_env(EventSink& events);

}  // namespace qs
