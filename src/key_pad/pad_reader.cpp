/*
 * Serves a key file as one logical byte stream and opens sealed pad chunks on demand. Opening
 * checks the file length, then, for an encrypted pad, loads the key and builds the cipher; whether
 * that cipher is present selects the read path. Reads advance pos_, and the encrypted path keeps
 * one opened chunk in cache_, valid while cached_index_ names it. Nonce and associated data tie a
 * chunk to its index and header fields, so it opens only where it was sealed. Slice drawing and
 * the pad error texts stand apart from the reader.
 */
#include "key_pad/pad_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/paths.hpp"
#include "crypto/labels.hpp"
#include "crypto/random.hpp"
#include "key_pad/key_pad_texts.hpp"
#include "key_pad/pad_fek.hpp"

namespace qs {

namespace {

// Layout of a chunk's associated data.
constexpr std::size_t kAadLabel = 0;
constexpr std::size_t kAadKeyUid = 22;
constexpr std::size_t kAadKeyLen = 38;
constexpr std::size_t kAadChunkSize = 46;
constexpr std::size_t kAadIndex = 50;
constexpr std::size_t kAadLen = 58;
constexpr std::size_t kAadKeyName = 62;
constexpr std::size_t kAadDongleName = 70;
// Each offset is the one before plus that field's width, so resizing one field without moving the
// rest stops the build.
static_assert(kAadLabel + 22 == kAadKeyUid && kAadKeyUid + 16 == kAadKeyLen && kAadKeyLen + 8 == kAadChunkSize &&
              kAadChunkSize + 4 == kAadIndex && kAadIndex + 8 == kAadLen && kAadLen + 4 == kAadKeyName &&
              kAadKeyName + 8 == kAadDongleName && kAadDongleName + 8 == kPadChunkAadLen);
// The 8-byte index has to fill exactly what the prefix leaves of the nonce.
static_assert(kNoncePrefixLen + 8 == kXChaChaNonceBytes);

// The first payload offset that a drawn 64-byte slice may not reach.
constexpr std::uint64_t kSliceClearance = kReservedTailLen + kPadSliceLen;

// One pread of up to buf.size() bytes, retrying interrupted calls.
IoResult<std::size_t> pread_some(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted call has read nothing, so the same pread is repeated. A short count is not
    // retried here; callers deal with it.
    if (errno != EINTR) return io_fail(IoError::from_errno(errno));
  }
}

}  // namespace

// Under one prefix, different indexes give different nonces, which the cipher needs for chunks
// sealed with the same key.
XChaChaNonce pad_chunk_nonce(const KeyHeader& header, std::uint64_t index) {
  XChaChaNonce nonce{};
  const NoncePrefix prefix = header.nonce_prefix();
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  put_u64le(nonce, kNoncePrefixLen, index);
  return nonce;
}

// Opening a chunk fails unless every field here equals what it was sealed with. A changed field
// order, width or value makes existing encrypted pads unreadable.
PadChunkAad pad_chunk_aad(const KeyHeader& header, std::uint64_t index, std::uint32_t len) {
  PadChunkAad ad{};
  const auto label = labels::bytes(labels::kPadChunk);
  std::copy(label.begin(), label.end(), ad.begin() + kAadLabel);
  std::copy(header.key_uid.begin(), header.key_uid.end(), ad.begin() + kAadKeyUid);
  put_u64le(ad, kAadKeyLen, header.key_len);
  put_u32le(ad, kAadChunkSize, header.chunk_size());
  put_u64le(ad, kAadIndex, index);
  put_u32le(ad, kAadLen, len);
  std::copy(header.key_name.begin(), header.key_name.end(), ad.begin() + kAadKeyName);
  std::copy(header.dongle_name.begin(), header.dongle_name.end(), ad.begin() + kAadDongleName);
  return ad;
}

PadReader::PadReader(int fd, KeyHeader header, std::uint64_t end) : fd_(fd), header_(header), end_(end) {}
PadReader::PadReader(PadReader&&) noexcept = default;
PadReader& PadReader::operator=(PadReader&&) noexcept = default;
PadReader::~PadReader() = default;

IoResult<void> check_key_file_length(int fd, const KeyHeader& header) {
  // Has to come before logical_len(), whose sum of 128 and key_len would otherwise wrap.
  if (header.key_len > kMaxKeyLen) return io_fail(IoError::invalid_data("logical len overflow"));
  const std::uint64_t logical_len = header.logical_len();
  auto physical_len = fd_size(fd);
  if (!physical_len) return io_fail(physical_len.error());
  if (*physical_len < logical_len)
    return io_fail(IoError::invalid_data(
        fmt::format("key file truncated: physical_len={} logical_len={}", *physical_len, logical_len)));
  // A plain file may be longer than its logical length; reads stop at end_, so the extra bytes are
  // not served.
  if (!header.is_encrypted()) return {};
  auto expected = encrypted_pad_len(header.key_len, header.chunk_size());
  if (!expected) return io_fail(expected.error());
  if (*physical_len != *expected)
    return io_fail(IoError::invalid_data(
        fmt::format("encrypted pad file length mismatch: expected={} got={}", *expected, *physical_len)));
  return {};
}

