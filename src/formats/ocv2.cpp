#include "files/temp_file.hpp"
#include "formats/ocv2.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/byte_fields.hpp"
#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "crypto/ct.hpp"
#include "crypto/hmac.hpp"
#include "crypto/random.hpp"
#include "formats/block_pipeline.hpp"
#include "formats/format_common.hpp"
#include "formats/name_token.hpp"
#include "formats/output_file.hpp"
#include "formats/pad_stream.hpp"
#include "formats/sealed_record.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

namespace {

namespace ocv2_at {
constexpr std::size_t kVersion = 0;
constexpr std::size_t kReserved1 = 1;
constexpr std::size_t kKeyUid = 4;
constexpr std::size_t kFileObjectId = 20;
constexpr std::size_t kPadOffset = 28;
constexpr std::size_t kPlaintextLen = 36;
constexpr std::size_t kFlags = 44;
constexpr std::size_t kNameLen = 48;
constexpr std::size_t kName = 50;
constexpr std::size_t kHeaderReserved = 170;
constexpr std::size_t kReserved2 = 178;
static_assert(kName + kHeaderNameLen == kHeaderReserved);
static_assert(kReserved2 + 14 == kHeaderV2Len);
}  // namespace ocv2_at

static_assert(kHeaderV2Len + 16 == kHeaderV2BlockLen);

// The fields of HeaderV2 at their offsets.
template <class H, class F>
void header_v2_fields(H& h, F&& f) {
  f(ocv2_at::kVersion, h.header_version);
  f(ocv2_at::kReserved1, h.reserved_1);
  f(ocv2_at::kKeyUid, h.key_uid);
  f(ocv2_at::kFileObjectId, h.file_object_id);
  f(ocv2_at::kPadOffset, h.pad_offset);
  f(ocv2_at::kPlaintextLen, h.plaintext_len);
  f(ocv2_at::kFlags, h.flags);
  f(ocv2_at::kNameLen, h.name_len);
  f(ocv2_at::kName, h.name);
  f(ocv2_at::kHeaderReserved, h.header_reserved);
  f(ocv2_at::kReserved2, h.reserved_2);
}

// The state of a verified file: its open descriptor, its length at
// verification, and the opened header.
struct Verified {
  std::uint64_t file_len = 0;
  HeaderV2 header;
};

// Verifies an open file, read from offset 0.
std::expected<Verified, std::string> verify_fd(const IntegrityKeys& keys, int fd,
                                               const std::vector<std::uint8_t>& token) {
  auto file_len = fd_size(fd);
  if (!file_len) return fail("encrypted metadata", file_len.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail("seek prefix", IoError::from_errno(errno));
  FdSource in(fd);
  std::array<std::uint8_t, kFilePrefixLen> prefix_bytes{};
  if (auto ok = read_exact(in, prefix_bytes); !ok) return fail("read prefix", ok.error());
  auto prefix = parse_prefix_v2(prefix_bytes);
  if (!prefix) return std::unexpected(prefix.error());
  std::array<std::uint8_t, kHeaderV2BlockLen> block{};
  if (auto ok = read_exact(in, block); !ok) return fail("read header_block", ok.error());
  if (*file_len < kOcv2Overhead) return std::unexpected("truncated v2 file");

  HmacSha256 mac(keys.file_mac_key());
  mac.update(prefix_bytes);
  mac.update(block);
  // The payload in large pieces, read ahead of the MAC on a thread of its own.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::uint64_t payload_len = *file_len - kOcv2Overhead;
  std::uint64_t left = payload_len;
  auto fill = [&](std::span<std::uint8_t> piece) -> std::expected<std::size_t, std::string> {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (want == 0) return 0;
    auto got = read_up_to(in, piece.first(want));
    if (!got) return fail("read payload for mac", got.error());
    if (*got < want) return std::unexpected("short read in payload during mac verify");
    left -= want;
    return want;
  };
  auto pass = [](PipelineBlock, std::span<std::uint8_t>, std::size_t n) -> std::expected<std::size_t, std::string> {
    return n;
  };
  auto feed = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    mac.update(piece);
    return {};
  };
  const std::size_t piece_len = static_cast<std::size_t>(std::min<std::uint64_t>(payload_len, kOcv2MacPieceLen));
  const std::uint64_t pieces = payload_len / kOcv2MacPieceLen + (payload_len % kOcv2MacPieceLen != 0);
  if (auto ok = run_block_pipeline<std::string>(piece_len, pipeline_workers(pieces, false), fill, pass, feed); !ok)
    return std::unexpected(ok.error());
  std::array<std::uint8_t, kOcv2TagLen> tag{};
  if (auto ok = read_exact(in, tag); !ok) return fail("read tag", ok.error());
  mac.update(token);
  if (!ct_equal(mac.finish(), tag)) return std::unexpected("integrity verification failed (HMAC)");

  const auto ad = header_aad(prefix->key_uid, prefix->prefix_reserved, prefix->file_object_id, kAadKindV2);
  auto header = open_header_v2(block, keys, ad);
  if (!header) return std::unexpected(header.error());
  if (header->plaintext_len != *file_len - kOcv2Overhead)
    return std::unexpected(fmt::format("OCV2 header plaintext_len {} does not match the payload length {}",
                                       header->plaintext_len, *file_len - kOcv2Overhead));
  return Verified{*file_len, std::move(*header)};
}

}  // namespace

