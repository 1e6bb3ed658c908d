/*
 * Encrypts and authenticates messages in one call, in ordered pieces, or, for opening, split
 * between one authenticating thread and several decrypting ones. Every route derives a per-message
 * subkey with libsodium and leaves the bulk work to OpenSSL. The one-call and piecewise routes use
 * OpenSSL's combined cipher, where associated data must go in before text and the tag is settled
 * last. The split route drives ChaCha20 and Poly1305 separately, so it lays out the MAC input
 * itself: padded associated data, padded ciphertext, then both lengths.
 */
#include "crypto/xchacha20poly1305.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "base/le_bytes.hpp"
#include "crypto/sodium_ready.hpp"

namespace qs {
namespace {

constexpr std::size_t kSubkeyNonceBytes = 16;  // HChaCha20 input
constexpr std::size_t kIetfNonceBytes = 12;
constexpr std::size_t kIetfNonceZeroBytes = 4;
// 16 + (12 - 4) = 24, so the subkey input and the tail of the IETF nonce use each nonce byte
// exactly once. The checks against libsodium's sizes matter because crypto_core_hchacha20 takes
// bare pointers and goes by its own lengths.
static_assert(kSubkeyNonceBytes + (kIetfNonceBytes - kIetfNonceZeroBytes) == kXChaChaNonceBytes);
static_assert(crypto_core_hchacha20_OUTPUTBYTES == kXChaChaKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kXChaChaNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kXChaChaTagBytes);

// EVP takes int lengths; longer inputs go in pieces (a multiple of the
// 64-byte ChaCha block, though OpenSSL would cope with any split).
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

constexpr std::string_view kXChaChaOpenFailed = "xchacha20-poly1305 open failed";
constexpr std::string_view kXChaChaSealFailed = "xchacha20-poly1305 seal failed";

// Treats both buffers as half-open address ranges. Input at 100 with 32 bytes and output at 116
// clash, since 116 < 132; output at 132 only touches the end and passes. Equal starts pass
// whatever the lengths, which allows sealing in place although the output is 16 bytes longer. An
// empty range clashes with nothing.
bool bad_overlap(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out) {
  if (in.empty() || out.empty()) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(in.data());
  const auto b = reinterpret_cast<std::uintptr_t>(out.data());
  return a != b && a < b + out.size() && b < a + in.size();
}

// Callers run this before any cipher work, so a refused call has written nothing to out. The exact
// length also lets feed() write through a bare pointer without a bound of its own.
IoResult<void> check_buffers(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t out_len) {
  if (out.size() != out_len)
    return io_fail(IoError::invalid_input("xchacha20-poly1305 output buffer has the wrong length"));
  if (bad_overlap(in, out))
    return io_fail(IoError::invalid_input("xchacha20-poly1305 output overlaps the input other than in place"));
  return {};
}

// Feeds bytes as associated data (out == nullptr) or as text.
bool feed(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  for (std::size_t done = 0; done < in.size();) {
    // An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB, and each n fits an int because 2^30 is
    // below INT_MAX. Empty input never enters the loop and counts as success.
    const std::size_t n = std::min(kMaxPiece, in.size() - done);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &outl, in.data() + done, static_cast<int>(n)) != 1)
      return false;
    // A stream cipher gives out as many bytes as it takes in. A different count would leave the
    // next piece's output at the wrong position, so it is a failure.
    if (out && static_cast<std::size_t>(outl) != n) return false;
    done += n;
  }
  return true;
}

// Drops the per-call cipher state (subkey, Poly1305 key) on every exit.
struct ResetOnExit {
  // Borrowed, not owned: a reset clears the state but keeps the allocation, so XChaCha20Poly1305
  // can key the same context again for its next call.
  EVP_CIPHER_CTX* ctx;
  ~ResetOnExit() { EVP_CIPHER_CTX_reset(ctx); }
};

// ChaCha20-Poly1305 keyed with the HChaCha20 subkey of (key, nonce[0..16])
// and the IETF nonce 0,0,0,0 ‖ nonce[16..24].
bool init_subkey_cipher(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> key, XChaChaNonceView nonce, bool encrypt) {
  // EVP_CipherInit_ex2 copies the key into the context, so this local copy can be wiped on return
  // while the context goes on working.
  std::array<std::uint8_t, kXChaChaKeyBytes> subkey{};
  ZeroOnExit wipe(subkey);
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  std::array<std::uint8_t, kIetfNonceBytes> iv{};
  std::copy(nonce.begin() + kSubkeyNonceBytes, nonce.end(), iv.begin() + kIetfNonceZeroBytes);
  return EVP_CipherInit_ex2(ctx, openssl::chacha20_poly1305_cipher(), subkey.data(), iv.data(), encrypt ? 1 : 0,
                            nullptr) == 1;
}

}  // namespace

