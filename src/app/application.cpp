#include "app/application.hpp"

#include <utility>

#include "app/command_catalog.hpp"
#include "app/services_env.hpp"
#include "vault_ops/edit/edit_folders.hpp"

namespace qs {

Application::Application(PlatformServices services, EventSink& events)
    : state_(new_app_state()), services_(std::move(services)), app_{*state_, events, services_} {
  register_all_commands(dispatcher_);
}

std::expected<std::unique_ptr<Application>, std::string> application_from_env(EventSink& events) {
  // Before anything can scan for key drives or start a session: the working
  // folders an earlier run left behind go, unsynced changes with them.
  purge_stale_edit_sessions();
  auto services = services_from_env();
  if (!services) return std::unexpected(std::move(services.error()));
  return std::make_unique<Application>(std::move(*services), events);
}

}  // namespace qs
