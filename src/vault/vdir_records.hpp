#pragma once
// The records of the catalogue operations, and the JSON writer of each
// (fields in record order, snake_case, u64 exact).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/vdir_format.hpp"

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

struct DeletedVault {
  std::string vault_name;
  std::vector<RemovedLocation> removed_locations;  // catalogue order
  std::uint64_t vault_id = 0;
};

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

nlohmann::ordered_json to_json(const RemovedLocation& r);
nlohmann::ordered_json to_json(const DeletedVault& r);
nlohmann::ordered_json to_json(const VaultListEntry& r);
nlohmann::ordered_json to_json(const LocationInfo& r);

}  // namespace qs
