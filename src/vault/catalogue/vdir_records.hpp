#pragma once
// The records of the catalogue operations, and the JSON writer of each
// (fields in record order, snake_case, u64 exact).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "vault/catalogue/vdir_format.hpp"

namespace qs {

// One location to be added; the locator is already trimmed by the command.
struct NewLocation {
  std::string locator;
  std::string display_name;
  bool active = false;
  LocationKind kind = LocationKind::Local;
};

// A deleted location row as it stood.
struct RemovedLocation {
  std::string locator;
  std::string display_name;
  std::uint64_t vault_id = 0;
  std::uint16_t target_id = 0;
  bool active = false;
  LocationKind kind = LocationKind::Local;

  friend bool operator==(const RemovedLocation&, const RemovedLocation&) = default;
};

constexpr auto record_description(RecordTag<RemovedLocation>) {
  return describe_record<RemovedLocation>(
      "RemovedLocation", field("locator", &RemovedLocation::locator),
      field("display_name", &RemovedLocation::display_name), field("vault_id", &RemovedLocation::vault_id),
      field("target_id", &RemovedLocation::target_id), field("active", &RemovedLocation::active),
      field("kind", &RemovedLocation::kind));
}

struct DeletedVault {
  std::string vault_name;
  std::vector<RemovedLocation> removed_locations;  // catalogue order
  std::uint64_t vault_id = 0;
};

constexpr auto record_description(RecordTag<DeletedVault>) {
  return describe_record<DeletedVault>("DeletedVault", field("vault_name", &DeletedVault::vault_name),
                                       field("removed_locations", &DeletedVault::removed_locations),
                                       field("vault_id", &DeletedVault::vault_id));
}

// One vault as the page sees it.
struct VaultListEntry {
  std::uint64_t vault_id = 0;
  std::string name;
  std::uint16_t storage_count = 0;
  bool requires_pin = false;
  bool requires_totp = false;
  std::uint64_t updated_unix = 0;

  friend bool operator==(const VaultListEntry&, const VaultListEntry&) = default;
};

constexpr auto record_description(RecordTag<VaultListEntry>) {
  return describe_record<VaultListEntry>(
      "VaultListEntry", field("vault_id", &VaultListEntry::vault_id), field("name", &VaultListEntry::name),
      field("storage_count", &VaultListEntry::storage_count), field("requires_pin", &VaultListEntry::requires_pin),
      field("requires_totp", &VaultListEntry::requires_totp), field("updated_unix", &VaultListEntry::updated_unix));
}

// One location as the page sees it; online: the locator is an absolute path
// of an existing folder when the row was listed.
struct LocationInfo {
  std::uint16_t target_id = 0;
  LocationKind kind = LocationKind::Local;
  std::string kind_name;
  std::uint8_t priority = 0;
  bool active = false;
  std::string display_name;
  std::string locator;
  bool online = false;
  std::uint64_t updated_unix = 0;

  friend bool operator==(const LocationInfo&, const LocationInfo&) = default;
};

constexpr auto record_description(RecordTag<LocationInfo>) {
  return describe_record<LocationInfo>(
      "LocationInfo", field("target_id", &LocationInfo::target_id), field("kind", &LocationInfo::kind),
      field("kind_name", &LocationInfo::kind_name), field("priority", &LocationInfo::priority),
      field("active", &LocationInfo::active), field("display_name", &LocationInfo::display_name),
      field("locator", &LocationInfo::locator), field("online", &LocationInfo::online),
      field("updated_unix", &LocationInfo::updated_unix));
}

}  // namespace qs
