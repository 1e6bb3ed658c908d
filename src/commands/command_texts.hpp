#pragma once
// The fixed texts of the command bodies, each named once, and the one reading
// of an argument the page may leave out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qs {

inline constexpr std::string_view kMissingParameter = "missing parameter: {}";

// "missing parameter: {key}"
inline std::unexpected<std::string> missing_parameter(std::string_view key) {
  return std::unexpected(fmt::format(kMissingParameter, key));
}

// The value of an argument the command needs, or "missing parameter: {key}".
template <class T>
std::expected<T, std::string> required(const std::optional<T>& value, std::string_view key) {
  if (!value) return missing_parameter(key);
  return *value;
}

inline constexpr std::string_view kVaultIdKey = "vaultId";
inline constexpr std::string_view kNoObjectIdsGiven = "no fileObjectIdsHex provided";

// "missing parameter: vaultId"
inline std::expected<std::uint64_t, std::string> required_vault_id(std::optional<std::uint64_t> vault_id) {
  return required(vault_id, kVaultIdKey);
}

}  // namespace qs
