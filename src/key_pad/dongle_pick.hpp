#pragma once
// Picking the key drive a command works with from the list of the last scan
// (AppState::dongles).

#include <optional>
#include <string_view>

#include "state/app_state.hpp"
#include "state/dongle_record.hpp"

namespace qs {

// What a command answers when the list holds no key drive it can use.
inline constexpr std::string_view kNoMasterDongle = "no MASTER key dongle available";
inline constexpr std::string_view kNoKeyDongle = "no key dongle available";

// A copy of the first MASTER record in scan order. Nothing when there is none,
// and nothing when the list's lock carries the failure mark: readers then find
// no key drive, as if the list were empty.
std::optional<DongleRecord> first_master_dongle(const DongleList& dongles);
// The same for role SLAVE, where a read may also be served by a backup key.
std::optional<DongleRecord> first_slave_dongle(const DongleList& dongles);
// The first record of any role that carries the key uid; the same rules.
std::optional<DongleRecord> dongle_with_key_uid(const DongleList& dongles, const KeyUid& key_uid);

}  // namespace qs
