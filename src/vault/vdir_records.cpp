/*
 * Turns the catalogue operations' records into JSON objects, with one overload for each record
 * type. A deleted vault builds its nested list through the overload for removed locations. The
 * JSON type keeps keys in insertion order, so moving an assignment changes the output.
 */
#include "vault/vdir_records.hpp"

namespace qs {

using Json = nlohmann::ordered_json;

Json to_json(const RemovedLocation& r) {
  Json j = Json::object();
  j["locator"] = r.locator;
  j["display_name"] = r.display_name;
  j["vault_id"] = r.vault_id;
  j["target_id"] = r.target_id;
  j["active"] = r.active;
  // Written as the enum's number; a reader gets no name beside it here, unlike in LocationInfo.
  j["kind"] = static_cast<std::uint8_t>(r.kind);
  return j;
}

Json to_json(const DeletedVault& r) {
  Json j = Json::object();
  j["vault_name"] = r.vault_name;
  // Made an array up front, so a vault that had no locations gives [] and not null.
  Json removed = Json::array();
  for (const auto& l : r.removed_locations) removed.push_back(to_json(l));
  j["removed_locations"] = std::move(removed);
  j["vault_id"] = r.vault_id;
  return j;
}

Json to_json(const VaultListEntry& r) {
  Json j = Json::object();
  j["vault_id"] = r.vault_id;
  j["name"] = r.name;
  j["storage_count"] = r.storage_count;
  j["requires_pin"] = r.requires_pin;
  j["requires_totp"] = r.requires_totp;
  j["updated_unix"] = r.updated_unix;
  return j;
}

Json to_json(const LocationInfo& r) {
  Json j = Json::object();
  j["target_id"] = r.target_id;
  j["kind"] = static_cast<std::uint8_t>(r.kind);
  j["kind_name"] = r.kind_name;
  j["priority"] = r.priority;
  j["active"] = r.active;
  j["display_name"] = r.display_name;
  j["locator"] = r.locator;
  j["online"] = r.online;
  j["updated_unix"] = r.updated_unix;
  return j;
}

}  // namespace qs
