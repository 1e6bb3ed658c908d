#include "key_pad/dongle_pick.hpp"

#include <algorithm>

namespace qs {

namespace {

template <class Pred>
std::optional<DongleRecord> first_where(const AppState& state, Pred pred) {
  auto found = state.dongles.read([&](const std::vector<DongleRecord>& list) -> std::optional<DongleRecord> {
    const auto it = std::find_if(list.begin(), list.end(), pred);
    if (it == list.end()) return std::nullopt;
    return *it;
  });
  return found ? std::move(*found) : std::nullopt;
}

std::optional<DongleRecord> first_of_role(const AppState& state, DongleRoleKind kind) {
  return first_where(state, [kind](const DongleRecord& d) { return d.role.kind == kind; });
}

}  // namespace

std::optional<DongleRecord> first_master_dongle(const AppState& state) {
  return first_of_role(state, DongleRoleKind::Master);
}

std::optional<DongleRecord> first_slave_dongle(const AppState& state) {
  return first_of_role(state, DongleRoleKind::Slave);
}

std::optional<DongleRecord> dongle_with_key_uid(const AppState& state, const KeyUid& key_uid) {
  return first_where(state, [&](const DongleRecord& d) { return d.key_uid == key_uid; });
}

}  // namespace qs
