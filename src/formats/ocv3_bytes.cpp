/*
 * Builds and reads the sealed form of a file: a clear prefix, an encrypted header and a chunked
 * payload. The prefix's identity goes into the header's associated data, the file-key derivation
 * and the payload's associated data, so the parts of different files cannot be mixed. Writing
 * fills the header completely, seals it, derives the file key from a pad slice and then streams
 * the chunks. Reading runs the other way: the header must open and match its prefix before its
 * slice offset and lengths are used to reach the payload. Both directions build the associated
 * data and the key with the same helpers, so a change there affects existing files.
 */
#include "formats/ocv3_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/byte_fields.hpp"
#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "base/text.hpp"
#include "crypto/ct.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/random.hpp"
#include "formats/format_texts.hpp"
#include "formats/name_token.hpp"
#include "formats/output_file.hpp"
#include "formats/payload_stream.hpp"
#include "formats/sealed_record.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

namespace {

namespace ocv3_at {
// Byte offsets in the serialized header, each field starting where the one before it ends: the
// 16-byte key uid at 4 ends at 20, where the file object id starts. Moving one changes the stored
// format.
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
// Pins the end of the layout: 238 + 18 = 256, and the name field fills 118 up to 238, which is 120
// bytes.
static_assert(kReserved3 + 18 == kHeaderV3Len);
static_assert(kName + kHeaderNameLen == kReserved3);
}  // namespace ocv3_at

// The derivation info and the payload's associated data both place the key uid at the fixed offset
// 22, right behind the label. A label of another length would overlap it or leave a gap.
static_assert(labels::kOcv3FileKey.size() == 22 && labels::kOcv3Payload.size() == 22);
// Sealing adds 16 bytes to the header: 256 + 16 = 272.
static_assert(kHeaderV3Len + 16 == kHeaderV3BlockLen);

// The fields of HeaderV3 at their offsets.
template <class H, class F>
void header_v3_fields(H& h, F&& f) {
  // Writing and parsing both walk this one list, so a field added or moved here changes both
  // directions together.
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

// The file key of the slice a header names, for the file's identity.
std::expected<SecretBytes, std::string> ocv3_file_key(KeyFile& key, const KeyUid& key_uid,
                                                      std::uint64_t prefix_reserved, std::uint64_t file_object_id,
                                                      std::uint64_t slice_offset) {
  // The offset counts from the end of the key file's header: slice_offset 1000 means the 64 bytes
  // at 1128 to 1191 of the key file.
  auto slice = key.slice64(kKeyHeaderLen, slice_offset);
  if (!slice) return std::unexpected(slice.error());
  SecretBytes file_key = derive_file_aead_key(slice->span(), key_uid, prefix_reserved, file_object_id);
  // The raw pad bytes are wiped as soon as the key is derived; only the derived key leaves this
  // function.
  slice->clear();
  return file_key;
}

}  // namespace

// Each copy wipes its own nonce prefix. Because the class declares its destructor and copy
// operations, it has no move, so std::move on a header makes a copy.
HeaderV3::~HeaderV3() { secure_zero(nonce_prefix); }

std::array<std::uint8_t, kHeaderV3Len> serialize_header_v3(const HeaderV3& h) {
  return write_fields<kHeaderV3Len>(h, [](auto& r, auto&& f) { header_v3_fields(r, f); });
}

HeaderV3 parse_header_v3(std::span<const std::uint8_t, kHeaderV3Len> b) {
  // Checks nothing: reserved bytes, flags and lengths come back as stored. open_header_v3 checks
  // the version, and the other checks belong to later steps.
  return read_fields<HeaderV3>(b, [](auto& r, auto&& f) { header_v3_fields(r, f); });
}

std::expected<PrefixV3, std::string> check_ocv3_magic_version(std::span<const std::uint8_t, kFilePrefixLen> bytes) {
  PrefixV3 p = parse_file_prefix(bytes);
  // Magic comes before version, so a file of another format is reported as such and not as an
  // unsupported version.
  if (p.magic != kMagicOcv3) return std::unexpected("bad magic for OCV3");
  if (p.version != kFilePrefixVersion) return std::unexpected(fmt::format("unsupported OCV3 version {}", p.version));
  return p;
}

std::expected<std::vector<std::uint8_t>, std::string> seal_header_v3(const HeaderV3& header, const IntegrityKeys& keys,
                                                                     std::span<const std::uint8_t> ad) {
  auto plain = serialize_header_v3(header);
  // Clears the serialized header on the error return as well as on success.
  ZeroOnExit wipe(plain);
  auto sealed = seal_record(keys.header_key(), ad, plain);
  if (!sealed) return std::unexpected("SIV header encrypt (OCV3): " + sealed.error().text);
  return std::move(*sealed);
}

std::expected<HeaderV3, std::string> open_header_v3(std::span<const std::uint8_t> block, const IntegrityKeys& keys,
                                                    std::span<const std::uint8_t> ad) {
  auto plain = open_record(keys.header_key(), ad, block);
  if (!plain) return std::unexpected("SIV header decrypt (OCV3): " + plain.error().text);
  // Must come before the fixed-size span below, which takes the pointer on trust and would let the
  // parser read past a shorter buffer.
  if (plain->size() != kHeaderV3Len)
    return std::unexpected(fmt::format("HeaderV3 wrong size: expected {} got {}", kHeaderV3Len, plain->size()));
  HeaderV3 h = parse_header_v3(std::span<const std::uint8_t, kHeaderV3Len>(plain->data(), kHeaderV3Len));
  // This version lies inside the sealed header and is separate from the one in the prefix.
  if (h.version != kHeaderV3Version) return std::unexpected(fmt::format("unsupported HeaderV3 version {}", h.version));
  return h;
}

std::expected<HeaderBlockV3, std::string> read_header_block_v3(int fd) {
  HeaderBlockV3 block{};
  // The block starts right behind the 40-byte prefix. A positioned read leaves the descriptor's
  // own position alone.
  if (auto ok = pread_exact(fd, block, kFilePrefixLen); !ok) return fail(kStepReadHeaderBlock, ok.error());
  return block;
}

std::expected<void, std::string> check_ocv3_binding(const HeaderV3& header, std::span<const std::uint8_t> token) {
  // Compares digests, not names: the header stores only the 32-byte hash of the token.
  if (!ct_equal(name_token_digest(token), header.binding_hash))
    return fail("OCV3 token binding failed (filename token does not match header)");
  return {};
}

std::expected<void, std::string> check_ocv3_identity(const PrefixV3& prefix, const HeaderV3& header) {
  // Both values are stored twice, in the clear prefix and in the sealed header, and the two copies
  // must agree.
  if (header.key_uid != prefix.key_uid) return fail("OCV3 header key_uid mismatch");
  if (header.file_object_id != prefix.file_object_id) return fail("OCV3 header file_object_id mismatch");
  return {};
}

std::expected<Ocv3HeaderInfo, std::string> read_ocv3_header(const IntegrityKeys& keys, int fd,
                                                            const std::filesystem::path& name,
                                                            const std::optional<std::vector<std::uint8_t>>& token) {
  auto len = fd_size(fd);
  if (!len) return fail("stat OCV3", len.error());
  auto prefix_bytes = read_file_prefix(fd);
  if (!prefix_bytes) return std::unexpected(prefix_bytes.error());
  auto prefix = check_ocv3_magic_version(*prefix_bytes);
  if (!prefix) return std::unexpected(prefix.error());
  auto block = read_header_block_v3(fd);
  if (!block) return std::unexpected(block.error());
  // Built from the prefix as read, so a changed prefix makes the header fail to open. For
  // prefix_reserved this matters most, as the header holds no copy of it to compare.
  const auto ad = header_aad(prefix->key_uid, prefix->prefix_reserved, prefix->file_object_id, kAadKindV3);
  auto header = open_header_v3(*block, keys, ad);
  if (!header) return std::unexpected(header.error());
  // The flag is trusted only because the header has already been authenticated. A plain-name file
  // skips the token step, so its current name is not decoded.
  if (!header->plain_name()) {
    auto bound = binding_token(token, name, "decode token from name (required by OCV3 token binding)");
    if (!bound) return std::unexpected(bound.error());
    if (auto ok = check_ocv3_binding(*header, *bound); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = check_ocv3_identity(*prefix, *header); !ok) return std::unexpected(ok.error());
  if (*len < kOcv3PayloadOffset) return fail("truncated OCV3 file");
  return Ocv3HeaderInfo{prefix->key_uid, prefix->prefix_reserved, prefix->file_object_id, std::move(*header),
                        kOcv3PayloadOffset};
}

SecretBytes derive_file_aead_key(std::span<const std::uint8_t> slice, const KeyUid& key_uid,
                                 std::uint64_t prefix_reserved, std::uint64_t file_object_id) {
  std::array<std::uint8_t, kOcv3FileKeyInfoLen> info{};
  // Layout of the 54 bytes: label 0 to 21, key uid 22 to 37, prefix_reserved 38 to 45, file object
  // id 46 to 53. Changing one of these inputs gives a different file key even for the same slice.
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
  // The first 54 bytes follow the layout of the key info under another label. Then come the
  // binding hash at 54, the chunk size at 86 and the plaintext length at 90, ending at 98. These
  // header values are thereby authenticated with the payload too.
  put_field(ad, 0, labels::kOcv3Payload);
  put_field(ad, 22, key_uid);
  put_u64le(ad, 38, prefix_reserved);
  put_u64le(ad, 46, file_object_id);
  put_field(ad, 54, header.binding_hash);
  put_u32le(ad, 86, header.chunk_size);
  put_u64le(ad, 90, header.plaintext_len);
  return ad;
}

// Copies the header and keeps only the descriptor number: the caller owns the file and must keep
// it open until read_into() is done.
Ocv3PayloadReader::Ocv3PayloadReader(int fd, const Ocv3HeaderInfo& info, SecretBytes file_key)
    : fd_(fd),
      header_(info.header),
      file_key_(std::move(file_key)),
      aad_(payload_aad(info.key_uid, info.prefix_reserved, info.file_object_id, info.header)) {}

std::expected<Ocv3PayloadReader, std::string> Ocv3PayloadReader::open(KeyFile& key, int fd,
                                                                      const Ocv3HeaderInfo& info) {
  const HeaderV3& h = info.header;
  auto file_key = ocv3_file_key(key, info.key_uid, info.prefix_reserved, info.file_object_id, h.slice_offset);
  if (!file_key) return std::unexpected(file_key.error());
  Ocv3PayloadReader reader(fd, info, std::move(*file_key));

  auto st = stat_fd(fd);
  if (!st) return fail("stat encrypted", st.error());
  reader.stat_ = *st;
  const auto file_len = static_cast<std::uint64_t>(st->st_size);
  // A chunk size of 0 is accepted only with an empty plaintext, where there are no chunks to cut.
  if (h.plaintext_len != 0 && h.chunk_size == 0) return fail(std::string(kChunkSizeZero));
  // An empty plaintext stores no chunks, so its file is exactly 312 bytes long.
  const auto stored =
      h.plaintext_len == 0 ? std::optional<std::uint64_t>(0) : payload_stored_len(h.plaintext_len, h.chunk_size);
  std::uint64_t expected = 0;
  // The length must match exactly: for an empty plaintext, 311 and 313 bytes are both refused. The
  // overflow test keeps a huge stored length from wrapping round to a small expected value.
  if (!stored || __builtin_add_overflow(*stored, kOcv3PayloadOffset, &expected) || file_len != expected)
    return fail("OCV3 file length mismatch (truncated or malformed)");
  // The header was read with positioned reads, so the descriptor may stand anywhere. The payload
  // is then read in sequence from here.
  if (::lseek(fd, static_cast<off_t>(kOcv3PayloadOffset), SEEK_SET) < 0)
    return fail(kStepSeekPayload, IoError::from_errno(errno));
  return reader;
}

std::expected<void, std::string> Ocv3PayloadReader::read_into(ByteSink& plaintext) {
  // Continues from the position open() set and moves it, so each open() serves one call.
  FdSource in(fd_);
  return decrypt_payload_chunks(file_key_.span(), header_.nonce_prefix, aad_, header_.chunk_size, header_.plaintext_len,
                                in, plaintext);
}

std::expected<Ocv3Writer, std::string> Ocv3Writer::seal(const IntegrityKeys& keys, KeyFile& key,
                                                        const NewSealedFile& file, std::uint64_t slice_offset,
                                                        std::optional<std::span<const std::uint8_t>> token) {
  Ocv3Writer w;
  HeaderV3& h = w.header_;
  h.key_uid = file.key_uid;
  h.file_object_id = file.file_object_id;
  h.header_reserved = file.header_reserved;
  // Must agree with the choice of binding hash below, since the reader uses this flag to decide
  // whether a token is needed.
  h.flags = token ? 0 : kOcv3FlagPlainName;
  h.chunk_size = kOcv3ChunkSize;
  h.plaintext_len = file.plaintext_len;
  h.slice_offset = slice_offset;
  h.slice_len = kOcv3SliceLen;
  // New for each seal, because a file written again under the same identity and slice has the same
  // file key; a repeated prefix would repeat nonces under that key.
  os_random(h.nonce_prefix);
  h.binding_hash = name_token_digest(token ? *token : text_bytes(file.file_name));
  const std::string display = display_name_v3(file.file_name);
  // The copy has no bound of its own and relies on the display name being at most 120 bytes. Bytes
  // behind a shorter name stay zero, and name_len marks its end.
  h.name_len = static_cast<std::uint16_t>(display.size());
  std::copy(display.begin(), display.end(), h.name.begin());

  w.prefix_ = build_file_prefix(
      FilePrefix{kMagicOcv3, kFilePrefixVersion, {}, file.key_uid, file.prefix_reserved, file.file_object_id});
  const auto ad = header_aad(file.key_uid, file.prefix_reserved, file.file_object_id, kAadKindV3);
  // The header must be complete by now: a field set after this line would not reach the stored
  // block.
  auto block = seal_header_v3(h, keys, ad);
  if (!block) return std::unexpected(block.error());
  w.block_ = std::move(*block);
  auto file_key = ocv3_file_key(key, file.key_uid, file.prefix_reserved, file.file_object_id, slice_offset);
  if (!file_key) return std::unexpected(file_key.error());
  w.file_key_ = std::move(*file_key);
  // Reads the binding hash, chunk size and plaintext length from the header, so it has to follow
  // their assignment. The reader rebuilds the same bytes from the opened header.
  w.aad_ = payload_aad(file.key_uid, file.prefix_reserved, file.file_object_id, h);
  return w;
}

std::expected<void, std::string> Ocv3Writer::write(ByteSource& plaintext, ByteSink& out) const {
  // The sink must start empty: prefix, block and chunks go out in sequence and land at 0, 40 and
  // 312. Seal a new writer for each plaintext, since a second call here would use the same key and
  // nonce prefix.
  if (auto ok = out.write_all(prefix_); !ok) return fail(kStepWritePrefix, ok.error());
  if (auto ok = out.write_all(block_); !ok) return fail(kStepWriteHeaderBlock, ok.error());
  return encrypt_payload_chunks(file_key_.span(), header_.nonce_prefix, aad_, header_.chunk_size, header_.plaintext_len,
                                plaintext, out);
}

}  // namespace qs
