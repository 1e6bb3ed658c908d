/*
 * Hashes numbers, text and pairs by laying each out as bytes and passing them to
 * seeded_hash_bytes, which applies one key per process. Hash values therefore differ between runs
 * and must not be stored.
 */
#include "state/seeded_hash.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/le_bytes.hpp"
#include "crypto/random.hpp"

namespace qs {
namespace {

using HashKey = std::array<std::uint8_t, crypto_shorthash_KEYBYTES>;

const HashKey& process_key() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const HashKey key = [] {
    HashKey k{};
    os_random(k);
    return k;
  }();
  return key;
}

}  // namespace

std::size_t seeded_hash_bytes(std::span<const std::uint8_t> bytes) {
  const HashKey& key = process_key();
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), key.data());
  // SipHash-2-4 gives 8 bytes, all of which go into the 64-bit read.
  return static_cast<std::size_t>(get_u64le(out, 0));
}

std::size_t SeededHash::operator()(std::uint64_t v) const {
  std::array<std::uint8_t, 8> b{};
  put_u64le(b, 0, v);
  return seeded_hash_bytes(b);
}

std::size_t SeededHash::operator()(std::string_view text) const {
  return seeded_hash_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::size_t SeededHash::operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
  std::array<std::uint8_t, 16> b{};
  put_u64le(b, 0, p.first);
  put_u64le(b, 8, p.second);
  return seeded_hash_bytes(b);
}

std::size_t SeededHash::operator()(const std::pair<KeyUid, std::uint64_t>& p) const {
  std::array<std::uint8_t, 24> b{};
  std::copy(p.first.begin(), p.first.end(), b.begin());
  // The number starts at byte 16, so the uid must fit in the bytes before it.
  put_u64le(b, 16, p.second);
  return seeded_hash_bytes(b);
}

}  // namespace qs
