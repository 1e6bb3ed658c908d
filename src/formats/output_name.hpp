#pragma once
// Names of decrypted loose files.
//
// An OCV3 or OCV2 file's plaintext is named after what the file says about
// its original name: the name sealed in its token, else the name its header
// stores, else its object id. Such a name comes from outside, so it is made
// safe to stand as one component in the output folder: no separators, no
// control characters, no surrounding blanks or dots, never empty, at most
// 240 bytes, and with an extension. A pad-stream file (OTP1, ORVN) is named
// after the encrypted file itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qs {

inline constexpr std::size_t kMaxOutputNameLen = 240;
inline constexpr std::string_view kFallbackOutputName = "file";
inline constexpr std::string_view kNoExtensionSuffix = ".bin";
inline constexpr std::string_view kEncryptedSuffix = ".orvx";
inline constexpr std::string_view kDecryptedSuffix = ".dec";

// Whether a name is a loose encrypted file's: the extension after its last
// dot is "orvx" in any ASCII case (a dot that begins the name starts none).
bool is_loose_encrypted_name(std::string_view name);
inline constexpr std::size_t kStoredNameMax = 120;

// NUL and every other control character (U+0000..U+001F, U+007F..U+009F) of
// UTF-8 text becomes "_"; everything else stays.
std::string replace_control_chars(std::string_view text);

// "/" and "\" to "_", white space then "." trimmed at both ends, control
// characters to "_"; an empty result is "file".
std::string clean_output_name(std::string_view name);

// The output name of a decrypted OCV3 or OCV2 file from its recovered name:
// cleaned, ".bin" appended when it has no ".", and a name above 240 bytes
// shortened: its stem is cut on a character boundary so that stem, "." and
// extension fit 240 bytes; when the extension alone does not leave room,
// the object id as 16 lower-case hex digits.
std::string decrypted_output_name(std::string_view recovered, std::uint64_t file_object_id);

// The name a sealed header stores: its first min(name_len, 120) bytes as
// text (invalid sequences become U+FFFD); nothing when name_len is 0.
std::optional<std::string> stored_header_name(std::span<const std::uint8_t> name_buf, std::uint16_t name_len);

// The plaintext name of a pad-stream file: its file name without a final
// ".orvx", else with ".dec" appended; "file" when it has no name, a name
// that is not UTF-8, or nothing left (a file named ".orvx"). Control
// characters become "_".
std::string pad_stream_output_name(const std::filesystem::path& encrypted);

}  // namespace qs
