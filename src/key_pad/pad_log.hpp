#pragma once
// The pad-usage log: a 96-byte "OTPL" header whose `used` counter says how many
// pad bytes have been handed out, followed (from byte 96) by the vault
// catalogue. Reservations advance `used` under an exclusive lock of the file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

struct LogHeader {
  static constexpr std::size_t SIZE = 96;

  KeyUid key_uid{};
  Name8 key_name{};
  Name8 dongle_name{};
  std::uint64_t key_start = kKeyHeaderLen;
  std::uint64_t used = 0;
  std::array<std::uint8_t, 32> reserved{};
  std::uint32_t reserved_u32 = 0;
  std::uint8_t version = 1;
};

inline constexpr std::size_t kLogChecksumOffset = 92;
static_assert(kLogChecksumOffset + 4 == LogHeader::SIZE);

// "." + the key uid as 32 upper-case hex digits + ".otpl".
std::string otpl_file_name(const KeyUid& key_uid);

// The log's name + ".vdir" beside it: the catalogue a save is writing, kept
// until the log holds it whole.
std::filesystem::path catalogue_sidecar_path(const std::filesystem::path& log_path);

KeyHeaderResult<LogHeader> parse_otpl_header(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, LogHeader::SIZE> build_otpl_header(const LogHeader& h);
// Reads exactly 96 bytes at the descriptor's position.
KeyHeaderResult<LogHeader> read_otpl_header(int fd);
KeyHeaderResult<LogHeader> read_otpl_header_at(const std::filesystem::path& path);

// What the caller vouches for, from the key file's header.
struct LogIdentity {
  KeyUid key_uid{};
  Name8 key_name{};
  Name8 dongle_name{};
  std::uint64_t key_start = kKeyHeaderLen;
};

// A header with `used` 0 for a log that does not exist yet.
LogHeader fresh_log_header(const LogIdentity& id);

// Reads the header of an open, locked log for rewriting. An absent or empty log
// gives a fresh header; a log of 1 to 95 bytes is damaged and refused, like a
// header that does not parse ("parse log header: <debug form>").
IoResult<LogHeader> read_log_header_for_update(int fd, const LogIdentity& id);

struct Reservation {
  LogHeader header;        // as written
  std::uint64_t previous;  // the range is [previous, header.used)
};

// The refusal of a reservation of 1 byte or more from a log whose `used` has
// reached the capacity: a used-up pad, or a backup drive's, which starts
// there so that it never hands out a range its MASTER can.
inline constexpr std::string_view kNoPadLeftText =
    "This key hands out no more pad ranges for OTP1 or OCV2 files: its pad is used up, or it is a backup key drive, "
    "which never hands them out so that no range of its master is used twice. OCV3 files need no pad range.";

// Hands out n pad bytes: advances `used` by n unless that passes capacity
// (callers pass usable_pad_len(key_len)). A log below the `used` this
// computer remembers of the drive (key_pad/pad_usage_memory.hpp) is raised
// to it first, with a line on standard error; the new `used` is remembered.
// The header write reaches the device before the lock is released. Bytes
// from 96 on are never touched.
IoResult<Reservation> reserve_otp_range(const std::filesystem::path& log_path, const LogIdentity& id, std::uint64_t n,
                                        std::uint64_t capacity);

// Raises the log's `used` to at least `to` (never lowers it), creating the
// log when it is absent, under the same lock and checks; the result is
// remembered. The header as written.
IoResult<LogHeader> raise_log_used(const std::filesystem::path& log_path, const LogIdentity& id, std::uint64_t to);

}  // namespace qs
