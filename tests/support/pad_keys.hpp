#pragma once
// The pad-key store of the running test, and key-file handles over it.
//
// The program hands its secret store down to every key file it opens; a test
// that calls the layers directly names the store of its own scope
// (PadKeysScope), and these helpers open key files with it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/secret_bytes.hpp"
#include "formats/format_common.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/key_file.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/secret_store.hpp"

namespace qs::test {

// The store of the innermost PadKeysScope; a memory store of the test
// process when none is open.
SecretStore& pad_keys();

// Makes `store` the test's pad-key store for its lifetime.
class PadKeysScope {
 public:
  explicit PadKeysScope(std::shared_ptr<SecretStore> store);
  ~PadKeysScope();
  PadKeysScope(const PadKeysScope&) = delete;
  PadKeysScope& operator=(const PadKeysScope&) = delete;

 private:
  std::shared_ptr<SecretStore> store_;
  SecretStore* previous_;
};

// A key-file handle for one call: converts to the KeyFile& the layers take,
// and lives until the end of the full expression.
struct KeyAt {
  KeyFile file;
  operator KeyFile&() { return file; }
};
KeyAt key_at(const std::filesystem::path& key_path);

// The drive's key file opened over the test's store.
DriveKey drive_key(const DongleRecord& drive);

// An encrypted file opened for the format readers (an invalid descriptor
// when it can't be opened).
EncryptedFile opened(const std::filesystem::path& path);

// The tail and a 64-byte slice, read through a fresh handle.
std::expected<SecretBytes, std::string> read_pad_tail32(const std::filesystem::path& key_path);
std::expected<SecretBytes, std::string> read_pad_slice64(const std::filesystem::path& key_path, std::uint64_t base,
                                                         std::uint64_t offset);

}  // namespace qs::test
