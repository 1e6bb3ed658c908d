/*
 * Finds the record of a listed drive by its key uid, and gets a key set from the tail of a key
 * file.
 */
#include "fileops/drive_keys.hpp"

#include <algorithm>
#include <vector>

#include "key_pad/pad_reader.hpp"

namespace qs {

std::optional<DongleRecord> dongle_with_key_uid(const AppState& state, const KeyUid& key_uid) {
  auto found = state.dongles.read([&](const std::vector<DongleRecord>& list) -> std::optional<DongleRecord> {
    const auto it = std::find_if(list.begin(), list.end(), [&](const DongleRecord& d) { return d.key_uid == key_uid; });
    if (it == list.end()) return std::nullopt;
    return *it;
  });
  // An empty outer result and a list without the uid both end as nullopt.
  return found ? std::move(*found) : std::nullopt;
}

std::expected<KeySet, std::string> keys_of_key_file(const std::filesystem::path& key_path) {
  auto tail = read_pad_tail32(key_path);
  if (!tail) return std::unexpected(tail.error());
  // The tail goes through set_integrity_keys_from_tail only while no integrity keys are current.
  auto keys = current_integrity_keys() ? keys_for_tail(tail->span()) : set_integrity_keys_from_tail(tail->span());
  if (!keys) return std::unexpected(keys.error().text);
  return std::move(*keys);
}

}  // namespace qs
