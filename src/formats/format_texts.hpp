#pragma once
// The fixed texts that more than one place of the loose-file formats answers,
// each named once. A step's name is the lead of its error text: "{step}: {cause}".

#include <string_view>

#include "key_pad/key_pad_texts.hpp"

namespace qs {

// Steps of writing an encrypted file.
inline constexpr std::string_view kStepStatInput = "stat input";
inline constexpr std::string_view kStepOpenInput = "open input";
inline constexpr std::string_view kStepOpenOtp = "open otp";
inline constexpr std::string_view kStepWritePrefix = "write prefix";
inline constexpr std::string_view kStepWriteHeaderBlock = "write header_block";
inline constexpr std::string_view kStepEncryptStream = "encrypt_stream";

// Steps of reading one back.
inline constexpr std::string_view kStepOpenEncrypted = "open encrypted";
inline constexpr std::string_view kStepEncryptedMetadata = "encrypted metadata";
inline constexpr std::string_view kStepReadPrefix = "read prefix";
inline constexpr std::string_view kStepReadHeaderBlock = "read header_block";
inline constexpr std::string_view kStepReadKeyHeader = "read key header";
inline constexpr std::string_view kStepDecodeTokenFromName = "decode token from name";
inline constexpr std::string_view kStepSeekPayload = "seek payload";
inline constexpr std::string_view kStepDecryptStream = "decrypt_stream";
inline constexpr std::string_view kStepDecryptOrvn = "decrypt(ORVN)";
inline constexpr std::string_view kStepOpenKey = "open key";

// Steps of placing the output.
inline constexpr std::string_view kStepCreateOutputDir = "create output dir";
inline constexpr std::string_view kStepCreateOutput = "create output";
inline constexpr std::string_view kStepFlushOutput = "flush output";
inline constexpr std::string_view kStepFinalizeOutputRename = "finalize output rename";

inline constexpr std::string_view kChunkSizeZero = "chunk_size must be > 0";
inline constexpr std::string_view kInternalError = "internal error";

}  // namespace qs