IoResult<XChaCha20Poly1305> XChaCha20Poly1305::create(std::span<const std::uint8_t> key) {
  if (key.size() != kXChaChaKeyBytes) return io_fail(IoError::invalid_input("xchacha20-poly1305 key must be 32 bytes"));
  // This throws std::runtime_error when libsodium cannot start, unlike the other failures here,
  // which come back as IoResult. It has to come before the first crypto_core_hchacha20 call, which
  // run() makes later.
  ensure_sodium_ready();
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return io_fail(IoError::other("xchacha20-poly1305: out of memory"));
  openssl::chacha20_poly1305_cipher();  // fetch now: a missing algorithm fails here
  return XChaCha20Poly1305(SecretBytes(key), std::move(ctx));
}

// Shared core of seal() and open(), which have already checked lengths and overlap. The && chain
// fixes the order: key the context, set the expected tag when opening, then associated data, then
// text. When sealing, tag is an output, filled only after the final step; when opening, it is only
// read.
IoResult<void> XChaCha20Poly1305::run(bool encrypt, XChaChaNonceView nonce, std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                      std::span<std::uint8_t> tag) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  ResetOnExit reset{ctx};
  const bool ready = init_subkey_cipher(ctx, key_.span(), nonce, encrypt) &&
                     (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kXChaChaTagBytes),
                                                     tag.data()) == 1) &&
                     feed(ctx, nullptr, ad) && feed(ctx, out.data(), in);
  if (!ready) {
    openssl::drop_errors();
    return io_fail(IoError::other(std::string(encrypt ? kXChaChaSealFailed : kXChaChaOpenFailed)));
  }
  std::array<std::uint8_t, kXChaChaTagBytes> spare{};  // Final writes no bytes for a stream cipher
  int finl = 0;
  // When opening, this is the step that compares the tag, so a failure here means the data did not
  // authenticate and is reported as InvalidData. Failures before it come from the library and are
  // reported as other errors.
  if (EVP_CipherFinal_ex(ctx, spare.data(), &finl) != 1 || finl != 0) {
    openssl::drop_errors();
    if (encrypt) return io_fail(IoError::other("xchacha20-poly1305 seal failed"));
    return io_fail(IoError::invalid_data(std::string(kXChaChaOpenFailed)));
  }
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kXChaChaTagBytes), tag.data()) != 1) {
    openssl::drop_errors();
    return io_fail(IoError::other("xchacha20-poly1305 seal failed"));
  }
  return {};
}

IoResult<void> XChaCha20Poly1305::seal(XChaChaNonceView nonce, std::span<const std::uint8_t> ad,
                                       std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > kXChaChaMaxMessageBytes)
    return io_fail(IoError::invalid_input("xchacha20-poly1305 message too long"));
  if (auto ok = check_buffers(plaintext, out, plaintext.size() + kXChaChaTagBytes); !ok) return ok;
  // The first n bytes of out take the ciphertext and the 16 after them the tag: a 100-byte message
  // needs 116 bytes, with the tag at offset 100.
  const std::size_t n = plaintext.size();
  return run(true, nonce, ad, plaintext, out.first(n), out.subspan(n));
}

IoResult<void> XChaCha20Poly1305::open(XChaChaNonceView nonce, std::span<const std::uint8_t> ad,
                                       std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kXChaChaTagBytes)
    return io_fail(IoError::invalid_data("xchacha20-poly1305 sealed data too short"));
  // The length check above keeps this subtraction from wrapping. Exactly 16 sealed bytes give n =
  // 0, a valid empty message whose tag is still checked.
  const std::size_t n = sealed.size() - kXChaChaTagBytes;
  if (n > kXChaChaMaxMessageBytes) return io_fail(IoError::invalid_input("xchacha20-poly1305 message too long"));
  if (auto ok = check_buffers(sealed, out, n); !ok) return ok;
  // The tag lies beyond the plaintext's span, so in-place decryption leaves
  // it intact; a copy keeps OpenSSL's view of it plainly read-only.
  std::array<std::uint8_t, kXChaChaTagBytes> tag{};
  std::memcpy(tag.data(), sealed.data() + n, tag.size());
  auto r = run(false, nonce, ad, sealed.first(n), out, tag);
  // Decryption writes to out before the tag is checked, so a rejected message would otherwise
  // leave unauthenticated plaintext with the caller.
  if (!r) secure_zero(out);
  return r;
}

