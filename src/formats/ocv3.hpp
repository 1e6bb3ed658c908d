#pragma once
// The OCV3 file driver: the loose files of the current format (".orvx"),
// written and read as whole files. The bytes themselves (prefix, header,
// payload stream) are formats/ocv3_bytes.hpp. The output is named either by
// the name token of the input's name or by its plain name; it is written to
// an exclusive temporary file in the output folder and takes its name only
// once it is complete, and an output that is the input or the key file is
// refused.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "formats/format_common.hpp"
#include "formats/ocv3_bytes.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"

namespace qs {

// The two writers; they return the output path. The key set is the one of
// the key file they are given.
std::expected<std::filesystem::path, std::string> encrypt_ocv3_file(const IntegrityKeys& keys, KeyFile& key,
                                                                    const std::filesystem::path& input,
                                                                    const std::optional<std::filesystem::path>& out_dir,
                                                                    const KeyUid& key_uid,
                                                                    std::uint64_t prefix_reserved,
                                                                    std::uint64_t header_reserved);
std::expected<std::filesystem::path, std::string> encrypt_ocv3_plain_name(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t prefix_reserved,
    std::uint64_t header_reserved);

// Reads and checks the prefix and the header block; reads no payload. The
// token is taken from the file's name when none is given. The path form
// opens the file ("open OCV3: {}").
std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys,
                                                            const std::filesystem::path& path,
                                                            const std::optional<std::vector<std::uint8_t>>& token);
std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys, const EncryptedFile& file,
                                                            const std::optional<std::vector<std::uint8_t>>& token);

// Checks the file and writes its plaintext to the output path.
std::expected<Ocv3HeaderInfo, std::string> decrypt_ocv3_file(const IntegrityKeys& keys, KeyFile& key,
                                                             const EncryptedFile& encrypted,
                                                             const std::filesystem::path& output,
                                                             const std::optional<std::vector<std::uint8_t>>& token);

}  // namespace qs
