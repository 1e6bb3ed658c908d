/*
 * Seals and opens byte strings with AES-SIV, where the tag authenticates the associated data and
 * the text and also serves as the starting point of the encryption. Sealed data is the 16-byte tag
 * followed by ciphertext as long as the plaintext. Non-empty text goes through an OpenSSL cipher
 * context copied from a per-thread cache of keyed ones: the tag to check first when opening, then
 * the associated data, then the text. Empty text takes a separate path that computes the tag
 * directly with CMAC.
 */
#include "crypto/aes_siv.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>

#include "crypto/ct.hpp"
#include "crypto/openssl_handles.hpp"

namespace qs {
namespace {

using Block = std::array<std::uint8_t, kAesSivTagBytes>;

constexpr std::string_view kAesSivOpenFailed = "aes-siv open failed";

// Refuses what the later code could not represent: lengths are cast to int for OpenSSL, so text
// and components must each fit in one. Both seal and open call it before any key is used.
IoResult<void> check_inputs(std::span<const std::uint8_t> key, AesSivAd ad, std::size_t text_len) {
  if (key.size() != kAesSivKeyBytes) return io_fail(IoError::invalid_input("aes-siv key must be 32 bytes"));
  if (ad.size() > kAesSivMaxAdComponents)
    return io_fail(IoError::invalid_input("aes-siv takes at most 126 associated-data components"));
  // OpenSSL's SIV takes the whole text in one update of int length.
  if (text_len > static_cast<std::size_t>(INT_MAX)) return io_fail(IoError::invalid_input("aes-siv input too long"));
  for (const auto& c : ad)
    if (c.size() > static_cast<std::size_t>(INT_MAX))
      return io_fail(IoError::invalid_input("aes-siv associated data too long"));
  return {};
}

// Keying a SIV context makes OpenSSL set up a CMAC and a CTR context of its
// own, which costs far more than sealing a small record; copying a keyed
// context does not. Each thread keeps the contexts of the last key it used
// (records come in runs under one key), and uses copies of them.
struct KeyedContexts {
  // Both contexts belong to this key. They are dropped whenever it changes, or a call would run
  // under the previous key.
  SecretBytes key;
  std::array<openssl::CipherCtxPtr, 2> ready;  // [encrypt]
};

// Returns a private copy of the context keyed for this direction, or null on failure. Two seals
// under one key cost one keying and two copies; a first open under that key adds one more keying;
// another key discards both contexts. A context that failed to initialise is not stored, so the
// next call tries again.
openssl::CipherCtxPtr keyed_copy(bool encrypt, std::span<const std::uint8_t> key) {
  thread_local KeyedContexts last;
  if (last.key.size() != key.size() || !ct_equal(last.key.span(), key)) {
    last.ready = {};
    last.key = SecretBytes(key);
  }
  openssl::CipherCtxPtr& keyed = last.ready[encrypt ? 1 : 0];
  if (!keyed) {
    openssl::CipherCtxPtr fresh(EVP_CIPHER_CTX_new());
    if (!fresh ||
        EVP_CipherInit_ex2(fresh.get(), openssl::aes_siv_cipher(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
      return nullptr;
    keyed = std::move(fresh);
  }
  // The cached context is never fed itself, because associated data and text change its state and
  // would leak into the next record's tag.
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), keyed.get()) != 1) return nullptr;
  return ctx;
}

// A cipher context keyed for one seal or open, with every component fed.
openssl::CipherCtxPtr start(bool encrypt, std::span<const std::uint8_t> key, AesSivAd ad, const std::uint8_t* tag) {
  openssl::CipherCtxPtr ctx = keyed_copy(encrypt, key);
  if (!ctx) return nullptr;
  // When opening, the tag must be in place before any ciphertext, since decryption takes its
  // counter start from it. Sealing passes null here.
  if (tag && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAesSivTagBytes),
                                 const_cast<std::uint8_t*>(tag)) != 1)
    return nullptr;
  // A null output marks the input as associated data. Each component needs its own update, because
  // S2V treats them as separate vectors: "a" and "b" give a different tag from "ab", and order
  // counts too.
  for (const auto& c : ad) {
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &outl, openssl::nonnull_data(c), static_cast<int>(c.size())) != 1)
      return nullptr;
  }
  return ctx;
}

// The AES-CMAC computations of S2V under one key.
class Cmac {
 public:
  explicit Cmac(std::span<const std::uint8_t> key) : ctx_(EVP_MAC_CTX_new(openssl::cmac_mac())) {
    if (!ctx_) openssl::fail_internal("aes-siv: out of memory");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>("AES-128-CBC"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1) openssl::fail_internal("aes-cmac init failed");
  }

  // Computes the MAC of one message. The closing init without a key keeps the old key and restarts
  // the state, so one object can serve a whole S2V run. Empty data skips the update and still
  // yields a valid MAC.
  Block operator()(std::span<const std::uint8_t> data) {
    Block out{};
    std::size_t len = 0;
    if ((!data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) ||
        EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) != 1 || len != out.size() ||
        EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1)
      openssl::fail_internal("aes-cmac failed");
    return out;
  }

 private:
  openssl::MacCtxPtr ctx_;
};

