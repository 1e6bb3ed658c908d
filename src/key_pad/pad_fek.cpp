/*
 * Keeps one secret key per encrypted pad in the caller's secret store and works out how long such
 * a pad is on disk. Loading, creating and deleting build the value name from the key uid in the
 * same way, so they meet at the same entry. Creation loads first and generates a key only when the
 * failure is marked replaceable, which is what protects existing pads.
 */
#include "key_pad/pad_fek.hpp"

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/key_pad_texts.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

namespace {

constexpr std::string_view kFekValuePrefix = "PadFekV1_";
// Why a load failed, and whether that failure lets a new key take the value's place.
struct FekLoadError {
  // False by default, so a failure nobody classified blocks replacement.
  bool replaceable = false;  // not there, of the wrong type, or of the wrong length
  std::string text;
};

std::expected<SecretBytes, FekLoadError> load_from(SecretStore& store, const std::string& name) {
  auto value = store.load(name);
  if (!value) {
    switch (value.error().kind) {
      case SecretStoreErrorKind::NotFound:
        return std::unexpected(FekLoadError{true, "fek not found"});
      case SecretStoreErrorKind::WrongType:
        return std::unexpected(FekLoadError{true, "fek wrong registry type"});
      case SecretStoreErrorKind::Unavailable:
      case SecretStoreErrorKind::Other:
        break;
    }
    // Unavailable and Other say nothing about whether a key exists, so it must not be overwritten.
    return std::unexpected(FekLoadError{false, "secret store read failed: " + value.error().text});
  }
  // A value of another length cannot be the pad's key, so it is treated like an absent one.
  if (value->size() != kPadFekLen) return std::unexpected(FekLoadError{true, "fek wrong length"});
  return std::move(*value);
}

}  // namespace

IoError fek_missing_error(std::string_view cause) {
  return IoError::not_found(std::string(kFekMissingPrefix) + std::string(cause));
}

std::string pad_fek_value_name(const KeyUid& key_uid) { return std::string(kFekValuePrefix) + key_uid_to_hex(key_uid); }

std::expected<SecretBytes, std::string> load_pad_fek(SecretStore& store, const KeyUid& key_uid) {
  auto fek = load_from(store, pad_fek_value_name(key_uid));
  if (!fek) return std::unexpected(std::move(fek.error().text));
  return std::move(*fek);
}

std::expected<SecretBytes, std::string> store_pad_fek(SecretStore& store, const KeyUid& key_uid) {
  const std::string name = pad_fek_value_name(key_uid);
  auto existing = load_from(store, name);
  if (existing) return std::move(*existing);
  // Going on here after a passing store fault could overwrite a good key and leave its pad
  // unreadable.
  if (!existing.error().replaceable) return std::unexpected(std::move(existing.error().text));

  SecretBytes fresh = os_random_secret(kPadFekLen);
  // The key is returned only once the store has taken it; otherwise a pad could be sealed under a
  // key that is then lost.
  if (auto put = store.store(name, fresh.span()); !put)
    return std::unexpected("secret store write failed: " + put.error().text);
  return fresh;
}

std::expected<void, std::string> delete_pad_fek(SecretStore& store, const KeyUid& key_uid) {
  const std::string name = pad_fek_value_name(key_uid);
  auto removed = store.remove(name);
  // NotFound passes as success, so an erase can be repeated.
  if (!removed && removed.error().kind != SecretStoreErrorKind::NotFound)
    return std::unexpected(fmt::format("secret store delete failed '{}': {}", name, removed.error().text));
  return {};
}

IoResult<std::uint64_t> encrypted_pad_len(std::uint64_t key_len, std::uint32_t chunk_size) {
  if (chunk_size == 0) return io_fail(IoError::invalid_input(std::string(kPadChunkSizeZero)));
  // Rounds up without adding to key_len first, which could overflow. With key_len 2097153 and
  // chunk_size 1048576 this gives 2 + 1 = 3 chunks, so 48 tag bytes and a length of 128 + 2097153
  // + 48 = 2097329.
  const std::uint64_t chunks = key_len / chunk_size + (key_len % chunk_size != 0 ? 1 : 0);
  std::uint64_t tags = 0;
  std::uint64_t len = 0;
  if (__builtin_mul_overflow(chunks, std::uint64_t{kPadChunkTagLen}, &tags) ||
      __builtin_add_overflow(std::uint64_t{kKeyHeaderLen}, key_len, &len) || __builtin_add_overflow(len, tags, &len))
    return io_fail(IoError::invalid_data(std::string(kPadSizeOverflow)));
  return len;
}

}  // namespace qs