std::array<std::uint8_t, kHeaderV2Len> serialize_header_v2(const HeaderV2& h) {
  return write_fields<kHeaderV2Len>(h, [](auto& r, auto&& f) { header_v2_fields(r, f); });
}

HeaderV2 parse_header_v2(std::span<const std::uint8_t, kHeaderV2Len> b) {
  return read_fields<HeaderV2>(b, [](auto& r, auto&& f) { header_v2_fields(r, f); });
}

std::expected<PrefixV2, std::string> parse_prefix_v2(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kFilePrefixLen)
    return std::unexpected(fmt::format("PrefixV2 wrong size: expected {} got {}", kFilePrefixLen, bytes.size()));
  PrefixV2 p = parse_file_prefix(bytes.first<kFilePrefixLen>());
  if (p.magic != kMagicOcv2) return std::unexpected("bad magic for V2");
  if (p.version != kFilePrefixVersion) return std::unexpected(fmt::format("unsupported V2 version {}", p.version));
  return p;
}

std::expected<std::vector<std::uint8_t>, std::string> seal_header_v2(const HeaderV2& header, const IntegrityKeys& keys,
                                                                     std::span<const std::uint8_t> ad) {
  const auto plain = serialize_header_v2(header);
  auto sealed = seal_record(keys.header_key(), ad, plain);
  if (!sealed) return std::unexpected("SIV header encrypt: " + sealed.error().text);
  return std::move(*sealed);
}

std::expected<HeaderV2, std::string> open_header_v2(std::span<const std::uint8_t> block, const IntegrityKeys& keys,
                                                    std::span<const std::uint8_t> ad) {
  auto plain = open_record(keys.header_key(), ad, block);
  if (!plain) return std::unexpected("SIV header decrypt: " + plain.error().text);
  if (plain->size() != kHeaderV2Len)
    return std::unexpected(fmt::format("HeaderV2 wrong size: expected {} got {}", kHeaderV2Len, plain->size()));
  HeaderV2 h = parse_header_v2(std::span<const std::uint8_t, kHeaderV2Len>(plain->data(), kHeaderV2Len));
  if (h.header_version != 1 && h.header_version != 2)
    return std::unexpected(fmt::format("unsupported header_version {}", h.header_version));
  return h;
}

