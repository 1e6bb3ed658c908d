#pragma once
// What a loose encrypted file is, told by its first four bytes, and the
// clear bytes that name the key it needs: the prefix of an OCV3 or OCV2
// file, the header of an OTP1 or ORVN file. The readers of every loose file
// (its decryption, and the report of what it is) start here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "formats/file_prefix.hpp"
#include "formats/format_common.hpp"
#include "formats/pad_stream_bytes.hpp"

namespace qs {

enum class LooseKind : std::uint8_t { Ocv3, Ocv2, Otp1, Orvn };

// "OCV3", "OCV2", "OTP1", "ORVN".
std::string_view loose_kind_name(LooseKind kind);

// The file, opened once, with the format its magic names; every step reads
// this one descriptor.
struct LooseFile {
  EncryptedFile file;
  LooseKind kind;
  int fd() const { return file.get(); }
  // OCV3 and OCV2: a prefix and a sealed header.
  bool sealed() const { return kind == LooseKind::Ocv3 || kind == LooseKind::Ocv2; }
};

// "<open_step>: {}", "read magic: {}", "unsupported encrypted file format".
std::expected<LooseFile, std::string> open_loose_file(const std::filesystem::path& path, std::string_view open_step);

// The checked prefix of an OCV3 or OCV2 file: "read prefix: {}", then "parse
// OCV3 prefix: {}" or "parse OCV2 prefix: {}".
std::expected<FilePrefix, std::string> read_sealed_prefix(const LooseFile& file);

// The clear header of an OTP1 or ORVN file: key uid and data length.
struct PadStreamHeader {
  KeyUid key_uid{};
  std::uint64_t data_length = 0;
  std::optional<OtpStreamHeader> otp1;
  std::optional<OrvnHeader> orvn;
};

// "seek: {}", then "parse OTP1 header: {}" or "parse ENC header: {}" (the
// header error in its debug form).
std::expected<PadStreamHeader, std::string> read_pad_stream_header(const LooseFile& file);

}  // namespace qs