IoResult<XChaChaStream> XChaChaStream::begin(Direction direction, std::span<const std::uint8_t> key,
                                             XChaChaNonceView nonce, std::span<const std::uint8_t> ad) {
  if (key.size() != kXChaChaKeyBytes) return io_fail(IoError::invalid_input("xchacha20-poly1305 key must be 32 bytes"));
  ensure_sodium_ready();
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return io_fail(IoError::other("xchacha20-poly1305: out of memory"));
  const bool seal = direction == Direction::Seal;
  // The associated data goes in here, complete, because the combined cipher takes none once text
  // has started. After this the key is no longer needed: the stream keeps only the keyed context.
  if (!init_subkey_cipher(ctx.get(), key, nonce, seal) || !feed(ctx.get(), nullptr, ad)) {
    openssl::drop_errors();
    return io_fail(IoError::other(std::string(seal ? kXChaChaSealFailed : kXChaChaOpenFailed)));
  }
  return XChaChaStream(direction, std::move(ctx));
}

IoResult<void> XChaChaStream::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (finished_) return io_fail(IoError::invalid_input("xchacha20-poly1305 stream already finished"));
  if (auto ok = check_buffers(in, out, in.size()); !ok) return ok;
  // done_ never exceeds the maximum, so the subtraction cannot wrap, whereas done_ + in.size()
  // could. done_ grows only after a successful feed.
  if (in.size() > kXChaChaMaxMessageBytes - done_)
    return io_fail(IoError::invalid_input("xchacha20-poly1305 message too long"));
  if (!feed(ctx_.get(), out.data(), in)) {
    openssl::drop_errors();
    return io_fail(
        IoError::other(std::string(direction_ == Direction::Seal ? kXChaChaSealFailed : kXChaChaOpenFailed)));
  }
  done_ += in.size();
  return {};
}

IoResult<std::array<std::uint8_t, kXChaChaTagBytes>> XChaChaStream::finish_seal() {
  std::array<std::uint8_t, kXChaChaTagBytes> tag{};
  if (finished_ || direction_ != Direction::Seal)
    return io_fail(IoError::invalid_input("xchacha20-poly1305 stream is not sealing"));
  // Set before the final step so that a failed finish ends the stream too: ResetOnExit drops the
  // keyed state either way, and nothing could be continued or retried.
  finished_ = true;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  ResetOnExit reset{ctx};
  std::array<std::uint8_t, kXChaChaTagBytes> spare{};
  int finl = 0;
  // The tag exists only once the final step has run, so fetching it must come second.
  if (EVP_CipherFinal_ex(ctx, spare.data(), &finl) != 1 || finl != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kXChaChaTagBytes), tag.data()) != 1) {
    openssl::drop_errors();
    return io_fail(IoError::other("xchacha20-poly1305 seal failed"));
  }
  return tag;
}

IoResult<void> XChaChaStream::finish_open(std::span<const std::uint8_t, kXChaChaTagBytes> tag) {
  if (finished_ || direction_ != Direction::Open)
    return io_fail(IoError::invalid_input("xchacha20-poly1305 stream is not opening"));
  finished_ = true;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  ResetOnExit reset{ctx};
  // The control call takes a non-const pointer, hence the copy of the caller's tag. Unlike run(),
  // the stream sets the tag after the text, which works because OpenSSL needs it only by the final
  // step.
  std::array<std::uint8_t, kXChaChaTagBytes> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::array<std::uint8_t, kXChaChaTagBytes> spare{};
  int finl = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kXChaChaTagBytes), expected.data()) != 1 ||
      EVP_CipherFinal_ex(ctx, spare.data(), &finl) != 1 || finl != 0) {
    openssl::drop_errors();
    return io_fail(IoError::invalid_data(std::string(kXChaChaOpenFailed)));
  }
  return {};
}