std::expected<std::filesystem::path, std::string> encrypt_ocv2_file(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t pad_offset,
    std::uint64_t data_length, std::uint64_t prefix_reserved, std::uint64_t header_reserved) {
  auto input_st = stat_path(input);
  if (!input_st) return fail("stat input", input_st.error());
  if (static_cast<std::uint64_t>(input_st->st_size) != data_length)
    return std::unexpected(fmt::format("input size does not match the reserved range: reserved={} bytes but "
                                       "input={} bytes",
                                       data_length, input_st->st_size));
  auto file_name = formats::input_file_name(input);
  if (!file_name) return std::unexpected(file_name.error());
  auto token = make_name_token(keys, key_uid, prefix_reserved, *file_name);
  if (!token) return std::unexpected(token.error());
  const std::filesystem::path folder = formats::writer_folder(out_dir, input);
  if (auto ok = create_folders(folder); !ok) return fail("create output dir", folder, ok.error());
  const std::filesystem::path target = folder / (token->text + ".orvx");

  HeaderV2 header;
  header.key_uid = key_uid;
  header.file_object_id = random_u64();
  header.pad_offset = pad_offset;
  header.plaintext_len = data_length;
  const std::string display = display_name_v2(*file_name);
  header.flags = display.empty() ? kOcv2FlagAlways : kOcv2FlagAlways | kOcv2FlagHasName;
  header.name_len = static_cast<std::uint16_t>(display.size());
  std::copy(display.begin(), display.end(), header.name.begin());
  header.header_reserved = header_reserved;
  const FilePrefix prefix{kMagicOcv2, kFilePrefixVersion, {}, key_uid, prefix_reserved, header.file_object_id};
  const auto prefix_bytes = build_file_prefix(prefix);
  const auto ad = header_aad(key_uid, prefix_reserved, header.file_object_id, kAadKindV2);
  auto block = seal_header_v2(header, keys, ad);
  if (!block) return std::unexpected(block.error());

  auto pad = key.pad();
  if (!pad) return fail("open otp", pad.error());
  BufferedPadReader pad_in(**pad);
  auto in_fd = formats::open_read(input);
  if (!in_fd) return fail("open input", in_fd.error());
  FdSource in(in_fd->get());

  if (auto ok = refuse_same_file(target, {&*input_st, key.identity()}); !ok)
    return std::unexpected(ok.error().text);
  auto tmp = TempFile::create_in(folder, "ocv2");
  if (!tmp) return fail("create output", target, tmp.error());
  FdSink sink(tmp->fd());
  if (auto ok = sink.write_all(prefix_bytes); !ok) return fail("write prefix", ok.error());
  if (auto ok = sink.write_all(*block); !ok) return fail("write header_block", ok.error());

  HmacSha256 mac(keys.file_mac_key());
  mac.update(prefix_bytes);
  mac.update(*block);
  MacFeedingWriter out(sink, mac);
  if (auto ok = xor_pad_stream_v2(pad_in, in, out, pad_offset, data_length); !ok)
    return fail("encrypt_stream", ok.error());
  // Exactly the reserved length: an input that grew would run into pad
  // bytes that belong to later reservations.
  std::uint8_t extra = 0;
  auto more = in.read(std::span(&extra, 1));
  if (!more) return fail("encrypt_stream", more.error());
  if (*more != 0) return std::unexpected("encrypt_stream: input is longer than the reserved range");
  mac.update(token->bytes);
  if (auto ok = sink.write_all(mac.finish()); !ok) return fail("write mac", ok.error());
  if (auto ok = formats::finish_output(sink, *tmp, target); !ok) return std::unexpected(ok.error());
  return target;
}

std::expected<HeaderV2, std::string> decrypt_ocv2_file(const IntegrityKeys& keys, KeyFile& key,
                                                       const EncryptedFile& encrypted,
                                                       const std::filesystem::path& output,
                                                       const std::optional<std::vector<std::uint8_t>>& given_token) {
  auto token = binding_token(given_token, encrypted.path, "decode token from name");
  if (!token) return std::unexpected(token.error());
  const int fd = encrypted.get();
  auto v = verify_fd(keys, fd, *token);
  if (!v) return std::unexpected(v.error());
  // The same open file goes on to decryption; it must still be the file
  // whose tag was checked.
  auto enc_st = stat_fd(fd);
  if (!enc_st) return fail("encrypted metadata", enc_st.error());
  if (static_cast<std::uint64_t>(enc_st->st_size) != v->file_len)
    return std::unexpected("encrypted file changed during decryption");
  if (::lseek(fd, static_cast<off_t>(kOcv2PayloadOffset), SEEK_SET) < 0)
    return fail("seek payload", IoError::from_errno(errno));
  FdSource in(fd);
  auto pad = key.pad();
  if (!pad) return fail("open otp", pad.error());
  BufferedPadReader pad_in(**pad);

  if (auto ok = refuse_same_file(output, {&*enc_st, key.identity()}); !ok)
    return std::unexpected(ok.error().text);
  const std::filesystem::path folder = folder_of(output);
  if (!output.parent_path().empty())
    if (auto ok = create_folders(folder); !ok) return fail("create output dir", folder, ok.error());
  auto tmp = TempFile::create_in(folder, "dec");
  if (!tmp) return fail("create output", output, tmp.error());
  FdSink out(tmp->fd());
  if (auto ok = xor_pad_stream(pad_in, in, out, v->header.pad_offset, v->header.plaintext_len); !ok)
    return fail("decrypt_stream", ok.error());
  if (auto ok = formats::finish_output(out, *tmp, output); !ok) return std::unexpected(ok.error());
  return std::move(v->header);
}

std::expected<HeaderV2, std::string> decrypt_ocv2_into(const IntegrityKeys& keys,
                                                       const std::filesystem::path& encrypted,
                                                       const std::optional<std::vector<std::uint8_t>>& given_token) {
  auto token = binding_token(given_token, encrypted, "decode token from name");
  if (!token) return std::unexpected(token.error());
  auto fd = formats::open_read(encrypted);
  if (!fd) return fail("open encrypted", fd.error());
  auto v = verify_fd(keys, fd->get(), *token);
  if (!v) return std::unexpected(v.error());
  return std::move(v->header);
}

}  // namespace qs
