#pragma once
// XChaCha20-Poly1305 (IETF), combined mode: ciphertext, then the 16-byte tag.
// Byte for byte the construction of libsodium's
// crypto_aead_xchacha20poly1305_ietf_*: HChaCha20 (libsodium) turns the key
// and the first 16 nonce bytes into a subkey, and OpenSSL's ChaCha20-Poly1305
// seals under that subkey with the 12-byte nonce 0,0,0,0 followed by the last
// 8 nonce bytes. OpenSSL's bulk code is several times faster than
// libsodium's one-shot on these machines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/openssl_handles.hpp"

namespace qs {

inline constexpr std::size_t kXChaChaKeyBytes = 32;
inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;
// The 32-bit block counter of IETF ChaCha20 (block 0 keys Poly1305).
inline constexpr std::uint64_t kXChaChaMaxMessageBytes = 64ull * ((1ull << 32) - 1);

using XChaChaNonce = std::array<std::uint8_t, kXChaChaNonceBytes>;
using XChaChaNonceView = std::span<const std::uint8_t, kXChaChaNonceBytes>;

// A key with a reusable OpenSSL context, for sealing or opening many chunks
// in turn. Not for use by two threads at once; move-only.
//
// Buffers: `out` must have exactly the output's length (plaintext + 16 for
// seal, sealed - 16 for open) and may either not overlap the input at all or
// start at the input's first byte (in-place use); any other overlap is an
// InvalidInput error. Nothing of a call's subkey stays behind: the local copy
// is wiped and the OpenSSL context is reset before the call returns.
class XChaCha20Poly1305 {
 public:
  // InvalidInput unless the key is 32 bytes.
  static IoResult<XChaCha20Poly1305> create(std::span<const std::uint8_t> key);

  // out = ciphertext ‖ tag.
  IoResult<void> seal(XChaChaNonceView nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                      std::span<std::uint8_t> out);

  // Authenticates and decrypts ciphertext ‖ tag into out. On any failure out
  // holds zeros (after in-place use the sealed bytes are therefore gone).
  // InvalidData "xchacha20-poly1305 sealed data too short" under 16 bytes and
  // "xchacha20-poly1305 open failed" when the tag does not authenticate.
  IoResult<void> open(XChaChaNonceView nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
                      std::span<std::uint8_t> out);

 private:
  XChaCha20Poly1305(SecretBytes key, openssl::CipherCtxPtr ctx) : key_(std::move(key)), ctx_(std::move(ctx)) {}
  IoResult<void> run(bool encrypt, XChaChaNonceView nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::span<std::uint8_t> tag);

  SecretBytes key_;
  openssl::CipherCtxPtr ctx_;
};

// One message sealed or opened in pieces, for messages too large to hold:
// the pieces' outputs, in order, and the tag are byte for byte those of
// seal()/open() over the whole message. Opening hands out plaintext before
// the tag is known, so a caller keeps it where nobody can see it until
// finish_open() has accepted the tag. Move-only; one thread at a time.
class XChaChaStream {
 public:
  enum class Direction : std::uint8_t { Seal, Open };
  // InvalidInput unless the key is 32 bytes.
  static IoResult<XChaChaStream> begin(Direction direction, std::span<const std::uint8_t> key, XChaChaNonceView nonce,
                                       std::span<const std::uint8_t> ad);

  // Encrypts or decrypts the next piece into `out`, which has the piece's
  // length and does not overlap it other than in place. InvalidInput past the
  // format's largest message.
  IoResult<void> update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // The tag after the last piece of a sealed message.
  IoResult<std::array<std::uint8_t, kXChaChaTagBytes>> finish_seal();
  // Checks the tag of an opened message: InvalidData "xchacha20-poly1305
  // open failed" when it does not authenticate what update() was given.
  IoResult<void> finish_open(std::span<const std::uint8_t, kXChaChaTagBytes> tag);

 private:
  XChaChaStream(Direction direction, openssl::CipherCtxPtr ctx) : direction_(direction), ctx_(std::move(ctx)) {}
  Direction direction_;
  openssl::CipherCtxPtr ctx_;
  std::uint64_t done_ = 0;
  bool finished_ = false;
};

// The keystream half of one message: ChaCha20 under the message's subkey at
// any 64-byte block, so that the pieces of a message can be turned on
// several threads in any order, one object per thread. For opening, with
// XChaChaSplitOpen authenticating the ciphertext in order.
class XChaChaKeystream {
 public:
  // XORs the keystream at message offset `offset` (a multiple of 64) into
  // `in`, giving `out` (the same length; in place or apart). InvalidInput for
  // an offset that is not on a block or a piece past the largest message.
  IoResult<void> apply_at(std::uint64_t offset, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  friend class XChaChaSplitOpen;
  XChaChaKeystream(SecretBytes subkey, std::array<std::uint8_t, 12> nonce, openssl::CipherCtxPtr ctx)
      : subkey_(std::move(subkey)), nonce_(nonce), ctx_(std::move(ctx)) {}
  SecretBytes subkey_;
  std::array<std::uint8_t, 12> nonce_;
  openssl::CipherCtxPtr ctx_;
};

// XChaChaStream's opening split in its two halves, for a message opened on
// several threads: authenticate() takes the ciphertext's pieces in order
// (one thread), keystream() gives each decrypting thread its own
// XChaChaKeystream, and finish() checks the tag after the last piece, as
// finish_open() does: InvalidData "xchacha20-poly1305 open failed". The
// plaintext is out before the tag is known; the caller keeps it hidden
// until finish() has accepted it. Move-only.
class XChaChaSplitOpen {
 public:
  // InvalidInput unless the key is 32 bytes.
  static IoResult<XChaChaSplitOpen> begin(std::span<const std::uint8_t> key, XChaChaNonceView nonce,
                                          std::span<const std::uint8_t> ad);
  IoResult<void> authenticate(std::span<const std::uint8_t> ciphertext);
  IoResult<XChaChaKeystream> keystream() const;
  IoResult<void> finish(std::span<const std::uint8_t, kXChaChaTagBytes> tag);

 private:
  XChaChaSplitOpen(SecretBytes subkey, std::array<std::uint8_t, 12> nonce, openssl::MacCtxPtr mac, std::uint64_t ad_len)
      : subkey_(std::move(subkey)), nonce_(nonce), mac_(std::move(mac)), ad_len_(ad_len) {}
  SecretBytes subkey_;
  std::array<std::uint8_t, 12> nonce_;
  openssl::MacCtxPtr mac_;
  std::uint64_t ad_len_ = 0;
  std::uint64_t ct_len_ = 0;
  bool finished_ = false;
};

// One-shot forms.
IoResult<std::vector<std::uint8_t>> xchacha20poly1305_seal(std::span<const std::uint8_t> key, XChaChaNonceView nonce,
                                                           std::span<const std::uint8_t> ad,
                                                           std::span<const std::uint8_t> plaintext);
IoResult<SecretBytes> xchacha20poly1305_open(std::span<const std::uint8_t> key, XChaChaNonceView nonce,
                                             std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed);

}  // namespace qs
