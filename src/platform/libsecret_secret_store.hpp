#pragma once
// The secret store of the desktop: the Secret Service (gnome-keyring, KWallet,
// KeePassXC...) through libsecret.
//
// One item per value, under a schema of our own, in the collection that the
// "default" alias names (gnome-keyring's "login" keyring). The item carries the
// value's name and a format mark as attributes and the raw bytes as its secret
// (content type "application/octet-stream"). An item of our schema and name
// without the mark is of the wrong type. The secret's content type can't serve
// as that mark: gnome-keyring reports every secret as "text/plain", whatever it
// was stored with.
//
// The user is never prompted: locked items and collections are not unlocked, no
// collection is created, and a prompt that the service asks for is dismissed
// and reported as unavailable. Without a session bus the store is unavailable
// at once (it never lets D-Bus launch a bus of its own), and every operation
// gives up after a time limit.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"

namespace qs {

// The schema and attributes of our items.
inline constexpr std::string_view kSecretSchemaName = "org.quillstave.SecretValue";
inline constexpr std::string_view kSecretNameAttribute = "value-name";
inline constexpr std::string_view kSecretFormatAttribute = "value-format";
inline constexpr std::string_view kSecretFormatRawBytes = "raw-bytes";
// The collection that new values go to.
inline constexpr std::string_view kSecretCollectionAlias = "default";

class LibsecretSecretStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

  // Items are labelled "<label> (<value name>)" for the user's keyring manager.
  // Nothing is contacted here: each operation connects, so a keyring that
  // starts later is found.
  explicit LibsecretSecretStore(std::chrono::milliseconds timeout = kDefaultTimeout,
                                std::string label = "Quillstave local pad key")
      : timeout_(timeout), label_(std::move(label)) {}

  // Searches every collection. Any locked item of the name: unavailable. Items
  // of the name that hold different bytes: an error (kind Other), never a guess.
  SecretStoreResult<SecretBytes> load(std::string_view name) override;
  // Creates or replaces the item in the default collection, which must exist
  // and be unlocked, then removes every other item of the name.
  SecretStoreResult<void> store(std::string_view name, std::span<const std::uint8_t> bytes) override;
  // Removes every item of the name, in every collection.
  SecretStoreResult<void> remove(std::string_view name) override;

 private:
  std::chrono::milliseconds timeout_;
  std::string label_;
};

}  // namespace qs
