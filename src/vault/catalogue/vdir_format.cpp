/*
 * Turns catalogue bodies into a VaultDirectory and back. parse_vdir_body reads the header first,
 * because its version picks the vault entry layout and its counts say how many vaults, then
 * locations, follow. The parsers share one ByteCursor, so each starts where the one before
 * stopped, and the first error ends the parse. serialize_vdir checks counts and text, then writes
 * the same order, in version 2 only. The tag from vdir_hmac is not part of the body.
 */
#include "vault/catalogue/vdir_format.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/byte_writer.hpp"
#include "base/le_bytes.hpp"
#include "base/text.hpp"
#include "formats/name_token.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace {

constexpr std::array<std::uint8_t, 4> kVdirMagic = {'V', 'D', 'I', 'R'};
constexpr std::size_t kVdirInitialBuffer = 4096;

// Unwraps one read into `out`, or returns its error from the enclosing parser.
#define QS_VDIR_READ(out, expr)              \
  do {                                       \
    auto qs_r = (expr);                      \
    if (!qs_r) return io_fail(qs_r.error()); \
    (out) = *qs_r;                           \
  } while (0)

// Ties the writer's string limit to the format's: changing one alone stops the build.
static_assert(ByteWriter::kMaxString == kVdirMaxStringBytes);

// Both versions share this layout except for the two flags before `deleted`. Without them,
// requires_pin and requires_totp keep the defaults of VaultEntry.
IoResult<VaultEntry> parse_vault_entry(ByteCursor& cur, bool with_auth_flags) {
  VaultEntry e;
  QS_VDIR_READ(e.vault_id, cur.u64());
  QS_VDIR_READ(e.name, read_u16_string(cur));
  QS_VDIR_READ(e.entry_version, cur.u32());
  QS_VDIR_READ(e.created_unix, cur.u64());
  QS_VDIR_READ(e.updated_unix, cur.u64());
  QS_VDIR_READ(e.storage_count, cur.u16());
  if (with_auth_flags) {
    QS_VDIR_READ(e.requires_pin, cur.flag());
    QS_VDIR_READ(e.requires_totp, cur.flag());
  }
  QS_VDIR_READ(e.deleted, cur.flag());
  return e;
}

// Deleted entries are checked as well, since the parser reads their text like that of the others.
bool all_text_utf8(const VaultDirectory& dir) {
  for (const auto& v : dir.vaults)
    if (!is_valid_utf8(v.name)) return false;
  for (const auto& l : dir.locations)
    if (!is_valid_utf8(l.locator) || !is_valid_utf8(l.display_name)) return false;
  return true;
}

}  // namespace

std::string_view location_kind_name(LocationKind kind) {
  switch (kind) {
    case LocationKind::Local:
      return "Local";
    case LocationKind::ExternalDrive:
      return "ExternalDrive";
    case LocationKind::GoogleDrive:
      return "GoogleDrive";
    case LocationKind::Dropbox:
      return "Dropbox";
    case LocationKind::OneDrive:
      return "OneDrive";
  }
  return "Local";
}

std::optional<LocationKind> location_kind_from_byte(std::uint8_t value) {
  // The range is checked before the cast, so a byte above the highest kind never becomes a
  // LocationKind.
  if (value > kMaxLocationKind) return std::nullopt;
  return static_cast<LocationKind>(value);
}

// The length prefix counts bytes, not characters: "é" is stored with length 2. A length of 0 gives
// an empty string.
IoResult<std::string> read_u16_string(ByteCursor& cur) {
  std::uint16_t len = 0;
  QS_VDIR_READ(len, cur.u16());
  std::span<const std::uint8_t> raw;
  QS_VDIR_READ(raw, cur.take(len));
  std::string text(raw.begin(), raw.end());
  if (std::string fault = utf8_fault(text); !fault.empty())
    return io_fail(IoError::invalid_data(step_text(kLeadUtf8, fault)));
  return text;
}

IoResult<VaultDirectory> parse_vdir_header(ByteCursor& cur) {
  auto underflow = [] { return io_fail(IoError::invalid_data(std::string(kBufferUnderflow))); };
  if (cur.remaining() < kVdirMagic.size()) return underflow();
  // Peeking through a copy leaves `cur` at the magic, which the full header read below takes
  // again. Checking the magic before the full length makes a short buffer of foreign data fail as
  // bad magic, not as an underflow.
  ByteCursor peek = cur;
  auto magic = peek.take(kVdirMagic.size());
  if (!std::equal(kVdirMagic.begin(), kVdirMagic.end(), magic->begin()))
    return io_fail(IoError::invalid_data("VDIR bad magic"));
  if (cur.remaining() < kVdirHeaderLen) return underflow();
  // The length check above is what allows this result to be dereferenced untested.
  auto head = *cur.take(kVdirHeaderLen);

  VaultDirectory dir;
  dir.version = head[4];
  // Offsets count from the magic: bytes 0 to 3 hold it, 4 the version, 5 to 8 the generation, 9 to
  // 12 the two counts and 13 to 28 the two times.
  dir.generation = get_u32le(head, 5);
  dir.vault_count = get_u16le(head, 9);
  dir.location_count = get_u16le(head, 11);
  dir.created_unix = get_u64le(head, 13);
  dir.updated_unix = get_u64le(head, 21);
  std::copy_n(head.begin() + kVdirReservedOffset, kVdirReservedLen, dir.reserved.begin());
  if (dir.version != kVdirVersion1 && dir.version != kVdirVersion2)
    return io_fail(IoError::invalid_data(fmt::format("unsupported VDIR version {}", dir.version)));
  return dir;
}

