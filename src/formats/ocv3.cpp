#include "formats/ocv3.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/byte_fields.hpp"
#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "base/paths.hpp"
#include "crypto/ct.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/random.hpp"
#include "files/temp_file.hpp"
#include "formats/format_common.hpp"
#include "formats/name_token.hpp"
#include "formats/output_file.hpp"
#include "formats/payload_stream.hpp"
#include "formats/sealed_record.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

namespace {

namespace ocv3_at {
constexpr std::size_t kVersion = 0;
constexpr std::size_t kReserved1 = 1;
constexpr std::size_t kKeyUid = 4;
constexpr std::size_t kFileObjectId = 20;
constexpr std::size_t kHeaderReserved = 28;
constexpr std::size_t kFlags = 36;
constexpr std::size_t kChunkSize = 40;
constexpr std::size_t kPlaintextLen = 44;
constexpr std::size_t kSliceOffset = 52;
constexpr std::size_t kSliceLen = 60;
constexpr std::size_t kReserved2 = 62;
constexpr std::size_t kNoncePrefix = 68;
constexpr std::size_t kBindingHash = 84;
constexpr std::size_t kNameLen = 116;
constexpr std::size_t kName = 118;
constexpr std::size_t kReserved3 = 238;
static_assert(kReserved3 + 18 == kHeaderV3Len);
static_assert(kName + kHeaderNameLen == kReserved3);
}  // namespace ocv3_at

static_assert(labels::kOcv3FileKey.size() == 22 && labels::kOcv3Payload.size() == 22);
static_assert(kHeaderV3Len + 16 == kHeaderV3BlockLen);

// The fields of HeaderV3 at their offsets.
template <class H, class F>
void header_v3_fields(H& h, F&& f) {
  f(ocv3_at::kVersion, h.version);
  f(ocv3_at::kReserved1, h.reserved_1);
  f(ocv3_at::kKeyUid, h.key_uid);
  f(ocv3_at::kFileObjectId, h.file_object_id);
  f(ocv3_at::kHeaderReserved, h.header_reserved);
  f(ocv3_at::kFlags, h.flags);
  f(ocv3_at::kChunkSize, h.chunk_size);
  f(ocv3_at::kPlaintextLen, h.plaintext_len);
  f(ocv3_at::kSliceOffset, h.slice_offset);
  f(ocv3_at::kSliceLen, h.slice_len);
  f(ocv3_at::kReserved2, h.reserved_2);
  f(ocv3_at::kNoncePrefix, h.nonce_prefix);
  f(ocv3_at::kBindingHash, h.binding_hash);
  f(ocv3_at::kNameLen, h.name_len);
  f(ocv3_at::kName, h.name);
  f(ocv3_at::kReserved3, h.reserved_3);
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key file's key_len, from its header.
std::expected<std::uint64_t, std::string> read_key_len(const KeyFile& key) {
  if (const IoError* e = key.open_error()) return fail("open key", *e);
  const auto& header = key.parsed_header();
  if (!header) {
    if (const auto* io = std::get_if<KeyHeaderError::Io>(&header.error().v))
      return std::unexpected("read key header: " + io->text);
    return std::unexpected("parse key header: " + header.error().display());
  }
  return header->key_len;
}

// Reads and checks prefix and header block of an open file (from offset 0).
std::expected<Ocv3HeaderInfo, std::string> open_header_at(const IntegrityKeys& keys, int fd,
                                                          const std::filesystem::path& path,
                                                          const std::optional<std::vector<std::uint8_t>>& token) {
  auto len = fd_size(fd);
  if (!len) return fail("stat OCV3", len.error());
  std::array<std::uint8_t, kFilePrefixLen> prefix_bytes{};
  if (auto ok = pread_exact(fd, prefix_bytes, 0); !ok) return fail("read prefix", ok.error());
  auto prefix = check_ocv3_magic_version(prefix_bytes);
  if (!prefix) return std::unexpected(prefix.error());
  std::array<std::uint8_t, kHeaderV3BlockLen> block{};
  if (auto ok = pread_exact(fd, block, kFilePrefixLen); !ok) return fail("read header_block", ok.error());
  const auto ad = header_aad(prefix->key_uid, prefix->prefix_reserved, prefix->file_object_id, kAadKindV3);
  auto header = open_header_v3(block, keys, ad);
  if (!header) return std::unexpected(header.error());
  if (!header->plain_name()) {
    auto bound = binding_token(token, path, "decode token from name (required by OCV3 token binding)");
    if (!bound) return std::unexpected(bound.error());
    if (!ct_equal(name_token_digest(*bound), header->binding_hash))
      return std::unexpected("OCV3 token binding failed (filename token does not match header)");
  }
  if (header->key_uid != prefix->key_uid) return std::unexpected("OCV3 header key_uid mismatch");
  if (header->file_object_id != prefix->file_object_id) return std::unexpected("OCV3 header file_object_id mismatch");
  if (*len < kOcv3PayloadOffset) return std::unexpected("truncated OCV3 file");
  return Ocv3HeaderInfo{prefix->key_uid, prefix->prefix_reserved, prefix->file_object_id, std::move(*header),
                        kOcv3PayloadOffset};
}

struct Identity {
  std::uint64_t file_object_id;
  std::uint64_t slice_offset;
};

// An existing target that opens under these keys and this name keeps its
// identity and slice (so its file key); anything else gets new ones.
std::expected<Identity, std::string> choose_identity(const IntegrityKeys& keys, const KeyFile& key,
                                                     const std::filesystem::path& target,
                                                     const std::optional<std::vector<std::uint8_t>>& token) {
  if (auto existing = open_ocv3_header(keys, target, token))
    return Identity{existing->file_object_id, existing->header.slice_offset};
  auto key_len = read_key_len(key);
  if (!key_len) return std::unexpected(key_len.error());
  auto slice_offset = random_slice_offset(*key_len);
  if (!slice_offset) return std::unexpected(slice_offset.error());
  std::uint64_t id = random_u64();
  if (id == 0) id = 1;
  return Identity{id, *slice_offset};
}

std::expected<std::filesystem::path, std::string> encrypt_ocv3(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t prefix_reserved,
    std::uint64_t header_reserved, bool plain_name) {
  auto input_st = stat_path(input);
  if (!input_st) return fail("stat input", input_st.error());
  if (!S_ISREG(input_st->st_mode)) return std::unexpected("input is not a file");
  const std::uint64_t plaintext_len = static_cast<std::uint64_t>(input_st->st_size);
  auto file_name = formats::input_file_name(input);
  if (!file_name) return std::unexpected(file_name.error());

  std::optional<std::vector<std::uint8_t>> token_bytes;
  std::string out_name;
  if (plain_name) {
    out_name = *file_name + ".orvx";
  } else {
    auto token = make_name_token(keys, key_uid, prefix_reserved, *file_name);
    if (!token) return std::unexpected(token.error());
    out_name = token->text + ".orvx";
    token_bytes = std::move(token->bytes);
  }
  const std::filesystem::path folder = formats::writer_folder(out_dir, input);
  if (auto ok = create_folders(folder); !ok) return fail("create out dir", folder, ok.error());
  const std::filesystem::path target = folder / out_name;

  auto identity = choose_identity(keys, key, target, token_bytes);
  if (!identity) return std::unexpected(identity.error());

  HeaderV3 header;
  header.key_uid = key_uid;
  header.file_object_id = identity->file_object_id;
  header.header_reserved = header_reserved;
  header.flags = plain_name ? kOcv3FlagPlainName : 0;
  header.chunk_size = kOcv3ChunkSize;
  header.plaintext_len = plaintext_len;
  header.slice_offset = identity->slice_offset;
  header.slice_len = kOcv3SliceLen;
  os_random(header.nonce_prefix);
  header.binding_hash = name_token_digest(plain_name ? text_bytes(*file_name) : std::span<const std::uint8_t>(*token_bytes));
  const std::string display = display_name_v3(*file_name);
  header.name_len = static_cast<std::uint16_t>(display.size());
  std::copy(display.begin(), display.end(), header.name.begin());

  const FilePrefix prefix{kMagicOcv3, kFilePrefixVersion, {}, key_uid, prefix_reserved, header.file_object_id};
  const auto ad = header_aad(key_uid, prefix_reserved, header.file_object_id, kAadKindV3);
  auto block = seal_header_v3(header, keys, ad);
  if (!block) return std::unexpected(block.error());

  auto slice = key.slice64(kKeyHeaderLen, header.slice_offset);
  if (!slice) return std::unexpected(slice.error());
  const SecretBytes file_key = derive_file_aead_key(slice->span(), key_uid, prefix_reserved, header.file_object_id);
  slice->clear();
  const auto aad = payload_aad(key_uid, prefix_reserved, header.file_object_id, header);

  if (auto ok = refuse_same_file(target, {&*input_st, key.identity()}); !ok)
    return std::unexpected(ok.error().text);
  auto tmp = TempFile::create_in(folder, "ocv3");
  if (!tmp) return fail("create tmp", folder, tmp.error());
  FdSink out(tmp->fd());
  if (auto ok = out.write_all(build_file_prefix(prefix)); !ok) return fail("write prefix", ok.error());
  if (auto ok = out.write_all(*block); !ok) return fail("write header_block", ok.error());

  auto in_fd = formats::open_read(input);
  if (!in_fd) return fail("open input", in_fd.error());
  FdSource in(in_fd->get());
  if (auto ok = encrypt_payload_chunks(file_key.span(), header.nonce_prefix, aad, kOcv3ChunkSize, plaintext_len, in,
                                       out);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = formats::finish_output(out, *tmp, target); !ok) return std::unexpected(ok.error());
  return target;
}

}  // namespace

HeaderV3::~HeaderV3() { secure_zero(nonce_prefix); }

std::array<std::uint8_t, kHeaderV3Len> serialize_header_v3(const HeaderV3& h) {
  return write_fields<kHeaderV3Len>(h, [](auto& r, auto&& f) { header_v3_fields(r, f); });
}

HeaderV3 parse_header_v3(std::span<const std::uint8_t, kHeaderV3Len> b) {
  return read_fields<HeaderV3>(b, [](auto& r, auto&& f) { header_v3_fields(r, f); });
}

std::expected<PrefixV3, std::string> check_ocv3_magic_version(std::span<const std::uint8_t, kFilePrefixLen> bytes) {
  PrefixV3 p = parse_file_prefix(bytes);
  if (p.magic != kMagicOcv3) return std::unexpected("bad magic for OCV3");
  if (p.version != kFilePrefixVersion) return std::unexpected(fmt::format("unsupported OCV3 version {}", p.version));
  return p;
}

std::expected<std::vector<std::uint8_t>, std::string> seal_header_v3(const HeaderV3& header, const IntegrityKeys& keys,
                                                                     std::span<const std::uint8_t> ad) {
  auto plain = serialize_header_v3(header);
  ZeroOnExit wipe(plain);
  auto sealed = seal_record(keys.header_key(), ad, plain);
  if (!sealed) return std::unexpected("SIV header encrypt (OCV3): " + sealed.error().text);
  return std::move(*sealed);
}

std::expected<HeaderV3, std::string> open_header_v3(std::span<const std::uint8_t> block, const IntegrityKeys& keys,
                                                    std::span<const std::uint8_t> ad) {
  auto plain = open_record(keys.header_key(), ad, block);
  if (!plain) return std::unexpected("SIV header decrypt (OCV3): " + plain.error().text);
  if (plain->size() != kHeaderV3Len)
    return std::unexpected(fmt::format("HeaderV3 wrong size: expected {} got {}", kHeaderV3Len, plain->size()));
  HeaderV3 h = parse_header_v3(std::span<const std::uint8_t, kHeaderV3Len>(plain->data(), kHeaderV3Len));
  if (h.version != kHeaderV3Version) return std::unexpected(fmt::format("unsupported HeaderV3 version {}", h.version));
  return h;
}

SecretBytes derive_file_aead_key(std::span<const std::uint8_t> slice, const KeyUid& key_uid,
                                 std::uint64_t prefix_reserved, std::uint64_t file_object_id) {
  std::array<std::uint8_t, kOcv3FileKeyInfoLen> info{};
  put_field(info, 0, labels::kOcv3FileKey);
  put_field(info, 22, key_uid);
  put_u64le(info, 38, prefix_reserved);
  put_u64le(info, 46, file_object_id);
  // HKDF-SHA256 cannot fail for a 32-byte output.
  auto key = hkdf_sha256(slice, {}, info, kOcv3FileKeyLen);
  return key ? std::move(*key) : SecretBytes();
}

std::array<std::uint8_t, kOcv3PayloadAadLen> payload_aad(const KeyUid& key_uid, std::uint64_t prefix_reserved,
                                                         std::uint64_t file_object_id, const HeaderV3& header) {
  std::array<std::uint8_t, kOcv3PayloadAadLen> ad{};
  put_field(ad, 0, labels::kOcv3Payload);
  put_field(ad, 22, key_uid);
  put_u64le(ad, 38, prefix_reserved);
  put_u64le(ad, 46, file_object_id);
  put_field(ad, 54, header.binding_hash);
  put_u32le(ad, 86, header.chunk_size);
  put_u64le(ad, 90, header.plaintext_len);
  return ad;
}

std::expected<std::filesystem::path, std::string> encrypt_ocv3_file(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t prefix_reserved,
    std::uint64_t header_reserved) {
  return encrypt_ocv3(keys, key, input, out_dir, key_uid, prefix_reserved, header_reserved, false);
}

std::expected<std::filesystem::path, std::string> encrypt_ocv3_plain_name(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t prefix_reserved,
    std::uint64_t header_reserved) {
  return encrypt_ocv3(keys, key, input, out_dir, key_uid, prefix_reserved, header_reserved, true);
}

std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys,
                                                            const std::filesystem::path& path,
                                                            const std::optional<std::vector<std::uint8_t>>& token) {
  auto fd = formats::open_read(path);
  if (!fd) return fail("open OCV3", fd.error());
  return open_header_at(keys, fd->get(), path, token);
}

