#pragma once
// Owning handles for OpenSSL 3 objects, and the algorithm objects that this
// layer fetches once per process and shares between threads.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qs::openssl {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept;
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const noexcept;
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept;
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const noexcept;
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Fetched algorithms, alive until the process ends. A missing algorithm
// (an OpenSSL built without it) throws std::runtime_error on first use.
const EVP_MD* sha256_md();
EVP_MAC* hmac_mac();
EVP_MAC* cmac_mac();
EVP_KDF* hkdf_kdf();
EVP_CIPHER* aes_siv_cipher();
EVP_CIPHER* chacha20_poly1305_cipher();
EVP_CIPHER* chacha20_cipher();
EVP_MAC* poly1305_mac();

// A pointer to the bytes that is never null, even for no bytes: OpenSSL
// reads a null pointer as "no value given" (HMAC keeps its previous key,
// for instance), which is not the same as an empty value.
inline const std::uint8_t* nonnull_data(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kNoBytes = 0;
  return bytes.empty() ? &kNoBytes : bytes.data();
}

// Empties this thread's OpenSSL error queue after a failed call, so that old
// entries never pile up or surface in a later, unrelated failure.
void drop_errors() noexcept;

// Throws std::runtime_error with the given text after dropping the queue.
// For failures that only an exhausted allocator can cause.
[[noreturn]] void fail_internal(std::string_view what);

}  // namespace qs::openssl