namespace {

constexpr std::size_t kChaChaBlockBytes = 64;
constexpr std::size_t kPolyKeyBytes = 32;
constexpr std::size_t kPolyPadBytes = 16;

using IetfNonce = std::array<std::uint8_t, kIetfNonceBytes>;

// The HChaCha20 subkey of (key, nonce[0..16]) and the IETF nonce
// 0,0,0,0 ‖ nonce[16..24], as init_subkey_cipher keys the AEAD.
std::pair<SecretBytes, IetfNonce> subkey_and_nonce(std::span<const std::uint8_t> key, XChaChaNonceView nonce) {
  SecretBytes subkey(kXChaChaKeyBytes);
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  IetfNonce iv{};
  std::copy(nonce.begin() + kSubkeyNonceBytes, nonce.end(), iv.begin() + kIetfNonceZeroBytes);
  return {std::move(subkey), iv};
}

// ChaCha20 keyed at the 32-bit block counter.
bool init_chacha_at(EVP_CIPHER_CTX* ctx, const SecretBytes& subkey, const IetfNonce& nonce, std::uint32_t counter) {
  // OpenSSL's plain ChaCha20 takes a 16-byte IV: the block counter in 4 little-endian bytes, then
  // the 12-byte nonce. The encrypt flag is fixed at 1 because XOR with the keystream is the same
  // operation in both directions.
  std::array<std::uint8_t, 16> iv{};
  put_u32le(iv, 0, counter);
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  return EVP_CipherInit_ex2(ctx, openssl::chacha20_cipher(), subkey.data(), iv.data(), 1, nullptr) == 1;
}

bool mac_zeros(EVP_MAC_CTX* mac, std::size_t n) {
  static constexpr std::array<std::uint8_t, kPolyPadBytes> kZeros{};
  return n == 0 || EVP_MAC_update(mac, kZeros.data(), n) == 1;
}

// Zero bytes needed to reach the next 16-byte boundary: length 20 gives 16 - 4 = 12. The outer
// modulo turns 16 into 0 for lengths already on a boundary, including 0, so the result never
// exceeds the 16 bytes of kZeros.
std::size_t pad_of(std::uint64_t len) {
  return static_cast<std::size_t>((kPolyPadBytes - len % kPolyPadBytes) % kPolyPadBytes);
}

}  // namespace

IoResult<void> XChaChaKeystream::apply_at(std::uint64_t offset, std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out) {
  if (auto ok = check_buffers(in, out, in.size()); !ok) return ok;
  if (offset % kChaChaBlockBytes != 0)
    return io_fail(IoError::invalid_input("xchacha20 keystream offset is not on a block"));
  if (offset > kXChaChaMaxMessageBytes || in.size() > kXChaChaMaxMessageBytes - offset)
    return io_fail(IoError::invalid_input("xchacha20-poly1305 message too long"));
  // Block 0 keys Poly1305; the message starts at block 1.
  const auto counter = static_cast<std::uint32_t>(1 + offset / kChaChaBlockBytes);
  // The context is keyed afresh on each call, so calls depend on no earlier offset; offset 128
  // starts at counter 3. An offset equal to the maximum would wrap the counter to 0, but the check
  // above then admits only empty input, so no keystream is used.
  EVP_CIPHER_CTX* ctx = ctx_.get();
  ResetOnExit reset{ctx};
  if (!init_chacha_at(ctx, subkey_, nonce_, counter) || !feed(ctx, out.data(), in)) {
    openssl::drop_errors();
    return io_fail(IoError::other(std::string(kXChaChaOpenFailed)));
  }
  return {};
}

IoResult<XChaChaSplitOpen> XChaChaSplitOpen::begin(std::span<const std::uint8_t> key, XChaChaNonceView nonce,
                                                   std::span<const std::uint8_t> ad) {
  if (key.size() != kXChaChaKeyBytes) return io_fail(IoError::invalid_input("xchacha20-poly1305 key must be 32 bytes"));
  ensure_sodium_ready();
  auto [subkey, iv] = subkey_and_nonce(key, nonce);
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  openssl::MacCtxPtr mac(EVP_MAC_CTX_new(openssl::poly1305_mac()));
  if (!ctx || !mac) return io_fail(IoError::other("xchacha20-poly1305: out of memory"));
  // The Poly1305 key: the first 32 bytes of keystream block 0.
  std::array<std::uint8_t, kChaChaBlockBytes> block{};
  ZeroOnExit wipe(block);
  // Encrypting the zeroed block in place leaves the raw keystream of block 0 in it. The associated
  // data is padded here, so the MAC stands at a 16-byte boundary when the first ciphertext
  // arrives.
  const bool ready = init_chacha_at(ctx.get(), subkey, iv, 0) && feed(ctx.get(), block.data(), block) &&
                     EVP_MAC_init(mac.get(), block.data(), kPolyKeyBytes, nullptr) == 1 &&
                     (ad.empty() || EVP_MAC_update(mac.get(), ad.data(), ad.size()) == 1) &&
                     mac_zeros(mac.get(), pad_of(ad.size()));
  EVP_CIPHER_CTX_reset(ctx.get());
  if (!ready) {
    openssl::drop_errors();
    return io_fail(IoError::other(std::string(kXChaChaOpenFailed)));
  }
  return XChaChaSplitOpen(std::move(subkey), iv, std::move(mac), ad.size());
}