std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys, const EncryptedFile& file,
                                                            const std::optional<std::vector<std::uint8_t>>& token) {
  return open_header_at(keys, file.get(), file.path, token);
}

std::expected<Ocv3HeaderInfo, std::string> decrypt_ocv3_file(const IntegrityKeys& keys, KeyFile& key,
                                                             const EncryptedFile& encrypted,
                                                             const std::filesystem::path& output,
                                                             const std::optional<std::vector<std::uint8_t>>& token) {
  // One open file serves the header checks, the length rule and the payload.
  const int fd = encrypted.get();
  auto info = open_header_at(keys, fd, encrypted.path, token);
  if (!info) return info;
  const HeaderV3& h = info->header;

  auto slice = key.slice64(kKeyHeaderLen, h.slice_offset);
  if (!slice) return std::unexpected(slice.error());
  const SecretBytes file_key = derive_file_aead_key(slice->span(), info->key_uid, info->prefix_reserved,
                                                    info->file_object_id);
  slice->clear();
  const auto aad = payload_aad(info->key_uid, info->prefix_reserved, info->file_object_id, h);

  auto enc_st = stat_fd(fd);
  if (!enc_st) return fail("stat encrypted", enc_st.error());
  const auto file_len = static_cast<std::uint64_t>(enc_st->st_size);
  if (h.plaintext_len != 0 && h.chunk_size == 0) return std::unexpected("chunk_size must be > 0");
  const auto stored = h.plaintext_len == 0 ? std::optional<std::uint64_t>(0)
                                           : payload_stored_len(h.plaintext_len, h.chunk_size);
  std::uint64_t expected = 0;
  if (!stored || __builtin_add_overflow(*stored, kOcv3PayloadOffset, &expected) || file_len != expected)
    return std::unexpected("OCV3 file length mismatch (truncated or malformed)");
  if (::lseek(fd, static_cast<off_t>(kOcv3PayloadOffset), SEEK_SET) < 0)
    return fail("seek payload", IoError::from_errno(errno));

  if (auto ok = refuse_same_file(output, {&*enc_st, key.identity()}); !ok)
    return std::unexpected(ok.error().text);
  const std::filesystem::path folder = folder_of(output);
  if (!output.parent_path().empty())
    if (auto ok = create_folders(folder); !ok) return fail("create output dir", folder, ok.error());
  auto tmp = TempFile::create_in(folder, "dec");
  if (!tmp) return fail("create output", tmp.error());
  FdSource in(fd);
  FdSink out(tmp->fd());
  if (auto ok = decrypt_payload_chunks(file_key.span(), h.nonce_prefix, aad, h.chunk_size, h.plaintext_len, in, out);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = formats::finish_output(out, *tmp, output); !ok) return std::unexpected(ok.error());
  return info;
}

}  // namespace qs
