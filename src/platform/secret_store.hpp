#pragma once
// The per-user secret store: small named values of raw bytes (keys) that the
// desktop keeps for the user who is logged in.
//
// Three stores share this interface:
//   - LibsecretSecretStore (libsecret_secret_store.hpp): the desktop's Secret
//     Service (gnome-keyring, KWallet, KeePassXC...), the default;
//   - FileSecretStore (file_secret_store.hpp): one mode-0600 file per value,
//     only when the user chooses it with QUILLSTAVE_SECRET_STORE=file;
//   - MemorySecretStore (memory_secret_store.hpp): for tests.
//
// The error kinds are exact, because callers act on them: "not found" and
// "wrong type" may lead a caller to make a new key, every other failure must
// not (a keyring that is locked or unreachable for a moment says nothing about
// whether a value exists). Error texts never hold a secret.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_bytes.hpp"

namespace qs {

enum class SecretStoreErrorKind : std::uint8_t {
  // No value of that name.
  NotFound,
  // A value of that name exists but is not one of our raw-bytes values.
  WrongType,
  // The store can't be reached, is locked, or refused; the user is never prompted.
  Unavailable,
  // Anything else, including a name that is not valid.
  Other,
};

// "not found", "wrong type", "unavailable", "other".
std::string_view secret_store_error_kind_name(SecretStoreErrorKind kind);

struct SecretStoreError {
  SecretStoreErrorKind kind = SecretStoreErrorKind::Other;
  std::string text;
};

template <class T>
using SecretStoreResult = std::expected<T, SecretStoreError>;

inline std::unexpected<SecretStoreError> secret_fail(SecretStoreErrorKind kind, std::string text) {
  return std::unexpected(SecretStoreError{kind, std::move(text)});
}

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The bytes of the value.
  virtual SecretStoreResult<SecretBytes> load(std::string_view name) = 0;
  // Creates the value or replaces it as a whole (a reader sees the old bytes or
  // the new ones, never a mix). On failure an existing value is left as it was.
  virtual SecretStoreResult<void> store(std::string_view name, std::span<const std::uint8_t> bytes) = 0;
  // Removes the value; a value that is not there counts as removed.
  virtual SecretStoreResult<void> remove(std::string_view name) = 0;
};

// Value names: 1 to 128 of the characters [A-Za-z0-9_-]. Every store refuses
// other names (kind Other), so a name can never reach outside the store.
inline constexpr std::size_t kMaxSecretNameLength = 128;
bool is_valid_secret_name(std::string_view name);
// Checks the name for an operation; the text is "step: cause".
SecretStoreResult<void> check_secret_name(std::string_view step, std::string_view name);

// The largest value a store accepts. Keys are tens of bytes; the cap keeps a
// damaged or planted value from being read into memory whole.
inline constexpr std::size_t kMaxSecretValueSize = 64 * 1024;

// The environment variable that chooses the store.
inline constexpr std::string_view kSecretStoreVariable = "QUILLSTAVE_SECRET_STORE";

// The store the user chose with QUILLSTAVE_SECRET_STORE:
//   unset or empty: the desktop's Secret Service (LibsecretSecretStore);
//   "file":         FileSecretStore under $XDG_DATA_HOME (else $HOME/.local/share)
//                   /quillstave/secrets, which is weaker: the values are then
//                   protected by file permissions alone.
// Any other value gives an error text that names the variable. Nothing is
// contacted or created here; each store does that on its first operation.
std::expected<std::shared_ptr<SecretStore>, std::string> make_secret_store_from_env();

}  // namespace qs
