#pragma once
// An in-memory secret store for tests, with switches that make operations fail
// with a chosen kind and that plant a value of the wrong type.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"

namespace qs {

enum class SecretStoreOp : std::uint8_t { Load, Store, Remove };

class MemorySecretStore final : public SecretStore {
 public:
  SecretStoreResult<SecretBytes> load(std::string_view name) override;
  SecretStoreResult<void> store(std::string_view name, std::span<const std::uint8_t> bytes) override;
  SecretStoreResult<void> remove(std::string_view name) override;

  // The next `count` operations (of kind `op` only, when given) fail with
  // `kind` and change nothing; a later call replaces the earlier setting.
  void fail_next(SecretStoreErrorKind kind, std::size_t count = 1, std::optional<SecretStoreOp> op = std::nullopt);
  // Cancels the failures still pending.
  void clear_failures();

  // Puts a value under `name` that exists but is not raw bytes: load reports
  // wrong type, store replaces it and remove removes it.
  void plant_wrong_type(std::string_view name);

  // Successful stores so far (to show that a caller did not replace a value).
  std::size_t store_count() const;

 private:
  struct Entry {
    SecretBytes bytes;
    bool wrong_type = false;
  };
  struct PendingFailure {
    SecretStoreErrorKind kind = SecretStoreErrorKind::Other;
    std::size_t remaining = 0;
    std::optional<SecretStoreOp> op;
  };

  // An injected failure for this operation, if one is due (mutex_ held).
  std::optional<SecretStoreError> take_failure(SecretStoreOp op, std::string_view step);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> values_;
  PendingFailure pending_;
  std::size_t store_count_ = 0;
};

}  // namespace qs
