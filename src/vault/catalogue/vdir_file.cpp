#include "vault/catalogue/vdir_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "crypto/ct.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "files/atomic_write.hpp"
#include "files/temp_file.hpp"
#include "files/whole_file.hpp"
#include "files/write_faults.hpp"
#include "key_pad/pad_reader.hpp"
#include "platform/file_lock.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace {

// What a failed save must put back: the log's length and its bytes from 96 on.
struct OldCatalogue {
  std::uint64_t size = 0;
  std::vector<std::uint8_t> region;
};

// Best effort: the failure being reported is the one that matters. Whether
// the old bytes are back, flushed.
bool restore(int fd, const OldCatalogue& old) {
  bool ok = old.region.empty() || pwrite_all(fd, old.region, kVdirOffset).has_value();
  ok = ::ftruncate(fd, static_cast<off_t>(old.size)) == 0 && ok;
  return ::fdatasync(fd) == 0 && ok;
}

// Runs one step of the save unless a test makes it fail first.
template <class Run>
IoResult<void> step(WriteStep which, Run run) {
  if (auto f = injected_write_fault(which); !f) return f;
  return run();
}

IoResult<void> from_rc(int rc) {
  if (rc != 0) return io_fail(IoError::from_errno(errno));
  return {};
}

// The writes of one save, in order, under the lock.
IoResult<void> write_catalogue(int fd, const OldCatalogue& old, const LogHeader& header,
                               std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag) {
  const std::uint64_t tag_at = kVdirOffset + body.size();
  const std::uint64_t end = tag_at + tag.size();
  if (old.size == 0) {
    const auto bytes = build_otpl_header(header);
    if (auto r = step(WriteStep::LogHeaderWrite, [&] { return pwrite_all(fd, bytes, 0); }); !r) return r;
  }
  if (auto r = step(WriteStep::CatalogueBodyWrite, [&] { return pwrite_all(fd, body, kVdirOffset); }); !r) return r;
  if (auto r = step(WriteStep::CatalogueTagWrite, [&] { return pwrite_all(fd, tag, tag_at); }); !r) return r;
  if (auto r = step(WriteStep::CatalogueTruncate, [&] { return from_rc(::ftruncate(fd, static_cast<off_t>(end))); });
      !r)
    return r;
  if (auto r = step(WriteStep::CatalogueFlush, [&] { return from_rc(::fdatasync(fd)); }); !r)
    return io_fail(r.error().context("flush catalogue"));
  return {};
}

// The catalogue region of a log (bytes 96 on): body and tag, checked.
IoResult<VaultDirectory> open_region(std::span<const std::uint8_t> region, std::span<const std::uint8_t> key) {
  if (region.size() < kVdirTagLen) return io_fail(IoError::invalid_data("vdir region too small"));
  const auto body = region.first(region.size() - kVdirTagLen);
  const HmacSha256Tag expected = vdir_hmac(key, body);
  if (!ct_equal(expected, region.last(kVdirTagLen))) return io_fail(IoError::invalid_data("vdir HMAC mismatch"));
  return parse_vdir_body(body);
}

}  // namespace

IoResult<VdirKey> derive_vdir_key(KeyFile& key_file) {
  auto reader = key_file.pad();
  if (!reader) return io_fail(reader.error());
  if ((*reader)->logical_len() < kPadTailLen)
    return io_fail(IoError::invalid_data("key file too small to read tail32"));
  auto tail = key_file.tail_bytes();
  if (!tail) return io_fail(tail.error().error);
  const KeyHeader& h = (*reader)->header();
  return vdir_key_from_tail((*tail)->span(), LogIdentity{h.key_uid, h.key_name, h.dongle_name, kKeyHeaderLen});
}

IoResult<VdirKey> vdir_key_from_tail(std::span<const std::uint8_t> tail32, const LogIdentity& identity) {
  auto key = hkdf_sha256(tail32, {}, labels::bytes(labels::kCatalogueKey), kVdirKeyLen);
  if (!key) return io_fail(IoError::other(std::string(kHkdfExpandFailed)));
  return VdirKey{std::move(*key), identity};
}

VaultDirectory empty_vdir() {
  VaultDirectory dir;
  dir.created_unix = dir.updated_unix = unix_now();
  return dir;
}

