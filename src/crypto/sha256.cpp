/*
 * Hashes through one reusable digest context, or in a single call for data already in one piece.
 * The constructor and finish both end in start, so update always meets an initialised context.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

namespace qs {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) openssl::fail_internal("sha256: out of memory");
  start();
}

void Sha256::start() {
  if (EVP_DigestInit_ex2(ctx_.get(), openssl::sha256_md(), nullptr) != 1) openssl::fail_internal("sha256 init failed");
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) openssl::fail_internal("sha256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
    openssl::fail_internal("sha256 finish failed");
  // A finalised context takes no more data until it is initialised again; the allocation itself is
  // kept.
  start();
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, openssl::sha256_md(), nullptr) != 1 || len != out.size())
    openssl::fail_internal("sha256 failed");
  return out;
}

}  // namespace qs
