/*
 * Keeps one process-wide pointer to the secret store in force and opens key files with the store
 * it names. Scopes nest through that pointer: a scope saves the former value and puts it back when
 * it ends, so scopes must end in the reverse order of their making.
 */
#include "support/pad_keys.hpp"

namespace qs::test {

namespace {

SecretStore*& current() {
  static SecretStore* store = nullptr;
  return store;
}

}  // namespace

SecretStore& pad_keys() {
  if (current()) return *current();
  static MemorySecretStore fallback;
  return fallback;
}

// previous_ takes the old pointer before the body replaces it; store_ keeps the new store alive
// for as long as the raw pointer names it.
PadKeysScope::PadKeysScope(std::shared_ptr<SecretStore> store) : store_(std::move(store)), previous_(current()) {
  current() = store_.get();
}

PadKeysScope::~PadKeysScope() { current() = previous_; }

KeyAt key_at(const std::filesystem::path& key_path) { return KeyAt{KeyFile::open(key_path, pad_keys())}; }

DriveKey drive_key(const DongleRecord& drive) { return open_drive_key(drive, pad_keys()); }

EncryptedFile opened(const std::filesystem::path& path) {
  auto file = EncryptedFile::open(path);
  if (file) return std::move(*file);
  return EncryptedFile{UniqueFd(), path};
}

std::expected<SecretBytes, std::string> read_pad_tail32(const std::filesystem::path& key_path) {
  KeyFile key = KeyFile::open(key_path, pad_keys());
  auto tail = key.tail();
  if (!tail) return std::unexpected(tail.error());
  return SecretBytes((*tail)->span());
}

std::expected<SecretBytes, std::string> read_pad_slice64(const std::filesystem::path& key_path, std::uint64_t base,
                                                         std::uint64_t offset) {
  KeyFile key = KeyFile::open(key_path, pad_keys());
  return key.slice64(base, offset);
}

}  // namespace qs::test
