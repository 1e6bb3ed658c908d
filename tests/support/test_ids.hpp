#pragma once
// Key uids and object ids as the tests write them.

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "key_pad/key_header.hpp"

namespace qs::test {

// A key uid of 16 equal bytes.
inline KeyUid uid_filled(std::uint8_t b) {
  KeyUid u{};
  u.fill(b);
  return u;
}

// The key uid that 32 hex digits spell; zeros for any other text.
inline KeyUid uid_from_hex(const std::string& hex) {
  KeyUid uid{};
  auto bytes = hex_decode(hex);
  if (bytes && bytes->size() == uid.size()) std::copy(bytes->begin(), bytes->end(), uid.begin());
  return uid;
}

// An object id as its 16 hex digits.
inline std::string id_hex(std::uint64_t id) { return fmt::format("{:016x}", id); }

}  // namespace qs::test
