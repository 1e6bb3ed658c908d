/*
 * Supplies the deleters behind the owning handles, the algorithm objects shared by the process,
 * and the error helpers. Each accessor fetches its algorithm into a function-local static on first
 * use and hands out the same pointer afterwards.
 */
#include "crypto/openssl_handles.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <stdexcept>
#include <string>

namespace qs::openssl {

void MdCtxFree::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
void MacCtxFree::operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
void CipherCtxFree::operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
void KdfCtxFree::operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }

namespace {

// Turns a null fetch result into an exception. The static being initialised then stays unset, so
// the next call to that accessor fetches again.
template <class T>
T* require(T* fetched, const char* name) {
  if (!fetched) fail_internal(std::string("OpenSSL algorithm unavailable: ") + name);
  return fetched;
}

}  // namespace

// Each fetch runs once (static initialisation is thread-safe); the objects
// are never freed, so no caller can outlive them.
const EVP_MD* sha256_md() {
  static EVP_MD* md = require(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = require(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
  return mac;
}

// Like HMAC, this is only the construction: each context still has to be given its block cipher.
EVP_MAC* cmac_mac() {
  static EVP_MAC* mac = require(EVP_MAC_fetch(nullptr, "CMAC", nullptr), "CMAC");
  return mac;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = require(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF");
  return kdf;
}

// The 128 counts one AES key; SIV uses two, hence 32 key bytes in all.
EVP_CIPHER* aes_siv_cipher() {
  static EVP_CIPHER* c = require(EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr), "AES-128-SIV");
  return c;
}

EVP_CIPHER* chacha20_poly1305_cipher() {
  static EVP_CIPHER* c = require(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), "ChaCha20-Poly1305");
  return c;
}

EVP_CIPHER* chacha20_cipher() {
  static EVP_CIPHER* c = require(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr), "ChaCha20");
  return c;
}

EVP_MAC* poly1305_mac() {
  static EVP_MAC* mac = require(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), "POLY1305");
  return mac;
}

void drop_errors() noexcept { ERR_clear_error(); }

// The text is copied into the exception, so what may view a temporary string, as it does when
// require calls this.
void fail_internal(std::string_view what) {
  drop_errors();
  throw std::runtime_error(std::string(what));
}

}  // namespace qs::openssl
