#pragma once
// The hash of AppState's maps and sets: SipHash-2-4 under a key drawn once per
// process from the OS random source, so no outside input can choose keys that
// collide.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/hex.hpp"

namespace qs {

std::size_t seeded_hash_bytes(std::span<const std::uint8_t> bytes);

struct SeededHash {
  using is_transparent = void;

  std::size_t operator()(std::uint64_t v) const;
  std::size_t operator()(std::string_view text) const;
  std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const;
  std::size_t operator()(const std::pair<KeyUid, std::uint64_t>& p) const;
};

}  // namespace qs
