#pragma once
// The decryption of one loose encrypted file of any format (OCV3, OCV2,
// OTP1, ORVN) with the key drive that carries the file's key uid: the body
// of the decrypt command, and of the decryption of a vault's legacy objects.
//
// The key drive is the first of the list, of any role, that carries the
// file's key uid, and the file is opened with the integrity keys of that
// drive's key file. Without such a drive nothing is written. OCV3 and OCV2
// plaintext is named after the file's token, else its header's stored name,
// else its object id (formats/output_name.hpp), in the output folder:
// `out_path` when it is a folder, else its parent, else the encrypted file's
// folder. OTP1 and ORVN plaintext is named after the encrypted file, or is
// `out_path` itself when that is not a folder. Every plaintext is written to
// an exclusive temporary file that takes its name with one rename(2) and is
// removed on failure; a folder at the output path, an output that is the
// encrypted file or the key file, and one that is a file of a key drive are
// refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "key_pad/key_file.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

inline constexpr std::string_view kInsertKeyDongle = "Please insert a valid key dongle.";

// The key files that decryptions open, each opened once for as long as this
// lives: a run of many files of one key reads that key's pad key from the
// store and derives its integrity keys once. A caller that holds a drive's
// key file already lends it.
class LooseKeyFiles {
 public:
  explicit LooseKeyFiles(SecretStore& pad_keys) : pad_keys_(pad_keys) {}
  // Serves the files of its path; it must outlive this.
  void lend(KeyFile& key) { lent_.push_back(&key); }
  KeyFile& at(const std::filesystem::path& key_path);

 private:
  SecretStore& pad_keys_;
  std::vector<KeyFile*> lent_;
  std::vector<std::unique_ptr<KeyFile>> owned_;
};

struct LooseDecryption {
  std::string_view kind;  // "OCV3", "OCV2", "OTP1", "ORVN"
  KeyUid key_uid{};       // the one the file names
  // The plaintext written; none when no key drive carries the key uid.
  std::optional<std::filesystem::path> output;
  // The plaintext length from the header (without a key drive: 0 for OCV3
  // and OCV2, the header's data length for OTP1 and ORVN).
  std::uint64_t file_size = 0;
};

// The path an OCV3 or OCV2 plaintext takes in its output folder under the
// name the file gives it; without a rule, the folder joined with the name.
using OutputPathRule =
    std::function<std::filesystem::path(const std::filesystem::path& folder, const std::string& name)>;

// Texts: "open encrypted: {}", "read magic: {}", "unsupported encrypted file
// format", the prefix and header texts (formats/loose_file.hpp), the key
// file's tail, "create output dir '{}': {}", "decrypt(OCV3): {}",
// "decrypt(OCV2): {}", "finalize output rename: {}", "decrypt(OTP1): {}",
// the ORVN payload's texts (formats/orvn_payload.hpp), and "decrypt(OTP1):"
// or "decrypt(ORVN):" before a pad range that the key's log never handed out.
std::expected<LooseDecryption, std::string> decrypt_loose_file(const AppState& state, LooseKeyFiles& key_files,
                                                               const std::filesystem::path& encrypted,
                                                               const std::optional<std::string>& out_path,
                                                               const OutputPathRule& path_rule = {});

}  // namespace qs
