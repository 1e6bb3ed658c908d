#pragma once
// The fixed texts that more than one place of the key and pad code answers,
// each named once. A lead opens its error text: "{lead}: {cause}".

#include <string>
#include <string_view>

namespace qs {

inline constexpr std::string_view kLeadKey = "key";
inline constexpr std::string_view kLeadKeyHeader = "key header";
inline constexpr std::string_view kLeadParseLogHeader = "parse log header";
inline constexpr std::string_view kLeadIoError = "io error";

// The key file of an encrypted pad, by its shown path.
inline constexpr std::string_view kOpenKeyFileAt = "open key file '{}': {}";
inline constexpr std::string_view kReadKeyHeaderAt = "read key header '{}': {}";

inline constexpr std::string_view kPadChunkSizeZero = "chunk_size must be > 0";
inline constexpr std::string_view kPadSizeOverflow = "size overflow";

// "{step}: {cause}", for a cause that is a text already.
inline std::string step_text(std::string_view step, std::string_view cause) {
  std::string text(step);
  text += ": ";
  text += cause;
  return text;
}

}  // namespace qs
