/*
 * Loads and saves the authenticated catalogue that follows the header of a pad log. Loading checks
 * the tag over the raw body before any of it is parsed. Saving prepares body and tag first, then
 * locks the log, keeps a copy of the old bytes, and writes body, tag and new length in that order.
 * When one of those writes fails, the copy goes back while the lock is still held.
 */
#include "vault/vdir_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "crypto/ct.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "files/write_faults.hpp"
#include "key_pad/pad_reader.hpp"
#include "platform/file_lock.hpp"

namespace qs {

namespace {

// What a failed save must put back: the log's length and its bytes from 96 on.
struct OldCatalogue {
  // Zero also tells write_catalogue that the log has no header yet.
  std::uint64_t size = 0;
  std::vector<std::uint8_t> region;
};

// Best effort: the failure being reported is the one that matters.
void restore(int fd, const OldCatalogue& old) {
  // The header needs no restoring: it is written only into an empty log, and there the truncation
  // to 0 removes it again.
  if (!old.region.empty()) (void)pwrite_all(fd, old.region, kVdirOffset);
  (void)::ftruncate(fd, static_cast<off_t>(old.size));
  (void)::fdatasync(fd);
}

// Runs one step of the save unless a test makes it fail first.
template <class Run>
IoResult<void> step(WriteStep which, Run run) {
  if (auto f = injected_write_fault(which); !f) return f;
  return run();
}

// Reads errno, so it must be handed the result of the system call directly, with no other call
// between.
IoResult<void> from_rc(int rc) {
  if (rc != 0) return io_fail(IoError::from_errno(errno));
  return {};
}

// The writes of one save, in order, under the lock.
IoResult<void> write_catalogue(int fd, const OldCatalogue& old, const LogHeader& header,
                               std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag) {
  // A body of 200 bytes runs from 96 to 296, its tag from 296 to 328, and 328 becomes the length
  // of the log.
  const std::uint64_t tag_at = kVdirOffset + body.size();
  const std::uint64_t end = tag_at + tag.size();
  // An existing header is left alone, so a save does not disturb what reservations have recorded
  // in it.
  if (old.size == 0) {
    const auto bytes = build_otpl_header(header);
    if (auto r = step(WriteStep::LogHeaderWrite, [&] { return pwrite_all(fd, bytes, 0); }); !r) return r;
  }
  if (auto r = step(WriteStep::CatalogueBodyWrite, [&] { return pwrite_all(fd, body, kVdirOffset); }); !r) return r;
  if (auto r = step(WriteStep::CatalogueTagWrite, [&] { return pwrite_all(fd, tag, tag_at); }); !r) return r;
  // The tag is found by counting back from the end of the log. Bytes left over from a longer old
  // catalogue would be taken for it, and the next load would fail.
  if (auto r = step(WriteStep::CatalogueTruncate, [&] { return from_rc(::ftruncate(fd, static_cast<off_t>(end))); });
      !r)
    return r;
  if (auto r = step(WriteStep::CatalogueFlush, [&] { return from_rc(::fdatasync(fd)); }); !r)
    return io_fail(r.error().context("flush catalogue"));
  return {};
}

// The catalogue region of a log (bytes 96 on): body and tag, checked.
IoResult<VaultDirectory> open_region(std::span<const std::uint8_t> region, std::span<const std::uint8_t> key) {
  // Exactly 32 bytes pass as an empty body with its tag; whether such a body is acceptable is left
  // to the parser.
  if (region.size() < kVdirTagLen) return io_fail(IoError::invalid_data("vdir region too small"));
  const auto body = region.first(region.size() - kVdirTagLen);
  const HmacSha256Tag expected = vdir_hmac(key, body);
  if (!ct_equal(expected, region.last(kVdirTagLen))) return io_fail(IoError::invalid_data("vdir HMAC mismatch"));
  return parse_vdir_body(body);
}

}  // namespace

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

IoResult<VdirKey> derive_vdir_key(KeyFile& key_file) {
  auto reader = key_file.pad();
  if (!reader) return io_fail(reader.error());
  // Checked before the tail is read, so that a short key file gets its own message.
  if ((*reader)->logical_len() < kPadTailLen)
    return io_fail(IoError::invalid_data("key file too small to read tail32"));
  auto tail = key_file.tail_bytes();
  if (!tail) return io_fail(tail.error().error);
  const KeyHeader& h = (*reader)->header();
  return vdir_key_from_tail((*tail)->span(), LogIdentity{h.key_uid, h.key_name, h.dongle_name, kKeyHeaderLen});
}

IoResult<VdirKey> vdir_key_from_tail(std::span<const std::uint8_t> tail32, const LogIdentity& identity) {
  auto key = hkdf_sha256(tail32, {}, labels::bytes(labels::kCatalogueKey), kVdirKeyLen);
  if (!key) return io_fail(IoError::other("hkdf expand failed"));
  return VdirKey{std::move(*key), identity};
}

VaultDirectory empty_vdir() {
  VaultDirectory dir;
  dir.created_unix = dir.updated_unix = unix_now();
  return dir;
}

IoResult<VaultDirectory> load_vdir(const std::filesystem::path& log_path, std::span<const std::uint8_t> key) {
  auto fd = open_fd(to_long_path(log_path), O_RDONLY);
  if (!fd) {
    // Only a missing file counts as empty. A permission error, for one, must not, or the next save
    // would replace entries nobody had seen.
    if (fd.error().kind == ErrorKind::NotFound) return empty_vdir();
    return io_fail(fd.error());
  }
  auto size = fd_size(fd->get());
  if (!size) return io_fail(size.error());
  if (*size <= kVdirOffset) return empty_vdir();

  std::vector<std::uint8_t> region(static_cast<std::size_t>(*size - kVdirOffset));
  // No lock is held, so a save running at the same time can leave old and new bytes mixed in this
  // buffer. The tag check then rejects them.
  if (auto r = pread_exact(fd->get(), region, kVdirOffset); !r) return io_fail(r.error());
  return open_region(region, key);
}

IoResult<VaultDirectory> vdir_of_log_bytes(std::span<const std::uint8_t> log, std::span<const std::uint8_t> key) {
  if (log.size() <= kVdirOffset) return empty_vdir();
  return open_region(log.subspan(kVdirOffset), key);
}

IoResult<void> save_vdir(const std::filesystem::path& log_path, const VdirKey& key, const VaultDirectory& dir) {
  // Done before the log is opened, so a catalogue that cannot be serialized neither creates nor
  // changes a file.
  auto body = serialize_vdir(dir);
  if (!body) return io_fail(body.error());
  const HmacSha256Tag tag = vdir_hmac(key.key.span(), *body);

  auto fd = open_fd(to_long_path(log_path), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return io_fail(fd.error());
  // The lock that reservations take too: a reservation's header write and
  // this save never interleave.
  auto lock = ExclusiveFileLock::acquire(fd->get());
  if (!lock) return io_fail(lock.error());

  // Read under the lock, since a reservation may rewrite the header until then.
  auto header = read_log_header_for_update(fd->get(), key.log_identity);
  if (!header) return io_fail(header.error());
  OldCatalogue old;
  auto size = fd_size(fd->get());
  if (!size) return io_fail(size.error());
  old.size = *size;
  // The copy must be complete before the first write. If it cannot be read, the save stops with
  // the log unchanged.
  if (old.size > kVdirOffset) {
    old.region.resize(static_cast<std::size_t>(old.size - kVdirOffset));
    if (auto r = pread_exact(fd->get(), old.region, kVdirOffset); !r) return io_fail(r.error());
  }

  if (auto w = write_catalogue(fd->get(), old, *header, *body, tag); !w) {
    restore(fd->get(), old);
    return w;
  }
  // Released explicitly so that a failure reaches the caller. The new catalogue is already flushed
  // by then, so an error from here does not mean that the old one is back.
  return lock->release();
}

}  // namespace qs
