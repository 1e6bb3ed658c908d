#pragma once
// What the fuzzing targets share: the key they open every sealed record with
// (the MASTER key of tests/vectors, so the frozen files there pass as they
// are), the release key of the updater's targets, a reader of the fields a
// target draws from its input, the stop of a broken property, and files in
// memory for the readers that take a path or a descriptor.
//
// Each target takes one input in libFuzzer's entry point
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// and stops the process (so that libFuzzer keeps the input) when the code
// under test crashes, sanitizers report, or a property the target checks fails.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/secret_bytes.hpp"
#include "formats/format_common.hpp"
#include "key_pad/integrity_keys.hpp"
#include "shell/updater/minisign.hpp"

namespace qs::fuzz {

struct FuzzKey {
  KeyUid uid{};
  SecretBytes tail;                     // the key file's last 32 logical bytes
  std::unique_ptr<IntegrityKeys> keys;  // name, header and file MAC keys
  SecretBytes metadata_key;             // metadata.dat's AEAD key
  SecretBytes vdir_key;                 // the catalogue's HMAC key
};

// Read once from tests/vectors/drive/key_plain.dat; a failure stops the process.
const FuzzKey& fuzz_key();

// The minisign key that the release targets' seeds are signed with (its
// secret half was not kept: the seeds are committed as they were signed).
const MinisignPublicKey& fuzz_release_key();

// Standard base64 with padding, as minisign writes its lines and a release
// description carries a signature file.
std::string base64(std::string_view bytes);

// Stops the process with the property that failed.
[[noreturn]] void broken(std::string_view what);
inline void check(bool holds, std::string_view what) {
  if (!holds) broken(what);
}

// The seal of a record under the key and associated data, as every sealed
// header and node is made (formats/sealed_record.hpp).
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ad,
                               std::span<const std::uint8_t> plaintext);

// The fields of an input, taken from its front; past the end every field
// reads as zeros, so every input has a meaning.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  std::uint8_t u8();
  std::uint64_t u64();
  // n bytes, zero-padded when the input runs out.
  std::vector<std::uint8_t> bytes(std::size_t n);
  // Up to n bytes, as many as are left.
  std::span<const std::uint8_t> up_to(std::size_t n);
  std::span<const std::uint8_t> rest() { return up_to(bytes_.size()); }
  std::vector<std::uint8_t> rest_copy();
  // A length byte, then up to that many bytes.
  std::vector<std::uint8_t> counted();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The rest of the input as a file whose header (header_len bytes) ends in a
// FNV-1a-32 checksum of the bytes before it at checksum_offset. The first
// input byte chooses: even, the file as it is; odd, with the checksum put
// right, so that inputs reach the checks behind it.
std::vector<std::uint8_t> checksummed_file(Input& in, std::size_t header_len, std::size_t checksum_offset);

// A file that lives in memory (memfd) with the given bytes; path() opens it again.
class MemFile {
 public:
  explicit MemFile(std::span<const std::uint8_t> bytes);
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Opened again by path, as a reader opens an encrypted file.
  EncryptedFile reopen() const;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace qs::fuzz
