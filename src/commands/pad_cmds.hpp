#pragma once
// The pad commands: how much of a key drive's pad is spent, and reserving the
// pad range of one file about to be encrypted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/record_fields.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/catalogue/vdir_ops.hpp"

namespace qs {

class Dispatcher;

struct PadInfo {
  bool ok = false;
  std::optional<std::string> message;
  std::string role;  // "MASTER", "SLAVE", or empty without a drive
  std::uint64_t key_len = 0;
  std::uint64_t header_size = 128;
  std::uint64_t usable_pad_len = 0;  // what reservations may hand out: key_len less the reserved tail
  std::uint64_t used = 0;
  bool log_exists = false;
  std::string key_path;
  std::string log_path;
};

constexpr auto record_description(RecordTag<PadInfo>) {
  return describe_record<PadInfo>("PadInfo", field("ok", &PadInfo::ok), field("message", &PadInfo::message),
                                  field("role", &PadInfo::role), field("key_len", &PadInfo::key_len),
                                  field("header_size", &PadInfo::header_size),
                                  field("usable_pad_len", &PadInfo::usable_pad_len), field("used", &PadInfo::used),
                                  field("log_exists", &PadInfo::log_exists), field("key_path", &PadInfo::key_path),
                                  field("log_path", &PadInfo::log_path));
}

struct PadReservationResult {
  bool ok = true;
  std::optional<std::string> message;
  std::uint64_t file_size = 0;
  std::optional<std::uint64_t> start_offset;
  std::optional<std::uint64_t> end_offset;
  std::uint64_t cur_start_before = 0;
  std::uint64_t cur_start_after = 0;
  std::uint64_t usable_pad_len = 0;
  std::string key_uid_hex;
  std::string key_path;
  std::string log_path;
};

constexpr auto record_description(RecordTag<PadReservationResult>) {
  return describe_record<PadReservationResult>(
      "PadReservationResult", field("ok", &PadReservationResult::ok), field("message", &PadReservationResult::message),
      field("file_size", &PadReservationResult::file_size), field("start_offset", &PadReservationResult::start_offset),
      field("end_offset", &PadReservationResult::end_offset),
      field("cur_start_before", &PadReservationResult::cur_start_before),
      field("cur_start_after", &PadReservationResult::cur_start_after),
      field("usable_pad_len", &PadReservationResult::usable_pad_len),
      field("key_uid_hex", &PadReservationResult::key_uid_hex), field("key_path", &PadReservationResult::key_path),
      field("log_path", &PadReservationResult::log_path));
}

// Trimmed, one "0x"/"0X" taken off, then exactly 32 hex digits, each pair
// of two hex digits (no sign, no blank): "invalid keyUidHex length (expected
// 32 hex chars): '{}'", "invalid keyUidHex byte '{}': invalid digit found in
// string".
std::expected<KeyUid, std::string> parse_key_uid_hex_arg(std::string_view text);

// The drive of that key uid, else the first MASTER; none answers ok false
// "no valid key dongle available", an absent log ok false "log file not
// present". Only an unreadable key file fails: "read key header: {}".
std::expected<PadInfo, std::string> get_pad_usage(const AppState& state, const std::optional<std::string>& key_uid_hex);

// Checks in order, each failing the call: "missing parameter: filePath",
// "stat file: {}", "selected path is not a file", "no MASTER key dongle
// available", for a vault "list locations: {}" and the no-location text,
// "read key header: {}", "read key file: {}" (a key file shorter than its
// header says, or an encrypted one of another length), "increment log
// usage: {}". The range is the log's `used` before and after advancing it
// by the file's size, and is recorded as handed out in this run.
std::expected<PadReservationResult, std::string> reserve_pad_for_file(AppState& state, SecretStore& pad_keys,
                                                                      const std::optional<std::string>& file_path,
                                                                      std::optional<std::uint64_t> vault_id);

void register_pad_commands(Dispatcher& dispatcher);

}  // namespace qs
