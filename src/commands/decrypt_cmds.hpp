#pragma once
// The loose-file commands: decrypt_encrypted_file writes the plaintext of an
// OCV3, OCV2, OTP1 or ORVN file (formats/loose_decrypt.hpp);
// parse_encrypted_header tells what a file is, which key it needs and whether
// that key drive is present, reading no payload. The first four bytes of a
// file choose its format; the key drive is the first of the list, of any
// role, that carries the file's key uid, and the file is opened with the
// integrity keys of that drive's key file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "formats/loose_decrypt.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

class Dispatcher;

inline constexpr std::string_view kInsertMatchingDongleOcv3 = "Insert matching key dongle to read OCV3 metadata";

struct DecryptResult {
  bool ok = false;
  std::optional<std::string> message;
  std::string input_path;
  std::optional<std::string> output_path;
  std::string kind;
  std::string key_uid_hex;
  std::uint64_t file_size = 0;
};

constexpr auto record_description(RecordTag<DecryptResult>) {
  return describe_record<DecryptResult>(
      "DecryptResult", field("ok", &DecryptResult::ok), field("message", &DecryptResult::message),
      field("input_path", &DecryptResult::input_path), field("output_path", &DecryptResult::output_path),
      field("kind", &DecryptResult::kind), field("key_uid_hex", &DecryptResult::key_uid_hex),
      field("file_size", &DecryptResult::file_size));
}

struct EncryptedHeaderInfo {
  bool ok = true;
  std::optional<std::string> message;
  std::string kind;
  std::string key_uid_hex;
  std::optional<std::uint64_t> file_id;
  std::uint64_t file_size = 0;
  std::uint64_t file_start = 0;
  std::uint64_t file_end = 0;
  bool uid_matches = false;
};

constexpr auto record_description(RecordTag<EncryptedHeaderInfo>) {
  return describe_record<EncryptedHeaderInfo>(
      "EncryptedHeaderInfo", field("ok", &EncryptedHeaderInfo::ok), field("message", &EncryptedHeaderInfo::message),
      field("kind", &EncryptedHeaderInfo::kind), field("key_uid_hex", &EncryptedHeaderInfo::key_uid_hex),
      field("file_id", &EncryptedHeaderInfo::file_id), field("file_size", &EncryptedHeaderInfo::file_size),
      field("file_start", &EncryptedHeaderInfo::file_start), field("file_end", &EncryptedHeaderInfo::file_end),
      field("uid_matches", &EncryptedHeaderInfo::uid_matches));
}

// decrypt_loose_file with `outPath`. Without the file's key drive the reply
// is ok false with the insert-key text and nothing is written. The key file
// is opened once, with the pad keys of `pad_keys`.
std::expected<DecryptResult, std::string> decrypt_encrypted_file(const AppState& state, SecretStore& pad_keys,
                                                                 const std::optional<std::string>& file_path,
                                                                 const std::optional<std::string>& out_path);

// The file is `path`, else `filePath`. Reads only magic, prefix and header.
std::expected<EncryptedHeaderInfo, std::string> parse_encrypted_header(const AppState& state, SecretStore& pad_keys,
                                                                       const std::optional<std::string>& path,
                                                                       const std::optional<std::string>& file_path);

void register_decrypt_commands(Dispatcher& dispatcher);

}  // namespace qs
