#pragma once
// The one builder of test key files: known pad bytes, a key file written from
// them (plain, or chunk-encrypted under the test's pad-key store), and what a
// test then knows about it (its header, its logical bytes, its tail).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

#include "key_pad/encrypted_pad.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_fek.hpp"
#include "key_pad/pad_log.hpp"
#include "support/file_helpers.hpp"
#include "support/pad_keys.hpp"

namespace qs::test {

inline KeyUid test_uid(std::uint8_t first = 1) {
  KeyUid uid{};
  for (std::size_t i = 0; i < uid.size(); ++i) uid[i] = static_cast<std::uint8_t>(first + i);
  return uid;
}

inline KeyHeader test_header(std::uint64_t key_len, std::uint8_t role = kRoleMaster) {
  KeyHeader h;
  h.key_uid = test_uid();
  h.key_name = {'D', 'E', 'M', 'O', '0', '0', '0', '1'};
  h.dongle_name = {'L', 'O', 'C', 'A', 'L', 'P', 'A', 'D'};
  h.key_len = key_len;
  h.role = role;
  return h;
}

// n bytes that differ from position to position (a small LCG), so a misplaced
// byte shows.
inline std::vector<std::uint8_t> known_bytes(std::size_t n, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A source that hands out the given bytes in order.
inline PadSource source_over(std::span<const std::uint8_t> bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at](std::span<std::uint8_t> out) -> IoResult<void> {
    if (*at + out.size() > bytes.size()) return io_fail(IoError::unexpected_eof());
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(*at), out.size(), out.begin());
    *at += out.size();
    return {};
  };
}

// The logical view of a key file: header bytes, then the pad.
inline std::vector<std::uint8_t> logical_bytes(const KeyHeader& h, std::span<const std::uint8_t> pad) {
  const auto header = build_key_header(h);
  std::vector<std::uint8_t> out(header.size() + pad.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(pad.begin(), pad.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

// Writes an encrypted pad of `pad` under the store's key for h.key_uid (made
// on first use); returns the logical bytes a reader should see.
inline std::vector<std::uint8_t> write_test_encrypted_pad(const std::filesystem::path& path, KeyHeader h,
                                                          std::span<const std::uint8_t> pad,
                                                          std::uint32_t chunk_size = kPadChunkSize) {
  h.key_len = pad.size();
  auto fek = store_pad_fek(pad_keys(), h.key_uid);
  EXPECT_TRUE(fek) << fek.error();
  NoncePrefix nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto written = write_encrypted_pad(path, h, nonce, chunk_size, fek->span(), source_over(pad));
  EXPECT_TRUE(written) << written.error().text;
  h.set_encryption(nonce, chunk_size);
  return logical_bytes(h, pad);
}

// A plain pad file: header, pad, then `extra` trailing bytes.
inline std::vector<std::uint8_t> write_test_plain_pad(const std::filesystem::path& path, KeyHeader h,
                                                      std::span<const std::uint8_t> pad, std::size_t extra = 0) {
  h.key_len = pad.size();
  auto bytes = logical_bytes(h, pad);
  auto file = bytes;
  file.resize(file.size() + extra, 0x5A);
  spit(path, file);
  return bytes;
}

enum class PadForm : std::uint8_t { Plain, Encrypted };
inline std::string pad_form_name(PadForm f) { return f == PadForm::Plain ? "Plain" : "Encrypted"; }

// What a test key file is made of.
struct KeyFileSpec {
  KeyUid uid = test_uid();
  std::uint8_t role = kRoleMaster;
  std::size_t pad_len = 8192;
  std::uint32_t seed = 7;  // of the pad bytes (known_bytes)
  PadForm form = PadForm::Plain;
};

// A key file as written.
struct TestKeyFile {
  KeyHeader header;                   // as built (the encryption block of an encrypted pad set)
  std::vector<std::uint8_t> logical;  // header bytes, then the pad

  std::span<const std::uint8_t> tail() const { return std::span(logical).last(kIntegrityTailLen); }
  LogIdentity identity() const {
    return LogIdentity{header.key_uid, header.key_name, header.dongle_name, kKeyHeaderLen};
  }
};

inline TestKeyFile write_key_file(const std::filesystem::path& path, const KeyFileSpec& spec) {
  KeyHeader h = test_header(spec.pad_len, spec.role);
  h.key_uid = spec.uid;
  const auto pad = known_bytes(spec.pad_len, spec.seed);
  TestKeyFile out{
      h, spec.form == PadForm::Plain ? write_test_plain_pad(path, h, pad) : write_test_encrypted_pad(path, h, pad)};
  auto parsed = parse_key_header(std::span(out.logical).first(kKeyHeaderLen));
  if (parsed) out.header = *parsed;
  return out;
}

}  // namespace qs::test
