/*
 * Lays out, seals, checks and decrypts the bytes of an OCV2 file. Ocv2Writer seals a header once
 * and then streams prefix, header block, payload and tag in that order, feeding the MAC as it
 * goes. Both readers share read_head, start_tag, check_tag and open_header: verify_ocv2 only
 * checks the file, while decrypt_ocv2_once also emits plaintext before the tag is known. They read
 * sequentially through one descriptor, so each step must leave it exactly where the next begins,
 * and the MAC must see the bytes in the writer's order.
 */
#include "formats/ocv2_bytes.hpp"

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
#include "formats/block_pipeline.hpp"
#include "formats/format_texts.hpp"
#include "formats/pad_stream.hpp"
#include "formats/sealed_record.hpp"

namespace qs {

namespace {

namespace ocv2_at {
// Each offset is the one before plus that field's width: the name starts at 50 and takes 120
// bytes, so header_reserved stands at 170, and 8 bytes later reserved_2 begins at 178 and ends at
// 192. Moving one of them changes the stored format and makes existing files unreadable.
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
  // One list serves both writing and reading, so the two directions cannot drift apart. A field
  // left out here would be neither stored nor restored.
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
  // The magic is tested before the version, so a file of another format is reported as such and
  // not as an unsupported version.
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
  // The span below has a fixed extent of 192 bytes, so the opened record must be shown to have
  // that length before it is built.
  if (plain->size() != kHeaderV2Len)
    return std::unexpected(fmt::format("HeaderV2 wrong size: expected {} got {}", kHeaderV2Len, plain->size()));
  HeaderV2 h = parse_header_v2(std::span<const std::uint8_t, kHeaderV2Len>(plain->data(), kHeaderV2Len));
  // Versions 1 and 2 share this one layout; the number is returned in the header for the caller to
  // see.
  if (h.header_version != 1 && h.header_version != 2)
    return std::unexpected(fmt::format("unsupported header_version {}", h.header_version));
  return h;
}

std::expected<HeaderBlockV2, std::string> read_header_block_v2(int fd) {
  HeaderBlockV2 block{};
  // Reads at an explicit offset, right behind the 40-byte prefix, and checks neither prefix nor
  // tag.
  if (auto ok = pread_exact(fd, block, kFilePrefixLen); !ok) return fail(kStepReadHeaderBlock, ok.error());
  return block;
}

namespace {

// What stands before an open file's payload, read through `in` from offset
// 0 on, with the checks and texts that come before the tag in a reader's
// order.
struct Ocv2Head {
  std::uint64_t file_len = 0;
  std::array<std::uint8_t, kFilePrefixLen> prefix_bytes{};
  PrefixV2 prefix;
  HeaderBlockV2 block{};

