/*
 * Searches the scanned key drives in list order and returns a copy of the first match. The public
 * functions differ only in the predicate they pass to first_where, which does the reading.
 */
#include "key_pad/dongle_pick.hpp"

#include <algorithm>

namespace qs {

namespace {

template <class Pred>
std::optional<DongleRecord> first_where(const DongleList& dongles, Pred pred) {
  auto found = dongles.read([&](const std::vector<DongleRecord>& list) -> std::optional<DongleRecord> {
    const auto it = std::find_if(list.begin(), list.end(), pred);
    if (it == list.end()) return std::nullopt;
    // Returned by value, so that the caller holds no reference into the list after the read ends.
    return *it;
  });
  // A failed read and a list without a match both end as nullopt.
  return found ? std::move(*found) : std::nullopt;
}

std::optional<DongleRecord> first_of_role(const DongleList& dongles, DongleRoleKind kind) {
  return first_where(dongles, [kind](const DongleRecord& d) { return d.role.kind == kind; });
}

}  // namespace

std::optional<DongleRecord> first_master_dongle(const DongleList& dongles) {
  return first_of_role(dongles, DongleRoleKind::Master);
}

std::optional<DongleRecord> first_slave_dongle(const DongleList& dongles) {
  return first_of_role(dongles, DongleRoleKind::Slave);
}

std::optional<DongleRecord> dongle_with_key_uid(const DongleList& dongles, const KeyUid& key_uid) {
  return first_where(dongles, [&](const DongleRecord& d) { return d.key_uid == key_uid; });
}

}  // namespace qs
