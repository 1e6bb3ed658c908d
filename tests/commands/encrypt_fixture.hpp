#pragma once
// Helpers of the loose-file command tests that call the bodies in this
// process: key drives (plain key files of known pad bytes, with their logs)
// standing in the AppState's list, pad reservations, and input files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_fixture.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_range.hpp"
#include "state/app_state.hpp"
#include "state/dongle_record.hpp"
#include "support/temp_dir.hpp"

namespace qs::test {

// Room for a few reservations beside the reserved tail of 4096 bytes.
inline constexpr std::uint64_t kLooseTestPadLen = 64 * 1024 + kReservedTailLen;

struct TestKeyDrive {
  DongleRecord record;
  std::vector<std::uint8_t> logical;  // header and pad
  std::unique_ptr<IntegrityKeys> keys;

  std::span<const std::uint8_t> tail() const { return std::span(logical).last(kIntegrityTailLen); }
};

// A key drive in its own folder under `root`: ".USBKEY01.dat" of known pad
// bytes (by seed) and the log path beside it (the log is not created).
inline TestKeyDrive make_key_drive(const std::filesystem::path& root, const std::string& name, std::uint8_t uid_first,
                                   std::uint32_t seed, std::uint8_t role = kRoleMaster) {
  const auto folder = root / name;
  std::filesystem::create_directories(folder);
  KeyHeader h = test_header(kLooseTestPadLen, role);
  h.key_uid = test_uid(uid_first);
  TestKeyDrive d;
  d.record.mount_point = folder;
  d.record.key_path = folder / ".USBKEY01.dat";
  d.record.log_path = folder / otpl_file_name(h.key_uid);
  d.record.key_uid = h.key_uid;
  d.record.role = role == kRoleMaster ? DongleRole{DongleRoleKind::Master, kRoleMaster}
                                      : DongleRole{DongleRoleKind::Slave, kRoleSlave};
  d.record.pad_bytes = d.record.key_len = kLooseTestPadLen;
  d.record.key_name = h.key_name;
  d.record.dongle_name = h.dongle_name;
  d.logical = write_key_file(d.record.key_path, {h.key_uid, role, kLooseTestPadLen, seed}).logical;
  auto keys = IntegrityKeys::derive(d.tail());
  EXPECT_TRUE(keys);
  if (keys) d.keys = std::move(*keys);
  return d;
}

// Reserves n pad bytes in the drive's log; returns the range's start.
inline std::uint64_t reserve(const TestKeyDrive& d, std::uint64_t n) {
  const LogIdentity id{d.record.key_uid, d.record.key_name, d.record.dongle_name, kKeyHeaderLen};
  auto r = reserve_otp_range(d.record.log_path, id, n, usable_pad_len(d.record.key_len));
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? r->previous : 0;
}

// The same, recorded in the state as handed out in this run, as
// reserve_pad_for_file records it, so that one encryption may consume it.
inline std::uint64_t reserve(AppState& state, const TestKeyDrive& d, std::uint64_t n) {
  const std::uint64_t start = reserve(d, n);
  record_handed_out_range(state.handed_out_ranges, d.record.key_uid, PadRange{start, start + n});
  return start;
}

inline void set_dongles(AppState& state, const std::vector<DongleRecord>& list) {
  ASSERT_TRUE(state.dongles.write([&](std::vector<DongleRecord>& l) { l = list; }));
}

// An ORVN file: its 96-byte header, then the payload as given.
inline std::vector<std::uint8_t> orvn_file(const KeyUid& uid, std::uint8_t version, std::uint64_t id,
                                           std::uint64_t size, std::uint64_t start, std::uint64_t end,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> b(kOrvnHeaderLen + payload.size(), 0);
  std::copy(kMagicOrvn.begin(), kMagicOrvn.end(), b.begin());
  b[4] = version;
  std::copy(uid.begin(), uid.end(), b.begin() + 8);
  put_u64le(b, 24, id);
  put_u64le(b, 32, size);
  put_u64le(b, 40, start);
  put_u64le(b, 48, end);
  put_u32le(b, kOrvnChecksumOffset, fnv1a32(std::span(b).first(kOrvnChecksumOffset)));
  std::copy(payload.begin(), payload.end(), b.begin() + kOrvnHeaderLen);
  return b;
}

// The names in a folder.
inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace qs::test
