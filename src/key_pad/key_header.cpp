#include "key_pad/key_header.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "base/paths.hpp"

namespace qs {

namespace {
constexpr std::array<std::uint8_t, 4> kKeyMagic = {'O', 'T', 'P', 'K'};
constexpr std::array<std::uint8_t, 8> kEncMarker = {'Q', 'S', 'P', 'A', 'D', 'E', 'N', 'C'};
constexpr std::size_t kBlock(std::size_t header_offset) { return header_offset - kEncBlockOffset; }
}  // namespace

bool KeyHeader::is_encrypted() const {
  return std::equal(kEncMarker.begin(), kEncMarker.end(), enc_block.begin() + kBlock(kEncMarkerOffset)) &&
         get_u32le(enc_block, kBlock(kEncVersionOffset)) == kPadEncVersion && chunk_size() != 0;
}

std::uint32_t KeyHeader::chunk_size() const { return get_u32le(enc_block, kBlock(kEncChunkSizeOffset)); }

NoncePrefix KeyHeader::nonce_prefix() const {
  NoncePrefix n{};
  std::copy_n(enc_block.begin() + kBlock(kEncNoncePrefixOffset), n.size(), n.begin());
  return n;
}

void KeyHeader::set_encryption(const NoncePrefix& nonce, std::uint32_t chunk) {
  enc_block.fill(0);
  std::copy(kEncMarker.begin(), kEncMarker.end(), enc_block.begin() + kBlock(kEncMarkerOffset));
  put_u32le(enc_block, kBlock(kEncVersionOffset), kPadEncVersion);
  put_u32le(enc_block, kBlock(kEncChunkSizeOffset), chunk);
  std::copy(nonce.begin(), nonce.end(), enc_block.begin() + kBlock(kEncNoncePrefixOffset));
}

std::string KeyHeaderError::display() const {
  struct V {
    std::string operator()(const Io& e) { return "io error: " + e.text; }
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
  if (b.size() != kKeyHeaderLen) return fail(KeyHeaderError::WrongSize{kKeyHeaderLen, b.size()});
  if (!std::equal(kKeyMagic.begin(), kKeyMagic.end(), b.begin())) return fail(KeyHeaderError::BadMagic{"OTPK"});
  if (b[4] != kKeyVersion) return fail(KeyHeaderError::BadVersion{b[4]});
  if (b[5] != kRoleMaster && b[5] != kRoleSlave) return fail(KeyHeaderError::BadRole{b[5]});
  std::uint32_t computed = fnv1a32(b.first(kKeyChecksumOffset));
  std::uint32_t stored = get_u32le(b, kKeyChecksumOffset);
  if (computed != stored) return fail(KeyHeaderError::BadChecksum{computed, stored});

  KeyHeader h;
  h.version = b[4];
  h.role = b[5];
  std::copy_n(b.begin() + 8, 16, h.key_uid.begin());
  std::copy_n(b.begin() + 24, 8, h.key_name.begin());
  std::copy_n(b.begin() + 32, 8, h.dongle_name.begin());
  h.key_len = get_u64le(b, 40);
  std::copy_n(b.begin() + kEncBlockOffset, kEncBlockLen, h.enc_block.begin());
  return h;
}

std::array<std::uint8_t, kKeyHeaderLen> build_key_header(const KeyHeader& h) {
  std::array<std::uint8_t, kKeyHeaderLen> out{};
  std::copy(kKeyMagic.begin(), kKeyMagic.end(), out.begin());
  out[4] = h.version;
  out[5] = h.role;
  put_u16le(out, 6, 0);
  std::copy(h.key_uid.begin(), h.key_uid.end(), out.begin() + 8);
  std::copy(h.key_name.begin(), h.key_name.end(), out.begin() + 24);
  std::copy(h.dongle_name.begin(), h.dongle_name.end(), out.begin() + 32);
  put_u64le(out, 40, h.key_len);
  std::copy(h.enc_block.begin(), h.enc_block.end(), out.begin() + kEncBlockOffset);
  put_u32le(out, kKeyChecksumOffset, fnv1a32(std::span(out).first(kKeyChecksumOffset)));
  return out;
}

KeyHeaderResult<KeyHeader> read_key_header(int fd) {
  std::array<std::uint8_t, kKeyHeaderLen> buf{};
  if (auto r = read_exact(fd, buf); !r) return std::unexpected(KeyHeaderError{KeyHeaderError::Io{r.error().text}});
  return parse_key_header(buf);
}

IoResult<KeySummary> read_key_summary_at(const std::filesystem::path& path) {
  auto fd = open_fd(to_long_path(path), O_RDONLY);
  if (!fd) return io_fail(fd.error());
  auto h = read_key_header(fd->get());
  if (!h) return io_fail(IoError::invalid_data("key: " + h.error().display()));
  KeySummary s;
  s.key_uid = h->key_uid;
  s.key_len = h->key_len;
  s.key_name = h->key_name;
  s.dongle_name = h->dongle_name;
  s.role = h->role == kRoleMaster ? KeyRole::Master : KeyRole::Slave;
  s.role_byte = h->role;
  return s;
}

}  // namespace qs
