/*
 * Holds what the stores share, the name check and the names of the error kinds, and picks the
 * store from the environment. check_secret_name turns a bad name into an error of kind Other that
 * a store can return as it is. make_secret_store_from_env only builds the chosen object or gives
 * an error text; it doesn't fall back from one store to another.
 */
#include "platform/secret_store.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/file_secret_store.hpp"
#include "platform/libsecret_secret_store.hpp"

namespace qs {

std::string_view secret_store_error_kind_name(SecretStoreErrorKind kind) {
  switch (kind) {
    case SecretStoreErrorKind::NotFound:
      return "not found";
    case SecretStoreErrorKind::WrongType:
      return "wrong type";
    case SecretStoreErrorKind::Unavailable:
      return "unavailable";
    case SecretStoreErrorKind::Other:
      break;
  }
  return "other";
}

bool is_valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSecretNameLength) return false;
  for (char c : name) {
    // Plain ASCII ranges, so the locale has no say: "pad-key_1" passes, "a/b" and "a.b" don't.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

SecretStoreResult<void> check_secret_name(std::string_view step, std::string_view name) {
  if (is_valid_secret_name(name)) return {};
  // The name itself stays out of the text: it may hold anything.
  return secret_fail(SecretStoreErrorKind::Other,
                     fmt::format("{}: invalid secret name (1 to {} of the characters A-Z, a-z, 0-9, '_' and '-')", step,
                                 kMaxSecretNameLength));
}

std::expected<std::shared_ptr<SecretStore>, std::string> make_secret_store_from_env() {
  // getenv needs a null-terminated string, which a string_view doesn't promise.
  const char* raw = std::getenv(std::string(kSecretStoreVariable).c_str());
  const std::string_view choice = raw ? raw : "";
  if (choice.empty()) return std::make_shared<LibsecretSecretStore>();
  // Matched exactly: "File" ends in the error below.
  if (choice == "file") {
    auto folder = FileSecretStore::default_folder();
    if (!folder) return std::unexpected(fmt::format("{}=file: {}", kSecretStoreVariable, folder.error().text));
    return std::make_shared<FileSecretStore>(*folder);
  }
  return std::unexpected(
      fmt::format("{}: unknown secret store '{}' (leave it unset for the desktop keyring, or set it to 'file')",
                  kSecretStoreVariable, choice));
}

}  // namespace qs
