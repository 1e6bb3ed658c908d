#pragma once
// The record of one deletion in a vault: the ids of every node it removes,
// sealed like a node (AES-SIV under the header key, bound to the vault, the
// record's own id and the key uid), and kept in the sys folder of every
// location. It is written everywhere before the first file goes, so that a
// deletion cut short is finished later, and a copy that comes back from
// before the deletion (a location that was away, a folder put back) is
// removed again instead of being restored to the others.
//
//   sys/deleting-{record id}.rec   written, the removal not yet known done
//   sys/deleted-{record id}.rec    the removal done at the locations then online
//
// Readers that do not know these files leave them alone: they look only at
// the named files of sys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

// Head (24 bytes): magic, version, 3 reserved bytes (zero, ignored), vault
// id, record id. Then the seal of the plaintext: the id count (u32) and that
// many node ids (u64 each).
inline constexpr std::array<std::uint8_t, 4> kDeletionRecordMagic = {'O', 'D', 'E', 'L'};
inline constexpr std::uint8_t kDeletionRecordVersion = 1;
inline constexpr std::size_t kDeletionRecordHeadLen = 24;
// label | vault id | record id | key uid
inline constexpr std::size_t kDeletionRecordAadLen = 22 + 8 + 8 + 16;
// The tag of a record's temporary file.
inline constexpr std::string_view kTagDeletionRecord = "delrecord";

struct DeletionRecord {
  std::uint64_t vault_id = 0;
  std::uint64_t record_id = 0;
  std::vector<std::uint64_t> ids;

  friend bool operator==(const DeletionRecord&, const DeletionRecord&) = default;
};

// "record_id must be non-zero", "SIV encrypt: {}".
std::expected<std::vector<std::uint8_t>, std::string> seal_deletion_record(const IntegrityKeys& keys,
                                                                           const KeyUid& key_uid,
                                                                           const DeletionRecord& record);
// "deletion record too short", "deletion record magic mismatch",
// "unsupported deletion record version {}", "SIV decrypt: {}", "deletion
// record length mismatch".
std::expected<DeletionRecord, std::string> open_deletion_record(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                std::span<const std::uint8_t> bytes);

enum class RecordState : std::uint8_t { Pending, Settled };

std::string deletion_record_name(std::uint64_t record_id, RecordState state);
struct RecordName {
  std::uint64_t record_id = 0;
  RecordState state = RecordState::Pending;
};
// The id and state of a file name of either form (16 hex digits, lower case).
std::optional<RecordName> parse_deletion_record_name(std::string_view name);
// sys/{name} below the vault folder.
std::filesystem::path deletion_record_path(const std::filesystem::path& vault_folder, std::uint64_t record_id,
                                           RecordState state);

struct FoundRecord {
  DeletionRecord record;
  RecordState state = RecordState::Pending;
  std::vector<std::uint8_t> bytes;  // the file as found
};

// The records in the sys folder open at `sys_fd` that open under the keys as
// records of this vault under the id their name gives. Links, other files and
// records that do not open are passed over.
std::vector<FoundRecord> read_deletion_records_at(int sys_fd, const IntegrityKeys& keys, const KeyUid& key_uid,
                                                  std::uint64_t vault_id);
// The same for the sys folder of a vault folder (none when it cannot be opened).
std::vector<FoundRecord> read_deletion_records(const std::filesystem::path& vault_folder, const IntegrityKeys& keys,
                                               const KeyUid& key_uid, std::uint64_t vault_id);

// Node ids that a deletion record covers.
using CoveredIds = std::unordered_set<std::uint64_t>;

}  // namespace qs