  // Valid only when file_len is at least 280, which read_head makes sure of; a smaller value would
  // wrap around. A file of 1280 bytes has a payload of 1000.
  std::uint64_t payload_len() const { return file_len - kOcv2Overhead; }
};

// Rewinds the descriptor, so it can run again on one that was already read, and leaves it at
// offset 248, the first payload byte.
std::expected<Ocv2Head, std::string> read_head(int fd, FdSource& in) {
  Ocv2Head h;
  auto file_len = fd_size(fd);
  if (!file_len) return fail(kStepEncryptedMetadata, file_len.error());
  h.file_len = *file_len;
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail("seek prefix", IoError::from_errno(errno));
  if (auto ok = read_exact(in, h.prefix_bytes); !ok) return fail(kStepReadPrefix, ok.error());
  auto prefix = parse_prefix_v2(h.prefix_bytes);
  if (!prefix) return std::unexpected(prefix.error());
  h.prefix = *prefix;
  if (auto ok = read_exact(in, h.block); !ok) return fail(kStepReadHeaderBlock, ok.error());
  // Shorter files fail in the reads above: 100 bytes end inside the header block. A file of 260
  // bytes passes both reads, yet has no room for the 32-byte tag, and is stopped here.
  if (h.file_len < kOcv2Overhead) return std::unexpected("truncated v2 file");
  return h;
}

// Returns a MAC that still needs the payload and then the token, the order in which
// Ocv2Writer::write feeds its own.
HmacSha256 start_tag(const IntegrityKeys& keys, const Ocv2Head& h) {
  HmacSha256 mac(keys.file_mac_key());
  mac.update(h.prefix_bytes);
  mac.update(h.block);
  return mac;
}

// Reads the tag behind the payload and compares it with the MAC, finished
// over the token's bytes.
std::expected<void, std::string> check_tag(FdSource& in, HmacSha256& mac, std::span<const std::uint8_t> token) {
  // The descriptor must stand just behind the payload. The MAC is finished here, so the caller
  // cannot feed it further.
  std::array<std::uint8_t, kOcv2TagLen> tag{};
  if (auto ok = read_exact(in, tag); !ok) return fail("read tag", ok.error());
  mac.update(token);
  if (!ct_equal(mac.finish(), tag)) return std::unexpected("integrity verification failed (HMAC)");
  return {};
}

// The header, opened, and its plaintext length held against the payload's.
std::expected<HeaderV2, std::string> open_header(const IntegrityKeys& keys, const Ocv2Head& h) {
  // The associated data is rebuilt from the clear prefix, so a changed key uid, reserved value or
  // object id there makes the seal fail to open.
  const auto ad = header_aad(h.prefix.key_uid, h.prefix.prefix_reserved, h.prefix.file_object_id, kAadKindV2);
  auto header = open_header_v2(h.block, keys, ad);
  if (!header) return std::unexpected(header.error());
  // Tying the sealed length to the file's size ensures that a pass over plaintext_len bytes ends
  // exactly at the tag.
  if (header->plaintext_len != h.payload_len())
    return std::unexpected(fmt::format("OCV2 header plaintext_len {} does not match the payload length {}",
                                       header->plaintext_len, h.payload_len()));
  return header;
}

}  // namespace

// Runs the whole payload through the MAC, compares the tag, and only then opens the header. It
// needs no pad and starts from offset 0 by itself, so decrypt_ocv2_once can call it after a partly
// finished pass.
std::expected<Ocv2Verified, std::string> verify_ocv2(const IntegrityKeys& keys, int fd,
                                                     std::span<const std::uint8_t> token) {
  FdSource in(fd);
  auto head = read_head(fd, in);
  if (!head) return std::unexpected(head.error());
  HmacSha256 mac = start_tag(keys, *head);
  // The payload in large pieces, read ahead of the MAC on a thread of its own.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::uint64_t payload_len = head->payload_len();
  std::uint64_t left = payload_len;
  auto fill = [&](std::span<std::uint8_t> piece) -> std::expected<std::size_t, std::string> {
    // Capping the request at what is left keeps the reader from taking tag bytes as payload; a
    // result of 0 tells the pipeline that the payload is over.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (want == 0) return 0;
    auto got = read_up_to(in, piece.first(want));
    if (!got) return fail("read payload for mac", got.error());
    // The length was taken before reading, so too few bytes here mean that the file shrank in the
    // meantime.
    if (*got < want) return std::unexpected("short read in payload during mac verify");
    left -= want;
    return want;
  };
  // The transform stage has nothing to change, since the MAC covers the payload as stored.
  auto pass = [](PipelineBlock, std::span<std::uint8_t>, std::size_t n) -> std::expected<std::size_t, std::string> {
    return n;
  };
  // The MAC is a running state: pieces have to arrive here one at a time and in file order.
  auto feed = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    mac.update(piece);
    return {};
  };
  // A small payload gets a buffer of its own size instead of a full mebibyte.
  const std::size_t piece_len = static_cast<std::size_t>(std::min<std::uint64_t>(payload_len, kOcv2MacPieceLen));
  // Rounds up: 2.5 MiB make 2 whole pieces and one partial, 3 in all, and an empty payload makes
  // 0.
  const std::uint64_t pieces = payload_len / kOcv2MacPieceLen + (payload_len % kOcv2MacPieceLen != 0);
  if (auto ok = run_block_pipeline<std::string>(piece_len, pipeline_workers(pieces, false), fill, pass, feed); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_tag(in, mac, token); !ok) return std::unexpected(ok.error());
  auto header = open_header(keys, *head);
  if (!header) return std::unexpected(header.error());
  return Ocv2Verified{head->file_len, std::move(*header)};
}

// Plaintext reaches the sink before the tag is compared, so the caller must discard what was
// written whenever this fails. Failures from read_head are returned directly, because verify_ocv2
// begins with the same step.
std::expected<Ocv2Verified, std::string> decrypt_ocv2_once(const IntegrityKeys& keys, int fd,
                                                           std::span<const std::uint8_t> token, BufferedPadReader& pad,
                                                           ByteSink& plain) {
  // Where this pass fails before the tag is compared, the file may be
  // wrong as well: a pass of the tag alone tells, and its failure, which a
  // reader reports first, wins.
  const auto unless_tampered = [&](std::string error) -> std::unexpected<std::string> {
    // The second pass moves the descriptor, so the caller cannot resume the first one after this.
    if (auto v = verify_ocv2(keys, fd, token); !v) return std::unexpected(std::move(v.error()));
    return std::unexpected(std::move(error));
  };
  FdSource in(fd);
  auto head = read_head(fd, in);
  if (!head) return std::unexpected(head.error());
  // The sealed header is authenticated by its own seal: it tells the pad
  // range before the tag over the whole file is known.
  auto header = open_header(keys, *head);
  if (!header) return unless_tampered(header.error());
  HmacSha256 mac = start_tag(keys, *head);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The MAC takes the input side, the stored bytes, to match what the writer fed it. As
  // open_header has matched the lengths, the descriptor then stands at the tag.
  if (auto ok = xor_pad_stream_mac_input(pad, in, plain, header->pad_offset, header->plaintext_len, mac); !ok)
    return unless_tampered(fail(kStepDecryptStream, ok.error()).error());
  // This failure is the verification's own, so no second pass is needed to choose between errors.
  if (auto ok = check_tag(in, mac, token); !ok) return std::unexpected(ok.error());
  return Ocv2Verified{head->file_len, std::move(*header)};
}

// Builds the prefix and the sealed block from the same key uid, reserved value and object id, so
// that a reader can recompute the associated data from the prefix. The writer keeps a pointer to
// the keys, which must outlive it.
std::expected<Ocv2Writer, std::string> Ocv2Writer::seal(const IntegrityKeys& keys, const NewSealedFile& file,
                                                        std::uint64_t pad_offset) {
  Ocv2Writer w(keys);
  HeaderV2& h = w.header_;
  h.key_uid = file.key_uid;
  h.file_object_id = file.file_object_id;
  h.pad_offset = pad_offset;
  h.plaintext_len = file.plaintext_len;
  const std::string display = display_name_v2(file.file_name);
  // The flags are 1 without a display name and 1 | 4 = 5 with one.
  h.flags = display.empty() ? kOcv2FlagAlways : kOcv2FlagAlways | kOcv2FlagHasName;
  h.name_len = static_cast<std::uint16_t>(display.size());
  // The display name must fit the 120-byte field; whatever it does not fill stays zero, and
  // name_len tells where it ends.
  std::copy(display.begin(), display.end(), h.name.begin());
  h.header_reserved = file.header_reserved;
  w.prefix_ = build_file_prefix(
      FilePrefix{kMagicOcv2, kFilePrefixVersion, {}, file.key_uid, file.prefix_reserved, file.file_object_id});
  const auto ad = header_aad(file.key_uid, file.prefix_reserved, file.file_object_id, kAadKindV2);
  auto block = seal_header_v2(h, keys, ad);
  if (!block) return std::unexpected(block.error());
  w.block_ = std::move(*block);
  return w;
}

// A failure can leave a partial file in the sink, so the caller must not name the output until
// this succeeds. The tag goes out last, after the input's length has been confirmed.
std::expected<void, std::string> Ocv2Writer::write(std::span<const std::uint8_t> token, BufferedPadReader& pad,
                                                   ByteSource& plaintext, ByteSink& out) const {
  if (auto ok = out.write_all(prefix_); !ok) return fail(kStepWritePrefix, ok.error());
  if (auto ok = out.write_all(block_); !ok) return fail(kStepWriteHeaderBlock, ok.error());
  HmacSha256 mac(keys_->file_mac_key());
  mac.update(prefix_);
  mac.update(block_);
  // Wrapping the sink gives the MAC the encrypted bytes as they are written, which are what a
  // reader will find in the file.
  MacFeedingWriter fed(out, mac);
  if (auto ok = xor_pad_stream_v2(pad, plaintext, fed, header_.pad_offset, header_.plaintext_len); !ok)
    return fail(kStepEncryptStream, ok.error());
  // Exactly the reserved length: an input that grew would run into pad
  // bytes that belong to later reservations.
  std::uint8_t extra = 0;
  // Reading 0 bytes means that the input ended exactly at plaintext_len.
  auto more = plaintext.read(std::span(&extra, 1));
  if (!more) return fail(kStepEncryptStream, more.error());
  if (*more != 0) return std::unexpected("encrypt_stream: input is longer than the reserved range");
  // The token closes the MAC although it is not written, so a reader holding a different token
  // gets a tag that does not match.
  mac.update(token);
  if (auto ok = out.write_all(mac.finish()); !ok) return fail("write mac", ok.error());
  return {};
}

}  // namespace qs