IoResult<VaultEntry> parse_vault_entry_v1(ByteCursor& cur) { return parse_vault_entry(cur, false); }
IoResult<VaultEntry> parse_vault_entry_v2(ByteCursor& cur) { return parse_vault_entry(cur, true); }

IoResult<LocationEntry> parse_location_entry(ByteCursor& cur) {
  LocationEntry e;
  std::uint8_t kind = 0;
  QS_VDIR_READ(e.vault_id, cur.u64());
  QS_VDIR_READ(e.target_id, cur.u16());
  QS_VDIR_READ(kind, cur.u8());
  QS_VDIR_READ(e.priority, cur.u8());
  QS_VDIR_READ(e.active, cur.flag());
  // The kind is judged after the fields up to `active` are read, so an entry cut off before that
  // point reports the read error instead.
  auto k = location_kind_from_byte(kind);
  if (!k) return io_fail(IoError::invalid_data("bad location kind"));
  e.kind = *k;
  QS_VDIR_READ(e.locator, read_u16_string(cur));
  QS_VDIR_READ(e.display_name, read_u16_string(cur));
  QS_VDIR_READ(e.created_unix, cur.u64());
  QS_VDIR_READ(e.updated_unix, cur.u64());
  QS_VDIR_READ(e.deleted, cur.flag());
  return e;
}

IoResult<VaultDirectory> parse_vdir_body(std::span<const std::uint8_t> body) {
  ByteCursor cur(body);
  auto dir = parse_vdir_header(cur);
  if (!dir) return dir;
  // The count comes from a 16-bit field, so a wrong one reserves room for at most 65535 entries;
  // the loop then fails once the bytes run out.
  dir->vaults.reserve(dir->vault_count);
  for (std::size_t i = 0; i < dir->vault_count; ++i) {
    auto e = dir->version == kVdirVersion1 ? parse_vault_entry_v1(cur) : parse_vault_entry_v2(cur);
    if (!e) return io_fail(e.error());
    dir->vaults.push_back(std::move(*e));
  }
  dir->locations.reserve(dir->location_count);
  for (std::size_t i = 0; i < dir->location_count; ++i) {
    auto e = parse_location_entry(cur);
    if (!e) return io_fail(e.error());
    dir->locations.push_back(std::move(*e));
  }
  return dir;
}

IoResult<std::vector<std::uint8_t>> serialize_vdir(const VaultDirectory& dir) {
  // The counts are separate fields that callers must keep in step with the vectors. With 3 vaults
  // and a vault_count of 2, the parser would take the third vault for a location.
  if (dir.vault_count != dir.vaults.size() || dir.location_count != dir.locations.size())
    return io_fail(IoError::invalid_input("VDIR counts do not match its entries"));
  // The reader refuses text that is not UTF-8, which would make the whole
  // catalogue unreadable.
  if (!all_text_utf8(dir)) return io_fail(IoError::invalid_input("VDIR text not utf8"));

  ByteWriter w(kVdirInitialBuffer);
  w.bytes(kVdirMagic);
  // The version written ignores dir.version: a catalogue loaded as version 1 is saved as version
  // 2, with both auth flags added to each vault.
  w.put(kVdirVersion2);
  w.put(dir.generation);
  w.put(dir.vault_count);
  w.put(dir.location_count);
  w.put(dir.created_unix);
  w.put(dir.updated_unix);
  w.bytes(dir.reserved);
  // Field order and widths here must match parse_vault_entry with its flags, and the next loop
  // must match parse_location_entry; nothing in the bytes marks where a field starts.
  for (const auto& v : dir.vaults) {
    w.put(v.vault_id);
    w.string(v.name);
    w.put(v.entry_version);
    w.put(v.created_unix);
    w.put(v.updated_unix);
    w.put(v.storage_count);
    w.flag(v.requires_pin);
    w.flag(v.requires_totp);
    w.flag(v.deleted);
  }
  for (const auto& l : dir.locations) {
    w.put(l.vault_id);
    w.put(l.target_id);
    w.put(static_cast<std::uint8_t>(l.kind));
    w.put(l.priority);
    w.flag(l.active);
    w.string(l.locator);
    w.string(l.display_name);
    w.put(l.created_unix);
    w.put(l.updated_unix);
    w.flag(l.deleted);
  }
  return w.take();
}

// Saving and checking a catalogue both compute the tag here, over the body alone.
HmacSha256Tag vdir_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes) {
  return hmac_sha256(key, bytes);
}

#undef QS_VDIR_READ

}  // namespace qs