// Doubling in GF(2^128) as S2V defines it.
Block dbl(const Block& in) {
  Block out{};
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint8_t next = i + 1 < in.size() ? in[i + 1] : 0;
    out[i] = static_cast<std::uint8_t>((in[i] << 1) | (next >> 7));
  }
  if (in[0] & 0x80) out[in.size() - 1] ^= 0x87;
  return out;
}

void xor_into(Block& acc, const Block& b) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] ^= b[i];
}

}  // namespace

namespace detail {

// Covers only a final vector of at most 15 bytes. The 0x80 marker is written just past it, so 16
// bytes would put the marker outside the block. S2V treats longer vectors differently.
Block aes_siv_s2v_short(std::span<const std::uint8_t> cmac_key, AesSivAd ad, std::span<const std::uint8_t> last) {
  Cmac cmac(cmac_key);
  // The chain starts from the MAC of a zero block, then doubles and mixes in one component at a
  // time, so the position of each component affects the tag.
  Block d = cmac(Block{});
  for (const auto& c : ad) {
    d = dbl(d);
    xor_into(d, cmac(c));
  }
  // The final vector is padded (a one bit, then zeros) and xored into dbl(D).
  Block t = dbl(d);
  Block padded{};
  std::copy(last.begin(), last.end(), padded.begin());
  padded[last.size()] = 0x80;
  xor_into(t, padded);
  return cmac(t);
}

}  // namespace detail

// There is no nonce: the same key, associated data and plaintext give the same output each time,
// so equal records can be recognised as equal. Ten bytes of plaintext give 26 bytes.
IoResult<std::vector<std::uint8_t>> aes_siv_seal(std::span<const std::uint8_t> key, AesSivAd ad,
                                                 std::span<const std::uint8_t> plaintext) {
  if (auto ok = check_inputs(key, ad, plaintext.size()); !ok) return io_fail(ok.error());
  std::vector<std::uint8_t> out(kAesSivTagBytes + plaintext.size());
  // The tag is the whole output here. It uses the first 16 bytes of the key, the half that SIV
  // assigns to the MAC.
  if (plaintext.empty()) {
    const Block v = detail::aes_siv_s2v_short(key.first(kAesSivTagBytes), ad, {});
    std::copy(v.begin(), v.end(), out.begin());
    return out;
  }
  auto ctx = start(true, key, ad, nullptr);
  int outl = 0;
  int finl = 0;
  // Ciphertext is written behind the 16 bytes reserved at the front, and the tag is fetched into
  // that gap once the text has been processed, since it depends on all of the plaintext.
  if (!ctx ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kAesSivTagBytes, &outl, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kAesSivTagBytes + outl, &finl) != 1 ||
      static_cast<std::size_t>(outl + finl) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAesSivTagBytes), out.data()) != 1) {
    openssl::drop_errors();
    return io_fail(IoError::other("aes-siv seal failed"));
  }
  return out;
}

// Returns the plaintext only if the tag matches. Data that is too short or fails the check is
// invalid_data, while a context that could not be set up is "other", so callers can tell bad data
// from an internal failure.
IoResult<SecretBytes> aes_siv_open(std::span<const std::uint8_t> key, AesSivAd ad,
                                   std::span<const std::uint8_t> sealed) {
  // Must come before the subtraction below, which would wrap around to a huge length for fewer
  // than 16 bytes.
  if (sealed.size() < kAesSivTagBytes) return io_fail(IoError::invalid_data("aes-siv sealed data too short"));
  if (auto ok = check_inputs(key, ad, sealed.size() - kAesSivTagBytes); !ok) return io_fail(ok.error());
  const auto tag = sealed.first(kAesSivTagBytes);
  const auto ciphertext = sealed.subspan(kAesSivTagBytes);
  if (ciphertext.empty()) {
    const Block v = detail::aes_siv_s2v_short(key.first(kAesSivTagBytes), ad, {});
    if (!ct_equal(v, tag)) return io_fail(IoError::invalid_data(std::string(kAesSivOpenFailed)));
    return SecretBytes();
  }
  // Decryption fills this buffer before the tag has been confirmed, so it must not be handed out
  // until the checks below have passed.
  SecretBytes plain(ciphertext.size());
  auto ctx = start(false, key, ad, tag.data());
  if (!ctx) {
    openssl::drop_errors();
    return io_fail(IoError::other(std::string(kAesSivOpenFailed)));
  }
  int outl = 0;
  int finl = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &outl, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + outl, &finl) != 1 ||
      static_cast<std::size_t>(outl + finl) != ciphertext.size()) {
    openssl::drop_errors();
    // SecretBytes wipes whatever OpenSSL wrote before it gave up.
    return io_fail(IoError::invalid_data(std::string(kAesSivOpenFailed)));
  }
  return plain;
}

}  // namespace qs