IoResult<void> XChaChaSplitOpen::authenticate(std::span<const std::uint8_t> ciphertext) {
  if (finished_) return io_fail(IoError::invalid_input("xchacha20-poly1305 stream already finished"));
  // ct_len_ stays within the maximum, so the subtraction cannot wrap. No padding is added between
  // pieces, which may have any length; finish() pads once from the total.
  if (ciphertext.size() > kXChaChaMaxMessageBytes - ct_len_)
    return io_fail(IoError::invalid_input("xchacha20-poly1305 message too long"));
  if (!ciphertext.empty() && EVP_MAC_update(mac_.get(), ciphertext.data(), ciphertext.size()) != 1) {
    openssl::drop_errors();
    return io_fail(IoError::other(std::string(kXChaChaOpenFailed)));
  }
  ct_len_ += ciphertext.size();
  return {};
}

IoResult<XChaChaKeystream> XChaChaSplitOpen::keystream() const {
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return io_fail(IoError::other("xchacha20-poly1305: out of memory"));
  // Each object gets its own clone of the subkey and its own context, so threads share no cipher
  // state. The context is left unkeyed until apply_at().
  return XChaChaKeystream(subkey_.clone(), nonce_, std::move(ctx));
}

IoResult<void> XChaChaSplitOpen::finish(std::span<const std::uint8_t, kXChaChaTagBytes> tag) {
  if (finished_) return io_fail(IoError::invalid_input("xchacha20-poly1305 stream already finished"));
  finished_ = true;
  // The MAC input ends with one 16-byte block holding both lengths as little-endian 64-bit
  // numbers, counted without padding: 20 bytes of associated data are recorded as 20, not 32.
  std::array<std::uint8_t, 16> lengths{};
  put_u64le(lengths, 0, ad_len_);
  put_u64le(lengths, 8, ct_len_);
  std::array<std::uint8_t, kXChaChaTagBytes> computed{};
  std::size_t outl = 0;
  const bool done = mac_zeros(mac_.get(), pad_of(ct_len_)) &&
                    EVP_MAC_update(mac_.get(), lengths.data(), lengths.size()) == 1 &&
                    EVP_MAC_final(mac_.get(), computed.data(), &outl, computed.size()) == 1 && outl == computed.size();
  // The MAC context is released whatever the outcome. authenticate() and finish() test finished_
  // before they touch mac_, so the null pointer is never used.
  mac_.reset();
  if (!done) openssl::drop_errors();
  // sodium_memcmp takes the same time wherever the tags differ. A MAC that could not be computed
  // gives the same InvalidData as a wrong tag.
  if (!done || sodium_memcmp(computed.data(), tag.data(), computed.size()) != 0)
    return io_fail(IoError::invalid_data(std::string(kXChaChaOpenFailed)));
  return {};
}

IoResult<std::vector<std::uint8_t>> xchacha20poly1305_seal(std::span<const std::uint8_t> key, XChaChaNonceView nonce,
                                                           std::span<const std::uint8_t> ad,
                                                           std::span<const std::uint8_t> plaintext) {
  auto aead = XChaCha20Poly1305::create(key);
  if (!aead) return io_fail(aead.error());
  std::vector<std::uint8_t> out(plaintext.size() + kXChaChaTagBytes);
  if (auto ok = aead->seal(nonce, ad, plaintext, out); !ok) return io_fail(ok.error());
  return out;
}

IoResult<SecretBytes> xchacha20poly1305_open(std::span<const std::uint8_t> key, XChaChaNonceView nonce,
                                             std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed) {
  // open() checks this as well, but the buffer is sized by subtraction before that call, and a
  // shorter input would wrap to a huge allocation.
  if (sealed.size() < kXChaChaTagBytes)
    return io_fail(IoError::invalid_data("xchacha20-poly1305 sealed data too short"));
  auto aead = XChaCha20Poly1305::create(key);
  if (!aead) return io_fail(aead.error());
  SecretBytes plain(sealed.size() - kXChaChaTagBytes);
  if (auto ok = aead->open(nonce, ad, sealed, plain.span()); !ok) return io_fail(ok.error());
  return plain;
}

}  // namespace qs