IoResult<PadReader> open_pad_reader(int fd, const KeyHeader& header, SecretStore& pad_keys) {
  if (auto ok = check_key_file_length(fd, header); !ok) return io_fail(ok.error());
  const std::uint64_t logical_len = header.logical_len();
  // With aead_ left empty, encrypted() is false and read takes the plain path, so a plain pad
  // needs no key from the store.
  if (!header.is_encrypted()) return PadReader(fd, header, logical_len);
  auto fek = load_pad_fek(pad_keys, header.key_uid);
  if (!fek) return io_fail(fek_missing_error(fek.error()));
  auto aead = XChaCha20Poly1305::create(fek->span());
  if (!aead) return io_fail(aead.error());
  PadReader reader(fd, header, logical_len);
  reader.aead_ = std::move(*aead);
  return reader;
}

IoResult<PadReader> open_pad_file(const std::filesystem::path& path, SecretStore& pad_keys) {
  auto fd = open_regular_fd(to_long_path(path), O_RDONLY);
  if (!fd) return io_fail(fd.error());
  auto header = read_key_header(fd->get());
  if (!header) return io_fail(IoError::invalid_data(step_text(kLeadKeyHeader, header.error().debug())));
  auto reader = open_pad_reader(fd->get(), *header, pad_keys);
  if (!reader) return reader;
  // The reader was built on the borrowed descriptor number. Ownership moves in last, so until here
  // fd still holds the file on each error return, and fd_ keeps naming the same open file
  // afterwards.
  reader->owned_ = std::move(*fd);
  return reader;
}

IoResult<std::size_t> PadReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  return encrypted() ? read_encrypted(buf) : read_plain(buf);
}

IoResult<std::size_t> PadReader::read_plain(std::span<std::uint8_t> buf) {
  // seek accepts positions past the end; without this test end_ - pos_ would wrap to a huge
  // length.
  if (pos_ >= end_) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, buf.size()));
  auto got = pread_some(fd_, buf.first(want), pos_);
  if (!got) return got;
  pos_ += *got;
  return *got;
}

// Each pass copies from the header or from one chunk, until the buffer is full or the stream ends.
// An error returns no count, yet pos_ already includes the bytes of earlier passes, so a caller
// has to seek before it retries.
IoResult<std::size_t> PadReader::read_encrypted(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size() && pos_ < end_) {
    const auto room = buf.subspan(done);
    // The header is stored unsealed even when the pad is encrypted, so its bytes come straight
    // from the file.
    if (pos_ < kKeyHeaderLen) {
      const std::size_t want = std::min<std::size_t>(kKeyHeaderLen - pos_, room.size());
      auto got = pread_some(fd_, room.first(want), pos_);
      if (!got) return got;
      if (*got == 0) break;
      pos_ += *got;
      done += *got;
      continue;
    }
    const std::uint64_t offset = pos_ - kKeyHeaderLen;
    if (offset >= header_.key_len) break;
    const std::uint32_t chunk_size = header_.chunk_size();
    if (chunk_size == 0) return io_fail(IoError::invalid_data("encrypted pad chunk_size is 0"));
    // With a chunk_size of 4096, logical position 4228 is payload offset 4100, which gives index 1
    // and within 4.
    const std::uint64_t index = offset / chunk_size;
    const std::uint64_t within = offset % chunk_size;
    // Small sequential reads stay in the opened chunk and decrypt it once, not once per call.
    if (cached_index_ != index)
      if (auto loaded = load_chunk(index); !loaded) return io_fail(loaded.error());
    // Keeps cached_len_ - within below from wrapping.
    if (within >= cached_len_) return io_fail(IoError::invalid_data("encrypted pad cache bounds error"));
    const std::size_t n = std::min<std::size_t>(cached_len_ - within, room.size());
    std::memcpy(room.data(), cache_.data() + within, n);
    pos_ += n;
    done += n;
  }
  return done;
}

