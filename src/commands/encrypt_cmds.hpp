#pragma once
// encrypt_with_reservation: one plaintext file into a loose encrypted file
// (OCV3 with a token or the plain name, OTP1, OCV2) or into a vault as a new
// file entry, keyed from the MASTER key drive.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

class Dispatcher;

struct EncryptResult {
  bool ok = true;
  std::optional<std::string> message;
  std::string input_path;
  std::optional<std::string> output_path;
  std::uint64_t file_size = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string key_uid_hex;
  std::string key_path;
  std::string log_path;
};

constexpr auto record_description(RecordTag<EncryptResult>) {
  return describe_record<EncryptResult>(
      "EncryptResult", field("ok", &EncryptResult::ok), field("message", &EncryptResult::message),
      field("input_path", &EncryptResult::input_path), field("output_path", &EncryptResult::output_path),
      field("file_size", &EncryptResult::file_size), field("start_offset", &EncryptResult::start_offset),
      field("end_offset", &EncryptResult::end_offset), field("key_uid_hex", &EncryptResult::key_uid_hex),
      field("key_path", &EncryptResult::key_path), field("log_path", &EncryptResult::log_path));
}

struct EncryptRequest {
  std::optional<std::string> file_path;
  std::optional<std::uint64_t> start_offset;
  std::optional<std::uint64_t> end_offset;
  std::optional<std::string> out_path;
  std::optional<std::uint64_t> vault_id;
  std::optional<std::string> parent_object_id_hex;
  std::optional<std::string> filename_mode;
};

// Checks in order: "missing parameter: filePath", for the pad-stream modes
// "missing parameter: startOffset", "missing parameter: endOffset" and
// "invalid reservation range: end_offset must be > start_offset", the parent
// id, "stat input file: {}", "input path is not a file", "reservation size
// mismatch: reserved={} bytes but file_size={} bytes", "no MASTER key dongle
// available", "read key header: {}", the key file's tail. Loose pad-stream
// files also need a range inside the usable pad that the MASTER drive's
// pad-usage log has handed out, and that reserve_pad_for_file handed out in
// this run and no encryption has consumed (key_pad/pad_range.hpp). Everything is keyed
// from the MASTER key file's own tail; the key file is opened once, with
// the pad keys of `pad_keys`.
std::expected<EncryptResult, std::string> encrypt_with_reservation(AppState& state, SecretStore& pad_keys,
                                                                   const EncryptRequest& req);

void register_encrypt_commands(Dispatcher& dispatcher);

}  // namespace qs
