#pragma once
// The OCV2 file driver: the default loose files (".orvx"), written and read
// as whole files. The bytes themselves (prefix, header, tag) are
// formats/ocv2_bytes.hpp. Outputs are written to an exclusive temporary file
// in the output folder and take their name only once they are complete; an
// output that is the input or the key file is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "formats/format_common.hpp"
#include "formats/ocv2_bytes.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"

namespace qs {

// Encrypts exactly data_length bytes (the reserved range, starting at the
// absolute key-file offset pad_offset) and fails when the input is not
// exactly that long. Returns the output path "<folder>/<token text>.orvx".
std::expected<std::filesystem::path, std::string> encrypt_ocv2_file(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t pad_offset,
    std::uint64_t data_length, std::uint64_t prefix_reserved, std::uint64_t header_reserved);

// Verifies the tag, opens the header and writes the plaintext to the output,
// in one pass over the file: the plaintext is written to an unnamed file in
// the output's folder while the tag is computed, and takes the output's name
// only once the tag holds.
std::expected<HeaderV2, std::string> decrypt_ocv2_file(const IntegrityKeys& keys, KeyFile& key,
                                                       const EncryptedFile& encrypted,
                                                       const std::filesystem::path& output,
                                                       const std::optional<std::vector<std::uint8_t>>& token);

// Verifies the tag and opens the header; reads no pad and writes nothing.
// Opens the file itself ("open encrypted: {}").
std::expected<HeaderV2, std::string> decrypt_ocv2_into(const IntegrityKeys& keys,
                                                       const std::filesystem::path& encrypted,
                                                       const std::optional<std::vector<std::uint8_t>>& token);

}  // namespace qs