IoResult<void> PadReader::load_chunk(std::uint64_t index) {
  // Dropped before cache_ is overwritten, so a failed read or open leaves no index vouching for
  // what the buffer then holds.
  cached_index_.reset();
  const std::uint64_t chunk_size = header_.chunk_size();
  std::uint64_t start = 0;
  if (__builtin_mul_overflow(index, chunk_size, &start)) return io_fail(IoError::invalid_data("chunk offset overflow"));
  if (start >= header_.key_len) return io_fail(IoError{ErrorKind::UnexpectedEof, "chunk start beyond key_len"});
  std::uint64_t sealed_start = 0;
  // Sealed chunks lie chunk_size + 16 bytes apart: with a chunk_size of 4096, chunk 2 starts at
  // payload offset 8192 but at sealed offset 8224. The kMaxKeyLen bound leaves room to add the
  // header length in the read below.
  if (__builtin_mul_overflow(index, chunk_size + kPadChunkTagLen, &sealed_start) || sealed_start > kMaxKeyLen)
    return io_fail(IoError::invalid_data("ct offset overflow"));
  // The last chunk may be short: a key_len of 10000 with a chunk_size of 4096 leaves 1808 bytes
  // for index 2.
  const std::uint64_t len = std::min(chunk_size, header_.key_len - start);

  // Room for the largest sealed chunk of this pad, allocated once: every
  // chunk is read into it and opened in place.
  if (cache_.empty())
    cache_ = SecretBytes(static_cast<std::size_t>(std::min(chunk_size, header_.key_len)) + kPadChunkTagLen);
  const auto sealed = cache_.span().first(static_cast<std::size_t>(len) + kPadChunkTagLen);
  if (auto r = pread_exact(fd_, sealed, kKeyHeaderLen + sealed_start); !r) return r;
  const XChaChaNonce nonce = pad_chunk_nonce(header_, index);
  const PadChunkAad ad = pad_chunk_aad(header_, index, static_cast<std::uint32_t>(len));
  if (!aead_->open(nonce, ad, sealed, sealed.first(static_cast<std::size_t>(len))))
    return io_fail(IoError::invalid_data("pad chunk decrypt failed"));
  // Set once the tag has been verified, so read_encrypted copies out authenticated bytes only.
  cached_index_ = index;
  cached_len_ = static_cast<std::size_t>(len);
  return {};
}

IoResult<void> PadReader::read_exact(std::span<std::uint8_t> buf) {
  // One read may return less than asked, so the rest is requested again; 0 with room left can only
  // mean the end.
  while (!buf.empty()) {
    auto got = read(buf);
    if (!got) return io_fail(got.error());
    if (*got == 0) return io_fail(IoError::unexpected_eof());
    buf = buf.subspan(*got);
  }
  return {};
}

IoResult<std::uint64_t> PadReader::seek(SeekFrom from, std::int64_t offset) {
  const std::uint64_t base = from == SeekFrom::Start ? 0 : from == SeekFrom::End ? end_ : pos_;
  std::uint64_t target = 0;
  // Negating the lowest int64 would overflow, so the magnitude is built in two steps: for -2^63,
  // -(offset + 1) is 2^63 - 1, and adding 1 as unsigned gives 2^63.
  const bool ok = offset >= 0 ? !__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target)
                              : !__builtin_sub_overflow(base, static_cast<std::uint64_t>(-(offset + 1)) + 1, &target);
  if (!ok) return io_fail(IoError::invalid_input("invalid seek before start"));
  return seek_abs(target);
}

// Positions past end_ are accepted, and reads there return 0. Dropping the cached index makes the
// next encrypted read load its chunk again, even when it is the same one.
IoResult<std::uint64_t> PadReader::seek_abs(std::uint64_t position) {
  pos_ = position;
  cached_index_.reset();
  return pos_;
}

std::expected<std::uint64_t, std::string> random_slice_offset(std::uint64_t key_len) {
  if (key_len < kPadSliceLen) return std::unexpected("pad too small for 64-byte slice");
  if (key_len <= kReservedTailLen) return std::unexpected("pad too small after reserved tail exclusion");
  // Keeps the subtraction below from wrapping. A slice at key_len - kSliceClearance ends exactly
  // where the reserved tail begins.
  if (key_len < kSliceClearance)
    return std::unexpected("pad too small for 64-byte slice after reserved tail exclusion");
  return random_in_range(0, key_len - kSliceClearance);
}

std::string PadError::display() const {
  struct V {
    std::string operator()(const Io& e) { return step_text(kLeadIoError, e.error.text); }
    std::string operator()(const PadTooShort& e) {
      return fmt::format("pad too short: available={} needed={}", e.available, e.needed);
    }
    std::string operator()(const RangeOverflow&) { return "range overflow"; }
    std::string operator()(const CorruptHeader&) { return "corrupt/invalid header"; }
  };
  // V has an overload for each alternative of v, so a newly added alternative won't compile until
  // it has its text.
  return std::visit(V{}, v);
}

}  // namespace qs
