/*
 * Keeps one keyed EVP_MAC context per object: the constructor sets digest and key, update feeds
 * the message, and finish writes the tag and readies the context for the next message. The
 * one-shot functions run the same sequence on a local object.
 */
#include "crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace qs {
namespace detail {

HmacState::HmacState(const char* digest, std::span<const std::uint8_t> key)
    : ctx_(EVP_MAC_CTX_new(openssl::hmac_mac())) {
  if (!ctx_) openssl::fail_internal("hmac: out of memory");
  // HMAC is fetched without a digest, so each context must be told which one to use.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  // The empty key, too, needs a pointer: a null one would mean "no key".
  if (EVP_MAC_init(ctx_.get(), openssl::nonnull_data(key), key.size(), params) != 1)
    openssl::fail_internal("hmac init failed");
}

void HmacState::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) openssl::fail_internal("hmac update failed");
}

void HmacState::finish(std::span<std::uint8_t> out) {
  std::size_t len = 0;
  // The length check ties the digest name to the tag size: SHA256 must give 32 bytes and SHA1 20.
  if (EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    openssl::fail_internal("hmac finish failed");
  // A null key restarts the computation under the key already set.
  if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) openssl::fail_internal("hmac restart failed");
}

}  // namespace detail

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finish();
}

HmacSha1Tag hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  HmacSha1 mac(key);
  mac.update(data);
  return mac.finish();
}

}  // namespace qs
