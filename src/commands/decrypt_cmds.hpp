#pragma once
// The loose-file readers: decrypt_encrypted_file writes the plaintext of an
// OCV3, OCV2, OTP1 or ORVN file; parse_encrypted_header tells what a file is,
// which key it needs and whether that key drive is present, reading no
// payload. The first four bytes of a file choose its format; the key drive is
// the first of the list, of any role, that carries the file's key uid, and
// the file is opened with the integrity keys of that drive's key file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

class Dispatcher;

inline constexpr std::string_view kInsertKeyDongle = "Please insert a valid key dongle.";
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
  return describe_record<DecryptResult>("DecryptResult",
      field("ok", &DecryptResult::ok), field("message", &DecryptResult::message),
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
  return describe_record<EncryptedHeaderInfo>("EncryptedHeaderInfo",
      field("ok", &EncryptedHeaderInfo::ok), field("message", &EncryptedHeaderInfo::message),
      field("kind", &EncryptedHeaderInfo::kind), field("key_uid_hex", &EncryptedHeaderInfo::key_uid_hex),
      field("file_id", &EncryptedHeaderInfo::file_id), field("file_size", &EncryptedHeaderInfo::file_size),
      field("file_start", &EncryptedHeaderInfo::file_start), field("file_end", &EncryptedHeaderInfo::file_end),
      field("uid_matches", &EncryptedHeaderInfo::uid_matches));
}


// Without the file's key drive the reply is ok false with the insert-key
// text and nothing is written. OCV3 and OCV2 plaintext is named after the
// file's token, else its header's stored name, else its object id
// (formats/output_name.hpp), in the output folder: `outPath` when it is a
// folder, else its parent, else the encrypted file's folder. OTP1 and ORVN
// plaintext is named after the encrypted file, or is `outPath` itself when
// that is not a folder. Every plaintext is written to an exclusive temporary
// file that takes its name with one rename(2) and is removed on failure; a
// folder at the output path, and an output that is the encrypted file or the
// key file, are refused.
// The key file is opened once, with the pad keys of `pad_keys`.
std::expected<DecryptResult, std::string> decrypt_encrypted_file(const AppState& state, SecretStore& pad_keys,
                                                                 const std::optional<std::string>& file_path,
                                                                 const std::optional<std::string>& out_path);

// The file is `path`, else `filePath`. Reads only magic, prefix and header.
std::expected<EncryptedHeaderInfo, std::string> parse_encrypted_header(const AppState& state, SecretStore& pad_keys,
                                                                       const std::optional<std::string>& path,
                                                                       const std::optional<std::string>& file_path);

void register_decrypt_commands(Dispatcher& dispatcher);

}  // namespace qs
