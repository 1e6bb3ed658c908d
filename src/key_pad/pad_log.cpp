/*
 * Keeps the count of pad bytes already handed out, so that no range is given to two callers. An
 * update opens the log, takes an exclusive lock, reads and checks the header, changes `used` in
 * memory, then writes and flushes it before unlocking. Reservations also compare the log with what
 * this computer remembers of the drive and take the higher count. The plain parse and read
 * functions take no lock, so their result may be out of date by the time it is used and must not
 * serve as the base of an update.
 */
#include "key_pad/pad_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/byte_fields.hpp"
#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "key_pad/key_pad_texts.hpp"
#include "key_pad/pad_usage_memory.hpp"
#include "platform/file_lock.hpp"

namespace qs {

namespace {
constexpr std::array<std::uint8_t, 4> kLogMagic = {'O', 'T', 'P', 'L'};

namespace log_at {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kKeyUid = 8;
constexpr std::size_t kKeyName = 24;
constexpr std::size_t kDongleName = 32;
constexpr std::size_t kKeyStart = 40;
constexpr std::size_t kUsed = 48;
constexpr std::size_t kReserved = 56;
constexpr std::size_t kReservedU32 = 88;
// Keeps the fields from the key uid to the checksum free of gaps and overlaps. Bytes 5 to 7, after
// the one-byte version, belong to no field.
static_assert(kKeyUid + 16 == kKeyName && kKeyName + 8 == kDongleName && kDongleName + 8 == kKeyStart &&
              kKeyStart + 8 == kUsed && kUsed + 8 == kReserved && kReserved + 32 == kReservedU32 &&
              kReservedU32 + 4 == kLogChecksumOffset);
}  // namespace log_at

// The fields of LogHeader at their offsets (magic and checksum apart).
template <class H, class F>
void log_header_fields(H& h, F&& f) {
  f(log_at::kVersion, h.version);
  f(log_at::kKeyUid, h.key_uid);
  f(log_at::kKeyName, h.key_name);
  f(log_at::kDongleName, h.dongle_name);
  f(log_at::kKeyStart, h.key_start);
  f(log_at::kUsed, h.used);
  // Both reserved fields are listed, so an update writes back whatever values it read in them.
  f(log_at::kReserved, h.reserved);
  f(log_at::kReservedU32, h.reserved_u32);
}
}  // namespace

std::string otpl_file_name(const KeyUid& key_uid) { return "." + key_uid_to_hex_upper(key_uid) + ".otpl"; }

std::filesystem::path catalogue_sidecar_path(const std::filesystem::path& log_path) {
  std::filesystem::path p = log_path;
  // Appends to the name itself: "x.otpl" becomes "x.otpl.vdir", with no new path level and no
  // extension replaced.
  p += ".vdir";
  return p;
}

KeyHeaderResult<LogHeader> parse_otpl_header(std::span<const std::uint8_t> b) {
  auto fail = [](auto e) { return std::unexpected(KeyHeaderError{e}); };
  // The size check guards the unchecked reads below, and the version is tested before the checksum
  // so that an unknown version is named as such.
  if (b.size() != LogHeader::SIZE) return fail(KeyHeaderError::WrongSize{LogHeader::SIZE, b.size()});
  if (!std::equal(kLogMagic.begin(), kLogMagic.end(), b.begin())) return fail(KeyHeaderError::BadMagic{"OTPL"});
  if (b[log_at::kVersion] != 1) return fail(KeyHeaderError::BadVersion{b[log_at::kVersion]});
  std::uint32_t computed = fnv1a32(b.first(kLogChecksumOffset));
  std::uint32_t stored = get_u32le(b, kLogChecksumOffset);
  if (computed != stored) return fail(KeyHeaderError::BadChecksum{computed, stored});
  return read_fields<LogHeader>(b.first<LogHeader::SIZE>(), [](auto& r, auto&& f) { log_header_fields(r, f); });
}

std::array<std::uint8_t, LogHeader::SIZE> build_otpl_header(const LogHeader& h) {
  auto out = write_fields<LogHeader::SIZE>(h, [](auto& r, auto&& f) { log_header_fields(r, f); });
  put_field(out, log_at::kMagic, kLogMagic);
  // The checksum covers bytes 0 to 91, so it is computed after the fields and the magic are in
  // place.
  put_u32le(out, kLogChecksumOffset, fnv1a32(std::span(out).first(kLogChecksumOffset)));
  return out;
}

KeyHeaderResult<LogHeader> read_otpl_header(int fd) {
  std::array<std::uint8_t, LogHeader::SIZE> buf{};
  if (auto r = read_exact(fd, buf); !r) return std::unexpected(KeyHeaderError{KeyHeaderError::Io{r.error().text}});
  return parse_otpl_header(buf);
}

KeyHeaderResult<LogHeader> read_otpl_header_at(const std::filesystem::path& path) {
  auto fd = open_regular_fd(to_long_path(path), O_RDONLY);
  if (!fd) return std::unexpected(KeyHeaderError{KeyHeaderError::Io{fd.error().text}});
  return read_otpl_header(fd->get());
}

LogHeader fresh_log_header(const LogIdentity& id) {
  // `used` 0 and version 1 come from the member defaults.
  LogHeader h;
  h.key_uid = id.key_uid;
  h.key_name = id.key_name;
  h.dongle_name = id.dongle_name;
  h.key_start = id.key_start;
  return h;
}

IoResult<LogHeader> read_log_header_for_update(int fd, const LogIdentity& id) {
  std::array<std::uint8_t, LogHeader::SIZE> buf{};
  // The descriptor's position is not assumed, since the header must be read from byte 0.
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_fail(IoError::from_errno(errno));
  // Unlike read_exact, this reports how many bytes came, which lets an empty log be told from a
  // cut one.
  auto got = read_full(fd, buf);
  if (!got) return io_fail(got.error());
  // Nothing is written here; the fresh header reaches the file when the caller writes its update.
  if (*got == 0) return fresh_log_header(id);
  // A cut header is damage, not a new log: starting afresh would hand out the
  // pad's bytes a second time.
  if (*got < LogHeader::SIZE)
    return io_fail(IoError::invalid_data(
        step_text(kLeadParseLogHeader, KeyHeaderError{KeyHeaderError::Io{IoError::unexpected_eof().text}}.debug())));
  auto parsed = parse_otpl_header(buf);
  if (!parsed) return io_fail(IoError::invalid_data(step_text(kLeadParseLogHeader, parsed.error().debug())));
  return *parsed;
}

namespace {

// An open log, locked exclusively, with its checked header (fresh for an
// empty log).
struct LockedLog {
  // Members are destroyed in reverse order, so the lock object goes before the descriptor it was
  // taken on is closed.
  UniqueFd fd;
  ExclusiveFileLock lock;
  LogHeader header;
};

IoResult<LockedLog> lock_log_for_update(const std::filesystem::path& log_path, const LogIdentity& id) {
  // O_CREAT without O_TRUNC leaves an existing log's content alone, and O_NOFOLLOW refuses a
  // symbolic link as the last path component.
  auto fd = open_regular_fd(to_long_path(log_path), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return io_fail(fd.error());
  // The lock comes before the read: two processes that read the same `used` first would both hand
  // out the range that starts there.
  auto lock = ExclusiveFileLock::acquire(fd->get());
  if (!lock) return io_fail(lock.error());
  auto header = read_log_header_for_update(fd->get(), id);
  if (!header) return io_fail(header.error());
  // A log of another pad would give a count that says nothing about this one. The names are not
  // compared, and a fresh header passes because it was filled from id.
  if (header->key_uid != id.key_uid) return io_fail(IoError::invalid_data("OTP log header key UID mismatch"));
  if (header->key_start != id.key_start)
    return io_fail(IoError::invalid_data(
        fmt::format("OTP log header key_start mismatch: expected {} got {}", id.key_start, header->key_start)));
  return LockedLog{std::move(*fd), std::move(*lock), *header};
}

// The header reaches the device before the lock is released.
IoResult<void> write_log_header(int fd, const LogHeader& header) {
  const auto bytes = build_otpl_header(header);
  // Writes 96 bytes at offset 0 whatever the descriptor's position, so the catalogue behind the
  // header stays as it is.
  if (auto r = pwrite_all(fd, bytes, 0); !r) return io_fail(r.error());
  // Without the flush, a power cut could bring back the old `used` after the range was already in
  // use.
  if (::fdatasync(fd) != 0) return io_fail(IoError::from_errno(errno).context("flush log header"));
  return {};
}

// A log below what this computer saw of the drive (lost and made anew, or
// put back from an older copy) is raised to it before anything is handed out.
bool raise_to_remembered(LogHeader& header, const LogIdentity& id, const std::filesystem::path& log_path) {
  const std::uint64_t seen = remembered_used(id.key_uid, id.dongle_name);
  if (header.used >= seen) return false;
  diag_line(fmt::format(
      "[pad-usage] the pad-usage log of key drive {} (key {}) at '{}' says used={}, below the used={} this computer "
      "saw: it is raised to {}",
      bytes_to_hex(id.dongle_name), key_uid_to_hex(id.key_uid), path_display(log_path), header.used, seen, seen));
  // Changes the header in memory only; the returned true tells the caller that it differs from the
  // file.
  header.used = seen;
  return true;
}

}  // namespace

IoResult<Reservation> reserve_otp_range(const std::filesystem::path& log_path, const LogIdentity& id, std::uint64_t n,
                                        std::uint64_t capacity) {
  auto log = lock_log_for_update(log_path, id);
  if (!log) return io_fail(log.error());
  LogHeader& header = log->header;
  // Must run before `previous` is taken, or the range would start at the log's outdated count.
  const bool raised = raise_to_remembered(header, id, log_path);

  const std::uint64_t previous = header.used;
  // Compares by subtraction because previous + n could wrap to a small number and pass the
  // capacity check.
  if (n > UINT64_MAX - previous) return io_fail(IoError::other("OTP usage counter overflow"));
  const std::uint64_t next = previous + n;
  // With capacity 1000 and `used` 900, a request for 100 gives next = 1000 and succeeds with the
  // range [900, 1000), while 101 is refused.
  if (next > capacity) {
    // A raised count is saved even though the request is refused, so the log on the drive catches
    // up.
    if (raised)
      if (auto w = write_log_header(log->fd.get(), header); !w) return io_fail(w.error());
    if (auto r = log->lock.release(); !r) return io_fail(r.error());
    // A request for 0 bytes at exactly the capacity never gets here, as next equals capacity.
    if (previous >= capacity && n > 0) return io_fail(IoError::other(std::string(kNoPadLeftText)));
    return io_fail(
        IoError::other(fmt::format("OTP usage exceeds capacity: requested {} + {} > {}", previous, n, capacity)));
  }

  header.used = next;
  // The count is on the device before the caller learns its range. If a later step fails, those n
  // bytes stay counted and are wasted rather than handed out twice.
  if (auto w = write_log_header(log->fd.get(), header); !w) return io_fail(w.error());
  if (auto r = log->lock.release(); !r) return io_fail(r.error());
  // Remembered after the flushed write, so a count the log failed to take is not recorded.
  remember_used(id.key_uid, id.dongle_name, next);
  return Reservation{header, previous};
}

IoResult<LogHeader> raise_log_used(const std::filesystem::path& log_path, const LogIdentity& id, std::uint64_t to) {
  auto log = lock_log_for_update(log_path, id);
  if (!log) return io_fail(log.error());
  LogHeader& header = log->header;
  if (header.used < to) header.used = to;
  // Written even when `used` was high enough already, which also gives a newly created log its
  // header. There is no capacity check here, so `to` may be the full capacity, which makes later
  // reservations of 1 byte or more fail.
  if (auto w = write_log_header(log->fd.get(), header); !w) return io_fail(w.error());
  if (auto r = log->lock.release(); !r) return io_fail(r.error());
  // Remembers the resulting count, which is above `to` when the log was already further on.
  remember_used(id.key_uid, id.dongle_name, header.used);
  return header;
}

}  // namespace qs
