/*
 * Turns the 128-byte key-file header into a KeyHeader and back, with one field list driving both
 * directions so that reading and writing cannot disagree on the layout. Reading goes from a
 * descriptor into a fixed buffer and on to the parser, which checks size, magic, version, role and
 * checksum before it copies the fields out. Building runs the other way and adds the checksum
 * last, because it covers the bytes before it. The encryption block passes through as raw bytes
 * and takes on meaning in the KeyHeader accessors. Callers that need just the reportable fields go
 * by path and get a summary.
 */
#include "key_pad/key_header.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/byte_fields.hpp"
#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "base/paths.hpp"
#include "key_pad/key_pad_texts.hpp"

namespace qs {

namespace {
constexpr std::array<std::uint8_t, 4> kKeyMagic = {'O', 'T', 'P', 'K'};
constexpr std::array<std::uint8_t, 8> kEncMarker = {'Q', 'S', 'P', 'A', 'D', 'E', 'N', 'C'};
// Turns a whole-header offset into an index in enc_block: the chunk size at 60 becomes 60 - 48 =
// 12. An offset below 48 would wrap, as the type is unsigned.
constexpr std::size_t kBlock(std::size_t header_offset) { return header_offset - kEncBlockOffset; }

namespace key_at {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kRole = 5;
constexpr std::size_t kReserved = 6;  // u16, written as zero
constexpr std::size_t kKeyUid = 8;
constexpr std::size_t kKeyName = 24;
constexpr std::size_t kDongleName = 32;
constexpr std::size_t kKeyLen = 40;
// Moving one of these offsets so that fields overlap or leave a gap stops the build. The role
// byte's place between version and reserved is not covered.
static_assert(kMagic + kKeyMagic.size() == kVersion && kReserved + 2 == kKeyUid && kKeyUid + 16 == kKeyName &&
              kKeyName + 8 == kDongleName && kDongleName + 8 == kKeyLen && kKeyLen + 8 == kEncBlockOffset);
}  // namespace key_at

// The fields of KeyHeader at their offsets (magic and checksum apart).
template <class H, class F>
void key_header_fields(H& h, F&& f) {
  // The reserved u16 is missing from this list, so a parse followed by a build does not carry a
  // non-zero value over.
  f(key_at::kVersion, h.version);
  f(key_at::kRole, h.role);
  f(key_at::kKeyUid, h.key_uid);
  f(key_at::kKeyName, h.key_name);
  f(key_at::kDongleName, h.dongle_name);
  f(key_at::kKeyLen, h.key_len);
  f(kEncBlockOffset, h.enc_block);
}
}  // namespace

bool KeyHeader::is_encrypted() const {
  // A zero chunk size counts as not encrypted because the chunk count comes from dividing the pad
  // length by it.
  return std::equal(kEncMarker.begin(), kEncMarker.end(), enc_block.begin() + kBlock(kEncMarkerOffset)) &&
         get_u32le(enc_block, kBlock(kEncVersionOffset)) == kPadEncVersion && chunk_size() != 0;
}

std::uint32_t KeyHeader::chunk_size() const { return get_u32le(enc_block, kBlock(kEncChunkSizeOffset)); }

// Copies the bytes whether or not the marker is there, so the result means something only when
// is_encrypted() holds; the same goes for chunk_size().
NoncePrefix KeyHeader::nonce_prefix() const {
  NoncePrefix n{};
  std::copy_n(enc_block.begin() + kBlock(kEncNoncePrefixOffset), n.size(), n.begin());
  return n;
}

void KeyHeader::set_encryption(const NoncePrefix& nonce, std::uint32_t chunk) {
  // Marker, version, chunk size and nonce fill 32 of the 76 bytes; clearing first keeps old
  // content out of the other 44. The header checksum is not touched here: it is computed when
  // build_key_header runs.
  enc_block.fill(0);
  std::copy(kEncMarker.begin(), kEncMarker.end(), enc_block.begin() + kBlock(kEncMarkerOffset));
  put_u32le(enc_block, kBlock(kEncVersionOffset), kPadEncVersion);
  put_u32le(enc_block, kBlock(kEncChunkSizeOffset), chunk);
  std::copy(nonce.begin(), nonce.end(), enc_block.begin() + kBlock(kEncNoncePrefixOffset));
}

// The visitor has one overload for each alternative, so adding an error kind without its text
// fails to compile.
std::string KeyHeaderError::display() const {
  struct V {
    std::string operator()(const Io& e) { return step_text(kLeadIoError, e.text); }
    std::string operator()(const BadMagic& e) { return "bad magic: expected " + e.expected; }
    std::string operator()(const BadVersion& e) { return fmt::format("bad version {}", e.found); }
    std::string operator()(const BadRole& e) { return fmt::format("bad role {}", e.found); }
    std::string operator()(const BadChecksum& e) {
      return fmt::format("checksum mismatch expected={} found={}", e.expected, e.found);
    }
    std::string operator()(const WrongSize& e) {
      return fmt::format("wrong size expected={} found={}", e.expected, e.found);
    }
  };
  return std::visit(V{}, v);
}

std::string KeyHeaderError::debug() const {
  struct V {
    std::string operator()(const Io& e) { return "Io(" + debug_quoted(e.text) + ")"; }
    std::string operator()(const BadMagic& e) { return "BadMagic(" + debug_quoted(e.expected) + ")"; }
    std::string operator()(const BadVersion& e) { return fmt::format("BadVersion({})", e.found); }
    std::string operator()(const BadRole& e) { return fmt::format("BadRole({})", e.found); }
    std::string operator()(const BadChecksum& e) {
      // Doubled braces are fmt's escape and print as single ones.
      return fmt::format("BadChecksum {{ expected: {}, found: {} }}", e.expected, e.found);
    }
    std::string operator()(const WrongSize& e) {
      return fmt::format("WrongSize {{ expected: {}, found: {} }}", e.expected, e.found);
    }
  };
  return std::visit(V{}, v);
}

KeyHeaderResult<KeyHeader> parse_key_header(std::span<const std::uint8_t> b) {
  auto fail = [](auto e) { return std::unexpected(KeyHeaderError{e}); };
  // Comes first because the magic comparison and the fixed offsets below read without bounds
  // checks of their own.
  if (b.size() != kKeyHeaderLen) return fail(KeyHeaderError::WrongSize{kKeyHeaderLen, b.size()});
  if (!std::equal(kKeyMagic.begin(), kKeyMagic.end(), b.begin())) return fail(KeyHeaderError::BadMagic{"OTPK"});
  const std::uint8_t version = b[key_at::kVersion];
  const std::uint8_t role = b[key_at::kRole];
  // Version and role are judged before the checksum, so a header with version 2 is reported as a
  // bad version even when its checksum does not match either.
  if (version != kKeyVersion) return fail(KeyHeaderError::BadVersion{version});
  if (role != kRoleMaster && role != kRoleSlave) return fail(KeyHeaderError::BadRole{role});
  std::uint32_t computed = fnv1a32(b.first(kKeyChecksumOffset));
  std::uint32_t stored = get_u32le(b, kKeyChecksumOffset);
  // In the error, expected is the value computed from bytes 0 to 123 and found is the one stored
  // in the file.
  if (computed != stored) return fail(KeyHeaderError::BadChecksum{computed, stored});
  return read_fields<KeyHeader>(b.first<kKeyHeaderLen>(), [](auto& r, auto&& f) { key_header_fields(r, f); });
}

std::array<std::uint8_t, kKeyHeaderLen> build_key_header(const KeyHeader& h) {
  auto out = write_fields<kKeyHeaderLen>(h, [](auto& r, auto&& f) { key_header_fields(r, f); });
  put_field(out, key_at::kMagic, kKeyMagic);
  // Must stay the last write: a byte changed before offset 124 after this would make the parser
  // refuse the header.
  put_u32le(out, kKeyChecksumOffset, fnv1a32(std::span(out).first(kKeyChecksumOffset)));
  return out;
}

KeyHeaderResult<KeyHeader> read_key_header(int fd) {
  std::array<std::uint8_t, kKeyHeaderLen> buf{};
  // A file shorter than the header ends here as an Io error, not as WrongSize, since the parser is
  // handed the full buffer.
  if (auto r = read_exact(fd, buf); !r) return std::unexpected(KeyHeaderError{KeyHeaderError::Io{r.error().text}});
  return parse_key_header(buf);
}

KeySummary summary_of(const KeyHeader& h) {
  KeySummary s;
  s.key_uid = h.key_uid;
  s.key_len = h.key_len;
  s.key_name = h.key_name;
  s.dongle_name = h.dongle_name;
  // Whatever is not the master byte maps to Slave. After parsing only 1 and 2 are possible, but a
  // hand-filled header keeps its real value in role_byte alone.
  s.role = h.role == kRoleMaster ? KeyRole::Master : KeyRole::Slave;
  s.role_byte = h.role;
  return s;
}

IoResult<KeySummary> read_key_summary_at(const std::filesystem::path& path) {
  auto fd = open_regular_fd(to_long_path(path), O_RDONLY);
  if (!fd) return io_fail(fd.error());
  auto h = read_key_header(fd->get());
  // The header error becomes one line of text, for example "key: bad version 2"; a failure to open
  // the file is passed on without that lead.
  if (!h) return io_fail(IoError::invalid_data(step_text(kLeadKey, h.error().display())));
  return summary_of(*h);
}

}  // namespace qs
