#pragma once
// The OTP1 file driver: a pad-stream file written and read as a whole file,
// through an exclusive temporary file beside the output that takes the
// output's name only once it is complete. The header's bytes are
// formats/pad_stream_bytes.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/hex.hpp"
#include "formats/format_common.hpp"
#include "formats/pad_stream_bytes.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

// Encrypts exactly data_length bytes of the input (the reserved range) and
// fails when the input is not exactly that long.
std::expected<void, PadError> encrypt_otp1_file(KeyFile& key, const std::filesystem::path& input,
                                                const std::filesystem::path& output, const KeyUid& key_uid,
                                                std::uint64_t pad_offset, std::uint64_t data_length);
std::expected<OtpStreamHeader, PadError> decrypt_otp1_file(KeyFile& key, const EncryptedFile& encrypted,
                                                           const std::filesystem::path& output);

}  // namespace qs
