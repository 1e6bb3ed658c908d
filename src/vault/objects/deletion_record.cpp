/*
 * Writes and reads the records that list the ids of a deletion, and finds them in a vault's sys
 * folder. A record is a plain head, with magic, version, vault id and record id, followed by a
 * sealed list of ids; its file name repeats the record id and carries the state. Sealing and
 * opening share the same associated data, which ties the list to both ids and the key uid. Reading
 * a folder passes each entry through the name parser, a guarded open and the record opener, and
 * drops whatever fails on the way.
 */
#include "vault/objects/deletion_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "base/paths.hpp"
#include "crypto/labels.hpp"
#include "files/whole_file.hpp"
#include "formats/sealed_record.hpp"
#include "platform/folder_io.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// Offsets in the plain head: the magic starts at 0, the version is one byte at 4, the vault id
// takes 8 to 15 and the record id 16 to 23. The asserts below stop the build if these or the
// associated data no longer fit their declared lengths.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kVaultAt = 8;
constexpr std::size_t kRecordAt = 16;
static_assert(kRecordAt + 8 == kDeletionRecordHeadLen);
static_assert(labels::kDeletionRecordAad.size() + 8 + 8 + 16 == kDeletionRecordAadLen);
constexpr std::size_t kCountLen = 4;
constexpr std::size_t kIdLen = 8;
// Far beyond any record: a deletion of a million nodes is 8 MB.
constexpr std::size_t kRecordFileMax = 64u << 20;

constexpr std::string_view kPendingPrefix = "deleting-";
constexpr std::string_view kSettledPrefix = "deleted-";
constexpr std::string_view kRecordExtension = ".rec";
constexpr std::size_t kIdDigits = 16;

// The layout is label, vault id, record id, key uid, with both ids little-endian. Changing any
// part makes existing records fail to open.
std::array<std::uint8_t, kDeletionRecordAadLen> record_aad(std::uint64_t vault_id, std::uint64_t record_id,
                                                           const KeyUid& key_uid) {
  std::array<std::uint8_t, kDeletionRecordAadLen> ad{};
  const auto label = labels::bytes(labels::kDeletionRecordAad);
  std::copy(label.begin(), label.end(), ad.begin());
  put_u64le(ad, label.size(), vault_id);
  put_u64le(ad, label.size() + 8, record_id);
  std::copy(key_uid.begin(), key_uid.end(), ad.begin() + static_cast<std::ptrdiff_t>(label.size() + 16));
  return ad;
}

