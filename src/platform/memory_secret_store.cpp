/*
 * Keeps named values in a map in this process, and lets a test make coming operations fail. Load,
 * store and remove take the same path: build the step text, check the name, lock the mutex, let
 * take_failure use up an injected failure, and only then touch the map. A refused name or size
 * therefore neither counts against the pending failures nor changes a value.
 */
#include "platform/memory_secret_store.hpp"

#include <fmt/format.h>

namespace qs {

namespace {

std::string step_text(SecretStoreOp op, std::string_view name) {
  switch (op) {
    case SecretStoreOp::Load:
      return fmt::format("read secret '{}' from memory", name);
    case SecretStoreOp::Store:
      return fmt::format("store secret '{}' in memory", name);
    case SecretStoreOp::Remove:
      break;
  }
  return fmt::format("remove secret '{}' from memory", name);
}

}  // namespace

// Counts down only on a match. After fail_next(kind, 2, Store) a load passes and leaves 2, the
// next two stores fail (2 to 1 to 0), and a third store goes through.
std::optional<SecretStoreError> MemorySecretStore::take_failure(SecretStoreOp op, std::string_view step) {
  if (pending_.remaining == 0 || (pending_.op && *pending_.op != op)) return std::nullopt;
  --pending_.remaining;
  return SecretStoreError{pending_.kind,
                          fmt::format("{}: injected failure ({})", step, secret_store_error_kind_name(pending_.kind))};
}

SecretStoreResult<SecretBytes> MemorySecretStore::load(std::string_view name) {
  const std::string step = step_text(SecretStoreOp::Load, name);
  if (auto ok = check_secret_name(step, name); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(SecretStoreOp::Load, step)) return std::unexpected(*failure);
  auto it = values_.find(name);
  if (it == values_.end()) return secret_fail(SecretStoreErrorKind::NotFound, step + ": no such value");
  if (it->second.wrong_type) return secret_fail(SecretStoreErrorKind::WrongType, step + ": not a raw-bytes value");
  // The caller gets its own copy; the map keeps the entry for later loads.
  return it->second.bytes.clone();
}

SecretStoreResult<void> MemorySecretStore::store(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string step = step_text(SecretStoreOp::Store, name);
  if (auto ok = check_secret_name(step, name); !ok) return ok;
  if (bytes.size() > kMaxSecretValueSize) return secret_fail(SecretStoreErrorKind::Other, step + ": value too large");
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(SecretStoreOp::Store, step)) return std::unexpected(*failure);
  // Replaces the whole entry, so a planted wrong-type mark goes back to false.
  values_.insert_or_assign(std::string(name), Entry{SecretBytes(bytes), false});
  ++store_count_;
  return {};
}

SecretStoreResult<void> MemorySecretStore::remove(std::string_view name) {
  const std::string step = step_text(SecretStoreOp::Remove, name);
  if (auto ok = check_secret_name(step, name); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(SecretStoreOp::Remove, step)) return std::unexpected(*failure);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  return {};
}

void MemorySecretStore::fail_next(SecretStoreErrorKind kind, std::size_t count, std::optional<SecretStoreOp> op) {
  std::lock_guard lock(mutex_);
  // Replaces kind, count and filter together, so two calls don't add up; a count of 0 leaves
  // nothing pending.
  pending_ = PendingFailure{kind, count, op};
}

void MemorySecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  pending_ = PendingFailure{};
}

void MemorySecretStore::plant_wrong_type(std::string_view name) {
  std::lock_guard lock(mutex_);
  // A few bytes that would pass for a value if the type were ignored.
  const std::uint8_t text[] = {'t', 'e', 'x', 't'};
  // Goes straight into the map, past the name check, the pending failures and store_count_.
  values_.insert_or_assign(std::string(name), Entry{SecretBytes(std::span<const std::uint8_t>(text)), true});
}

std::size_t MemorySecretStore::store_count() const {
  std::lock_guard lock(mutex_);
  return store_count_;
}

}  // namespace qs
