#pragma once
// The payload of the older ORVN pad-stream file: file_size bytes from
// offset 96, each XOR the key file's logical byte at 128 + file_start + j.

#include <expected>
#include <filesystem>
#include <string>

#include "formats/format_common.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/key_file.hpp"

namespace qs {

// Writes the plaintext of an ORVN file whose header has been read. The
// plaintext goes to an exclusive temporary file beside the output, which
// takes the output's name with one rename(2) only when all went well and is
// removed otherwise. An output that is the encrypted file or the key file is
// refused. Texts: "offset overflow (header_size + file_start)", "open key:
// {}", "seek ENC payload: {}", "open encrypted: {}", "create output: {}",
// "decrypt(ORVN): {}" (the pad-range error: "range overflow", "pad too
// short: available={} needed={}", "io error: {}").
std::expected<void, std::string> decrypt_orvn_payload(KeyFile& key, const EncryptedFile& encrypted,
                                                      const std::filesystem::path& output, const OrvnHeader& header);

}  // namespace qs