// Takes exactly 16 digits and no capitals, so each id has a single spelling: "00000000000000ff"
// gives 255, while "ff" and "00000000000000FF" give nothing.
std::optional<std::uint64_t> lower_hex_id(std::string_view digits) {
  if (digits.size() != kIdDigits) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      return std::nullopt;
    // Sixteen digits of 4 bits fill the 64 bits exactly, so no digit is shifted out.
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> seal_deletion_record(const IntegrityKeys& keys,
                                                                           const KeyUid& key_uid,
                                                                           const DeletionRecord& record) {
  // Zero is refused here because parse_deletion_record_name rejects it too, and such a record
  // could not be found again by its name.
  if (record.record_id == 0) return std::unexpected("record_id must be non-zero");
  if (record.ids.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("deletion record holds too many ids");
  // The plaintext is a 4-byte count and then 8 bytes per id, so three ids take 28 bytes.
  std::vector<std::uint8_t> plain(kCountLen + record.ids.size() * kIdLen);
  put_u32le(plain, 0, static_cast<std::uint32_t>(record.ids.size()));
  for (std::size_t i = 0; i < record.ids.size(); ++i) put_u64le(plain, kCountLen + i * kIdLen, record.ids[i]);

  // Starting from zeros leaves bytes 5 to 7, between the version and the vault id, at zero.
  std::vector<std::uint8_t> out(kDeletionRecordHeadLen, 0);
  std::copy(kDeletionRecordMagic.begin(), kDeletionRecordMagic.end(), out.begin());
  out[kVersionAt] = kDeletionRecordVersion;
  put_u64le(out, kVaultAt, record.vault_id);
  put_u64le(out, kRecordAt, record.record_id);
  auto sealed = seal_record(keys.header_key(), record_aad(record.vault_id, record.record_id, key_uid), plain);
  if (!sealed) return std::unexpected(step_text(kLeadSivEncrypt, sealed.error().text));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<DeletionRecord, std::string> open_deletion_record(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDeletionRecordHeadLen) return std::unexpected("deletion record too short");
  if (!std::equal(kDeletionRecordMagic.begin(), kDeletionRecordMagic.end(), bytes.begin()))
    return std::unexpected("deletion record magic mismatch");
  if (bytes[kVersionAt] != kDeletionRecordVersion)
    return std::unexpected(fmt::format("unsupported deletion record version {}", bytes[kVersionAt]));
  DeletionRecord record;
  // Both ids are read from the plain head before anything is authenticated. They then go into the
  // associated data, so a head with an altered id makes open_record fail.
  record.vault_id = get_u64le(bytes, kVaultAt);
  record.record_id = get_u64le(bytes, kRecordAt);
  auto plain = open_record(keys.header_key(), record_aad(record.vault_id, record.record_id, key_uid),
                           bytes.subspan(kDeletionRecordHeadLen));
  if (!plain) return std::unexpected(step_text(kLeadSivDecrypt, plain.error().text));
  const std::span<const std::uint8_t> p = plain->span();
  if (p.size() < kCountLen) return std::unexpected(std::string(kDeletionRecordLengthMismatch));
  const std::uint32_t count = get_u32le(p, 0);
  // Dividing the length avoids multiplying a count taken from the data. With a count of 3, 28
  // bytes pass; 30 bytes also divide to 3 but leave a remainder of 2 and are refused.
  if ((p.size() - kCountLen) / kIdLen != count || (p.size() - kCountLen) % kIdLen != 0)
    return std::unexpected(std::string(kDeletionRecordLengthMismatch));
  // Reserved only once the count matches the bytes present, so a wrong count cannot cause a large
  // allocation.
  record.ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) record.ids.push_back(get_u64le(p, kCountLen + i * kIdLen));
  return record;
}

std::string deletion_record_name(std::uint64_t record_id, RecordState state) {
  // Record 255 while pending becomes "deleting-00000000000000ff.rec". The padding to 16 digits is
  // what the parser requires.
  return fmt::format("{}{:016x}{}", state == RecordState::Pending ? kPendingPrefix : kSettledPrefix, record_id,
                     kRecordExtension);
}

std::optional<RecordName> parse_deletion_record_name(std::string_view name) {
  if (!name.ends_with(kRecordExtension)) return std::nullopt;
  name.remove_suffix(kRecordExtension.size());
  RecordState state = RecordState::Pending;
  // Neither prefix is the start of the other, so the order of the two tests does not matter.
  if (name.starts_with(kPendingPrefix)) {
    name.remove_prefix(kPendingPrefix.size());
  } else if (name.starts_with(kSettledPrefix)) {
    name.remove_prefix(kSettledPrefix.size());
    state = RecordState::Settled;
  } else {
    return std::nullopt;
  }
  auto id = lower_hex_id(name);
  if (!id || *id == 0) return std::nullopt;
  return RecordName{*id, state};
}

fs::path deletion_record_path(const fs::path& vault_folder, std::uint64_t record_id, RecordState state) {
  return sys_folder(vault_folder) / deletion_record_name(record_id, state);
}

std::vector<FoundRecord> read_deletion_records_at(int sys_fd, const IntegrityKeys& keys, const KeyUid& key_uid,
                                                  std::uint64_t vault_id) {
  std::vector<FoundRecord> out;
  for (const FolderEntry& e : read_folder_entries(sys_fd)) {
    if (e.kind != FolderEntryKind::File) continue;
    auto name = parse_deletion_record_name(e.name);
    if (!name) continue;
    // O_NOFOLLOW refuses a link put in the entry's place since the listing, and O_NONBLOCK keeps
    // the open from hanging on a FIFO.
    UniqueFd fd(::openat(sys_fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The type is checked again on the open descriptor, because the name may now stand for
    // something other than what was listed.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_size) > kRecordFileMax) continue;
    auto bytes = read_whole_fd(fd.get());
    if (!bytes) continue;
    auto record = open_deletion_record(keys, key_uid, *bytes);
    // The record must belong to this vault and carry the id in its file name, so a record copied
    // under another name or from another vault is passed over.
    if (!record || record->vault_id != vault_id || record->record_id != name->record_id) continue;
    // The state comes from the file name alone, as the record's bytes do not hold it. The raw
    // bytes go along with the parsed record.
    out.push_back(FoundRecord{std::move(*record), name->state, std::move(*bytes)});
  }
  return out;
}

std::vector<FoundRecord> read_deletion_records(const fs::path& vault_folder, const IntegrityKeys& keys,
                                               const KeyUid& key_uid, std::uint64_t vault_id) {
  auto sys = open_fd(to_long_path(sys_folder(vault_folder)), kOpenFolderNoFollow);
  // A folder that cannot be opened gives the same empty list as one without records, so callers
  // cannot tell the two apart.
  if (!sys) return {};
  return read_deletion_records_at(sys->get(), keys, key_uid, vault_id);
}

}  // namespace qs
