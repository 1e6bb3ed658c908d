#pragma once
// The bytes of the pad-stream files, apart from any file handling
// (formats/pad_stream_file.hpp, formats/orvn_payload.hpp): OTP1, written and
// read, and the older ORVN, read only. Their payloads are the pad XOR streams
// of formats/pad_stream.hpp.
//
// OTP1: a 44-byte clear header, then the plaintext XOR the key file's
// logical bytes from pad_offset on (no authentication tag: the checksum
// guards the header only):
//   0 "OTP1", 4 version 1, 5 three reserved zero bytes, 8 key_uid (16),
//   24 pad_offset (u64 LE, absolute key-file offset), 32 data_length (u64 LE),
//   40 FNV-1a-32 of bytes 0..39 (u32 LE).
// ORVN: a 96-byte header, then file_size payload bytes XOR the key file's
// logical bytes from 128 + file_start on:
//   0 "ORVN", 4 version 1, 8 key_uid (16), 24 file_id, 32 file_size,
//   40 file_start, 48 file_end (u64 LE each), 92 FNV-1a-32 of bytes 0..91.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/hex.hpp"
#include "base/io_error.hpp"
#include "formats/byte_stream.hpp"
#include "formats/file_prefix.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

inline constexpr std::size_t kOtpStreamHeaderLen = 44;
inline constexpr std::size_t kOtpChecksumOffset = 40;
inline constexpr std::uint8_t kOtpStreamVersion = 1;
inline constexpr FileMagic kMagicOtp1 = {'O', 'T', 'P', '1'};
inline constexpr std::size_t kOrvnHeaderLen = 96;
inline constexpr std::size_t kOrvnChecksumOffset = 92;
inline constexpr std::uint8_t kOrvnVersion = 1;
inline constexpr FileMagic kMagicOrvn = {'O', 'R', 'V', 'N'};

struct OtpStreamHeader {
  FileMagic magic = kMagicOtp1;
  std::uint8_t version = kOtpStreamVersion;
  std::array<std::uint8_t, 3> reserved{};
  KeyUid key_uid{};
  std::uint64_t pad_offset = 0;
  std::uint64_t data_length = 0;
  std::uint32_t checksum = 0;

  // A header with its checksum computed over the 40 serialised bytes.
  static OtpStreamHeader make(const KeyUid& key_uid, std::uint64_t pad_offset, std::uint64_t data_length);
};

std::array<std::uint8_t, kOtpStreamHeaderLen> serialize_otp_stream_header(const OtpStreamHeader& header);
IoResult<void> write_otp_stream_header(const OtpStreamHeader& header, ByteSink& out);
// Invalid-data texts in this order: "bad magic", "unsupported version",
// "reserved bytes not zero", "header checksum mismatch"; a short file gives
// "failed to fill whole buffer".
IoResult<OtpStreamHeader> parse_otp_stream_header(ByteSource& in);
IoResult<OtpStreamHeader> read_otp_stream_header(int fd);

struct OrvnHeader {
  KeyUid key_uid{};
  std::uint64_t file_id = 0;
  std::uint64_t file_size = 0;
  std::uint64_t file_start = 0;
  std::uint64_t file_end = 0;
};

// Reads 96 bytes at the descriptor's position: Io, BadMagic("ORVN"),
// BadVersion, BadChecksum {computed, stored}, in that order.
KeyHeaderResult<OrvnHeader> read_orvn_header(int fd);

}  // namespace qs
