#pragma once
// The deletion records of a vault as the repairs meet them. A copy that a
// record covers is removed wherever it turns up (a location that was away
// during the deletion, a folder put back from an older state) and is never
// copied to another location. Each record is then kept at every usable
// location, or pruned once nothing it covers is left at any location of the
// vault (every one of them taking part in the run).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "vault/check/integrity_result.hpp"
#include "vault/check/integrity_scan.hpp"
#include "vault/objects/deletion_record.hpp"

namespace qs {

class DeletionSweep {
 public:
  // Reads the records in the sys folder of every usable location.
  DeletionSweep(const std::vector<UsableLocation>& locations, const IntegrityKeys& keys, const KeyUid& key_uid,
                std::uint64_t vault_id);

  bool covers(std::uint64_t node_id) const { return covered_.contains(node_id); }

  // Removes every copy of a covered object, `paths` holding one slot per
  // location. A copy that cannot be removed: "Integrity repair: failed to
  // remove deleted file '{}' on location '{}': {}", ok false.
  void remove_copies(std::uint64_t node_id, const std::vector<std::optional<std::string>>& paths,
                     IntegrityRunResult& r);

  // After every object: each record pruned (when `every_location` took part
  // and no copy it covers is left) or kept settled at every usable location;
  // then "1 or more deleted files were removed from {}." per location.
  void finish(bool every_location, IntegrityRunResult& r);

 private:
  struct Held {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> ids;
    std::vector<std::optional<RecordState>> at;  // per location
  };
  void remove_empty_folders(const UsableLocation& at, std::string_view rel);

  const std::vector<UsableLocation>& locations_;
  std::map<std::uint64_t, Held> records_;
  CoveredIds covered_;
  CoveredIds left_;                     // covered ids with a copy that could not be removed
  std::vector<std::uint64_t> removed_;  // per location
  std::vector<bool> left_at_;           // per location: a covered copy stayed there
};

}  // namespace qs
