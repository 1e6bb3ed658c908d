/*
 * Runs the two HKDF stages through one helper, which builds the OpenSSL parameter list for the
 * stage asked for. The combined function feeds the extracted key to the expand stage. A failed
 * extract throws, while a failed expand comes back as an error result, so callers of the combined
 * function can meet both.
 */
#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/openssl_handles.hpp"

namespace qs {
namespace {

// OSSL_PARAM wants non-const pointers even for inputs that it only reads.
void* in_param(std::span<const std::uint8_t> bytes) { return const_cast<std::uint8_t*>(openssl::nonnull_data(bytes)); }

// One derivation in the given HKDF mode; false when OpenSSL refuses it.
bool derive(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
            std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  openssl::KdfCtxPtr ctx(EVP_KDF_CTX_new(openssl::hkdf_kdf()));
  if (!ctx) return false;
  // The entries hold pointers to mode and to the callers' buffers, not copies, so all of these
  // must stay alive until EVP_KDF_derive returns.
  std::vector<OSSL_PARAM> params;
  // Length 0 makes OpenSSL measure the string itself.
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0));
  params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, in_param(key), key.size()));
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, in_param(salt), salt.size()));
  // Leaving info out gives the same output as an empty info.
  if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY && !info.empty())
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, in_param(info), info.size()));
  params.push_back(OSSL_PARAM_construct_end());
  const bool ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) == 1;
  if (!ok) openssl::drop_errors();
  return ok;
}

}  // namespace

SecretBytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  static constexpr std::array<std::uint8_t, kHkdfPrkBytes> kZeroSalt{};
  SecretBytes prk(kHkdfPrkBytes);
  if (!derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt, {},
              prk.span()))
    openssl::fail_internal("hkdf extract failed");
  return prk;
}

IoResult<SecretBytes> hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                  std::size_t out_len) {
  // Checked before the buffer is allocated; the limit is 255 * 32 = 8160 bytes.
  if (out_len > kHkdfMaxOutputBytes)
    return io_fail(IoError::invalid_input("hkdf output longer than " + std::to_string(kHkdfMaxOutputBytes) + " bytes"));
  SecretBytes okm(out_len);
  // Returns before the derivation because OpenSSL refuses a zero-length output.
  if (out_len == 0) return okm;
  if (!derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, okm.span()))
    return io_fail(IoError::other("hkdf expand failed"));
  return okm;
}

IoResult<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                  std::span<const std::uint8_t> info, std::size_t out_len) {
  // The length is checked only in the expand stage, so an oversized out_len still costs one
  // extract.
  const SecretBytes prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk.span(), info, out_len);
}

}  // namespace qs
