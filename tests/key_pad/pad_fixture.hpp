#pragma once
// Shared helpers of the key-pad tests: a memory store installed as the pad key
// store, known pad bytes, and key files written from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

#include "key_pad/encrypted_pad.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_fek.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/pad_keys.hpp"

namespace qs::test {

// A fresh MemorySecretStore as the test's pad key store (test::pad_keys()).
class FekStoreScope {
 public:
  FekStoreScope() : store_(std::make_shared<MemorySecretStore>()), scope_(store_) {}
  FekStoreScope(const FekStoreScope&) = delete;
  FekStoreScope& operator=(const FekStoreScope&) = delete;
  MemorySecretStore& store() { return *store_; }

 private:
  std::shared_ptr<MemorySecretStore> store_;
  PadKeysScope scope_;
};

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

inline std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void spit(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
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
  auto fek = store_pad_fek(test::pad_keys(), h.key_uid);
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

}  // namespace qs::test