namespace {

struct Loaded {
  VaultDirectory dir;
  // Taken from the sidecar: the log itself does not hold it.
  std::optional<std::vector<std::uint8_t>> from_sidecar;
};

// The catalogue of an open, locked log; the sidecar's when the log's own
// does not authenticate and the sidecar's does.
IoResult<Loaded> load_from(int fd, const std::filesystem::path& log_path, std::span<const std::uint8_t> key) {
  auto size = fd_size(fd);
  if (!size) return io_fail(size.error());
  if (*size <= kVdirOffset) return Loaded{empty_vdir(), std::nullopt};
  std::vector<std::uint8_t> region(static_cast<std::size_t>(*size - kVdirOffset));
  if (auto r = pread_exact(fd, region, kVdirOffset); !r) return io_fail(r.error());
  auto dir = open_region(region, key);
  if (dir) return Loaded{std::move(*dir), std::nullopt};
  if (dir.error().kind != ErrorKind::InvalidData) return io_fail(dir.error());
  auto side = read_whole_file(catalogue_sidecar_path(log_path));
  if (!side) return io_fail(dir.error());
  auto saved = open_region(*side, key);
  if (!saved) return io_fail(dir.error());
  return Loaded{std::move(*saved), std::move(*side)};
}

IoResult<void> remove_sidecar(const std::filesystem::path& log_path) {
  if (auto f = injected_write_fault(WriteStep::CatalogueSidecarRemove); !f) return f;
  const auto side = catalogue_sidecar_path(log_path);
  if (::unlink(to_long_path(side).c_str()) != 0 && errno != ENOENT) return io_fail(IoError::from_errno(errno));
  return flush_folder_of(side);
}

// Writes the region in place behind a checked log header, the sidecar
// (when asked) first and removed last.
IoResult<void> write_region(int fd, const std::filesystem::path& log_path, const LogIdentity& identity,
                            std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag, bool with_sidecar) {
  auto header = read_log_header_for_update(fd, identity);
  if (!header) return io_fail(header.error());
  OldCatalogue old;
  auto size = fd_size(fd);
  if (!size) return io_fail(size.error());
  old.size = *size;
  if (old.size > kVdirOffset) {
    old.region.resize(static_cast<std::size_t>(old.size - kVdirOffset));
    if (auto r = pread_exact(fd, old.region, kVdirOffset); !r) return io_fail(r.error());
  }
  if (with_sidecar) {
    std::vector<std::uint8_t> region(body.begin(), body.end());
    region.insert(region.end(), tag.begin(), tag.end());
    if (auto w = atomic_write_file(catalogue_sidecar_path(log_path), region, "vdir"); !w)
      return io_fail(IoError::other("write catalogue sidecar: " + w.error()));
  }
  if (auto w = write_catalogue(fd, old, *header, body, tag); !w) {
    // With the old catalogue back in place the sidecar's new one must go.
    if (restore(fd, old)) (void)remove_sidecar(log_path);
    return w;
  }
  // The log holds the new catalogue: a sidecar left behind holds the same
  // one, and the next save replaces it.
  (void)remove_sidecar(log_path);
  return {};
}

}  // namespace

IoResult<VaultDirectory> load_vdir(const std::filesystem::path& log_path, std::span<const std::uint8_t> key) {
  auto fd = open_regular_fd(to_long_path(log_path), O_RDONLY);
  if (!fd) {
    if (fd.error().kind == ErrorKind::NotFound) return empty_vdir();
    return io_fail(fd.error());
  }
  auto lock = SharedFileLock::acquire(fd->get());
  if (!lock) return io_fail(lock.error());
  auto loaded = load_from(fd->get(), log_path, key);
  if (!loaded) return io_fail(loaded.error());
  return std::move(loaded->dir);
}

IoResult<VaultDirectory> vdir_of_log_bytes(std::span<const std::uint8_t> log, std::span<const std::uint8_t> key) {
  if (log.size() <= kVdirOffset) return empty_vdir();
  return open_region(log.subspan(kVdirOffset), key);
}

IoResult<LockedCatalogue> LockedCatalogue::open(const std::filesystem::path& log_path, VdirKey key) {
  auto fd = open_regular_fd(to_long_path(log_path), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return io_fail(fd.error());
  // The lock that reservations take too: a reservation's header write and
  // a change of the catalogue never interleave.
  auto lock = ExclusiveFileLock::acquire(fd->get());
  if (!lock) return io_fail(lock.error());
  auto loaded = load_from(fd->get(), log_path, key.key.span());
  if (!loaded) return io_fail(loaded.error());
  if (loaded->from_sidecar) {
    // Put back in place what an interrupted save left in the sidecar.
    const std::span<const std::uint8_t> region(*loaded->from_sidecar);
    if (auto w = write_region(fd->get(), log_path, key.log_identity, region.first(region.size() - kVdirTagLen),
                              region.last(kVdirTagLen), false);
        !w)
      return io_fail(w.error());
  }
  LockedCatalogue out(log_path, std::move(key), std::move(*fd), std::move(*lock));
  out.dir_ = std::move(loaded->dir);
  return out;
}

IoResult<void> LockedCatalogue::save() {
  auto body = serialize_vdir(dir_);
  if (!body) return io_fail(body.error());
  const HmacSha256Tag tag = vdir_hmac(key_.key.span(), *body);
  return write_region(fd_.get(), log_path_, key_.log_identity, *body, tag, true);
}

IoResult<void> save_vdir(const std::filesystem::path& log_path, const VdirKey& key, const VaultDirectory& dir) {
  auto cat = LockedCatalogue::open(log_path, VdirKey{key.key.clone(), key.log_identity});
  if (!cat) return io_fail(cat.error());
  cat->dir() = dir;
  return cat->save();
}

}  // namespace qs
