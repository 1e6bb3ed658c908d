#include "key_pad/dongle_pick.hpp"

#include <algorithm>

namespace qs {

namespace {

std::optional<DongleRecord> first_of_role(const AppState& state, DongleRoleKind kind) {
  auto found = state.dongles.read([kind](const std::vector<DongleRecord>& list) -> std::optional<DongleRecord> {
    const auto it =
        std::find_if(list.begin(), list.end(), [kind](const DongleRecord& d) { return d.role.kind == kind; });
    if (it == list.end()) return std::nullopt;
    return *it;
  });
  return found ? std::move(*found) : std::nullopt;
}

}  // namespace

std::optional<DongleRecord> first_master_dongle(const AppState& state) {
  return first_of_role(state, DongleRoleKind::Master);
}

std::optional<DongleRecord> first_slave_dongle(const AppState& state) {
  return first_of_role(state, DongleRoleKind::Slave);
}

}  // namespace qs
