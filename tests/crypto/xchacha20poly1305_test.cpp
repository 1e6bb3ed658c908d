/*
 * Checks the XChaCha20-Poly1305 code against a published vector and against libsodium, which
 * serves as the reference through sodium_seal and sodium_open. The same construction is exercised
 * in four forms: one-shot functions, a reusable context per key, a stream fed in order, and a
 * split open that authenticates and decrypts separately. In each form a sealed message is the
 * ciphertext followed by a 16-byte tag, so results can be compared byte for byte. Other tests
 * change single bits or pass unfit buffers and keys, and expect a refusal with a set error.
 */
#include "crypto/xchacha20poly1305.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/hex.hpp"
#include "crypto/random.hpp"
#include "crypto/sodium_ready.hpp"
#include "crypto/test_bytes.hpp"

namespace qs {
namespace {

using test::text_bytes;
using test::unhex;
using Bytes = std::vector<std::uint8_t>;

// The input must hold at least as many bytes as the nonce: copy_n takes the count from the array
// and does not look at the length of the span.
XChaChaNonce nonce_of(std::span<const std::uint8_t> b) {
  XChaChaNonce n{};
  std::copy_n(b.begin(), n.size(), n.begin());
  return n;
}

// Returns ciphertext and tag in one buffer, the layout the tests expect of our own seal.
Bytes sodium_seal(std::span<const std::uint8_t> key, const XChaChaNonce& nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext) {
  ensure_sodium_ready();
  Bytes out(plaintext.size() + kXChaChaTagBytes);
  unsigned long long len = 0;
  // The nullptr is libsodium's secret-nonce argument, which this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

// Gives nullopt when libsodium refuses the message, so callers can tell a refusal from an empty
// plaintext.
std::optional<Bytes> sodium_open(std::span<const std::uint8_t> key, const XChaChaNonce& nonce,
                                 std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed) {
  ensure_sodium_ready();
  // Larger than needed by the tag; len holds the true plaintext length and the resize below cuts
  // the rest.
  Bytes out(sealed.size());
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                 ad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// draft-irtf-cfrg-xchacha-03, section A.3.1.
struct DraftVector {
  std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
  Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // The vector made by unhex lives until the end of this initializer, long enough for nonce_of to
  // copy out of it.
  XChaChaNonce nonce = nonce_of(unhex("404142434445464748494a4b4c4d4e4f5051525354555657"));
  // 114 bytes, the length of the plaintext: a stream cipher adds no padding, and the 16 tag bytes
  // are kept apart below.
  std::string ciphertext_hex =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e";
  std::string tag_hex = "c0875924c1c7987947deafd8780acf49";
};

TEST(XChaCha20Poly1305, DraftVectorA31) {
  const DraftVector v;
  auto sealed = xchacha20poly1305_seal(v.key, v.nonce, v.ad, text_bytes(v.plaintext));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(bytes_to_hex(*sealed), v.ciphertext_hex + v.tag_hex);
  // libsodium, whose construction ours reproduces, gives the same bytes.
  EXPECT_EQ(bytes_to_hex(sodium_seal(v.key, v.nonce, v.ad, text_bytes(v.plaintext))), v.ciphertext_hex + v.tag_hex);
  // Opening checks the tag as well as decrypting, so it needs the same associated data that was
  // sealed.
  auto opened = xchacha20poly1305_open(v.key, v.nonce, v.ad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(test::to_vector(opened->span()), test::to_vector(text_bytes(v.plaintext)));
}

// Random keys, nonces, associated data and lengths: our seal equals
// libsodium's byte for byte, and each side opens the other's output. One
// context per key seals and opens several messages in turn, so reuse of the
// context is covered too.
TEST(XChaCha20Poly1305, MatchesLibsodiumOnRandomInputs) {
  constexpr std::size_t kMiB = 1 << 20;
  // The small lengths sit at and beside the 16-byte Poly1305 block and the 64-byte ChaCha20 block,
  // where partial-block handling changes; the large ones do the same around 1 MiB.
  std::vector<std::size_t> lengths = {0, 1, 15, 16, 17, 63, 64, 65, 1000, 4096, kMiB - 1, kMiB, kMiB + 1, kMiB + 17};
  for (int i = 0; i < 6; ++i) lengths.push_back(random_below(70000));
  // As long as the longest entry above, since each plaintext is a prefix of this one buffer.
  const Bytes buffer = test::to_vector(os_random_secret(kMiB + 17).span());

  SecretBytes key = os_random_secret(kXChaChaKeyBytes);
  auto aead = XChaCha20Poly1305::create(key.span());
  ASSERT_TRUE(aead.has_value());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // True at i = 3, 7, 11, 15 and 19, so the first key serves three messages, the next four keys
    // serve four each and the last serves one.
    if (i % 4 == 3) {  // a new key now and then
      // The key and the context must change together, because the libsodium calls below read the
      // key directly while ours go through the context.
      key = os_random_secret(kXChaChaKeyBytes);
      aead = XChaCha20Poly1305::create(key.span());
      ASSERT_TRUE(aead.has_value());
    }
    const std::size_t len = lengths[i];
    XChaChaNonce nonce{};
    os_random(nonce);
    // Empty associated data gets a branch of its own, so it does not depend on drawing a length of
    // zero.
    Bytes ad(random_below(3) == 0 ? 0 : random_below(200));
    os_random(ad);
    const std::span<const std::uint8_t> plaintext(buffer.data(), len);

    // The output must be exactly the plaintext plus the tag; a buffer of another length is
    // refused.
    Bytes ours(len + kXChaChaTagBytes);
    ASSERT_TRUE(aead->seal(nonce, ad, plaintext, ours).has_value()) << len;
    const Bytes theirs = sodium_seal(key.span(), nonce, ad, plaintext);
    // Compared as a bool, so a mismatch reports the length and not the contents.
    EXPECT_TRUE(ours == theirs) << "seal differs from libsodium at length " << len;

    const auto sodium_opened = sodium_open(key.span(), nonce, ad, ours);
    ASSERT_TRUE(sodium_opened.has_value()) << len;
    EXPECT_TRUE(std::equal(sodium_opened->begin(), sodium_opened->end(), plaintext.begin(), plaintext.end())) << len;

    Bytes opened(len);
    // Opens libsodium's output and not ours, which makes this the other half of the exchange
    // tested above.
    ASSERT_TRUE(aead->open(nonce, ad, theirs, opened).has_value()) << len;
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plaintext.begin(), plaintext.end())) << len;
  }
}

TEST(XChaCha20Poly1305, SealsAndOpensInPlace) {
  const DraftVector v;
  auto aead = XChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead.has_value());
  Bytes buf = test::to_vector(text_bytes(v.plaintext));
  const std::size_t n = buf.size();
  // Room for the tag has to be made before the spans are taken, since growing the vector may move
  // its storage and leave them dangling.
  buf.resize(n + kXChaChaTagBytes);
  // Input and output start at the same byte, the one kind of overlap that is allowed. The 114
  // plaintext bytes are overwritten and the tag fills bytes 114 to 129.
  ASSERT_TRUE(aead->seal(v.nonce, v.ad, std::span(buf).first(n), buf).has_value());
  EXPECT_EQ(bytes_to_hex(buf), v.ciphertext_hex + v.tag_hex);
  ASSERT_TRUE(aead->open(v.nonce, v.ad, buf, std::span(buf).first(n)).has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), v.plaintext);
}

TEST(XChaCha20Poly1305, TamperingIsRejectedAndLeavesZeros) {
  const DraftVector v;
  const Bytes sealed = xchacha20poly1305_seal(v.key, v.nonce, v.ad, text_bytes(v.plaintext)).value();
  // Copies the sealed message and changes one bit of it, leaving the original intact for the other
  // cases.
  auto flipped = [&](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 1;
    return b;
  };
  Bytes other_ad = v.ad;
  other_ad[0] ^= 1;
  // The first 16 nonce bytes go into deriving the subkey and the last 8 into the inner nonce, so
  // bytes 3 and 20 test one part each.
  XChaChaNonce early_nonce = v.nonce;  // a byte that feeds the subkey
  early_nonce[3] ^= 1;
  XChaChaNonce late_nonce = v.nonce;  // a byte that feeds the 12-byte nonce
  late_nonce[20] ^= 1;
  Bytes other_key = v.key;
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    Bytes key;
    XChaChaNonce nonce;
    Bytes ad;
    Bytes sealed;
  } cases[] = {
      {"flipped ciphertext byte", v.key, v.nonce, v.ad, flipped(10)},
      {"flipped tag byte", v.key, v.nonce, v.ad, flipped(sealed.size() - 1)},
      {"wrong associated data", v.key, v.nonce, other_ad, sealed},
      {"no associated data", v.key, v.nonce, {}, sealed},
      {"wrong nonce, subkey part", v.key, early_nonce, v.ad, sealed},
      {"wrong nonce, counter part", v.key, late_nonce, v.ad, sealed},
      {"wrong key", other_key, v.nonce, v.ad, sealed},
  };
  for (const auto& c : cases) {
    auto aead = XChaCha20Poly1305::create(c.key);
    ASSERT_TRUE(aead.has_value());
    // Filled with 0xee beforehand, so the zeros found after the failure must have been written by
    // open and were not there from the start.
    Bytes out(c.sealed.size() - kXChaChaTagBytes, 0xee);
    auto r = aead->open(c.nonce, c.ad, c.sealed, out);
    ASSERT_FALSE(r.has_value()) << c.name;
    // A message that fails authentication is InvalidData, while misuse by the caller, such as a
    // wrong buffer length, is InvalidInput.
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
    // One text for all the cases: the error does not tell whether key, nonce, associated data,
    // ciphertext or tag was at fault.
    EXPECT_EQ(r.error().text, "xchacha20-poly1305 open failed") << c.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << c.name;
    EXPECT_FALSE(xchacha20poly1305_open(c.key, c.nonce, c.ad, c.sealed).has_value()) << c.name;
  }
}

// Covers the checks made on lengths and overlap, with the exact error for each. A caller can tell
// a short key, a wrong output length, a partial overlap and a truncated message apart by the text.
TEST(XChaCha20Poly1305, RefusesBadBuffersAndKeys) {
  const DraftVector v;
  auto short_key = XChaCha20Poly1305::create(std::span(v.key).first(31));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(short_key.error().text, "xchacha20-poly1305 key must be 32 bytes");

  auto aead = XChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead.has_value());
  Bytes buf(200);
  // 100 bytes of plaintext need 116 of output, and 116 sealed bytes need exactly 100; the cases
  // below depart from these numbers.
  const auto plaintext = std::span(buf).first(100);
  struct Case {
    const char* name;
    bool seal;
    std::span<const std::uint8_t> in;
    // The spans all view the one 200-byte buffer, so their offsets decide the overlap. Output at 1
    // to 116 meets the input at 0 to 99 without starting at the same byte, which is refused,
    // whereas output from 100 onwards is apart from it.
    std::span<std::uint8_t> out;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"seal output one byte short", true, plaintext, std::span(buf).subspan(100, 115), ErrorKind::InvalidInput,
       "xchacha20-poly1305 output buffer has the wrong length"},
      {"seal output overlapping past the start", true, plaintext, std::span(buf).subspan(1, 116),
       ErrorKind::InvalidInput, "xchacha20-poly1305 output overlaps the input other than in place"},
      {"open output too long", false, std::span(buf).first(116), std::span(buf).subspan(116, 84),
       ErrorKind::InvalidInput, "xchacha20-poly1305 output buffer has the wrong length"},
      {"open output overlapping the tag", false, std::span(buf).first(116), std::span(buf).subspan(16, 100),
       ErrorKind::InvalidInput, "xchacha20-poly1305 output overlaps the input other than in place"},
      {"sealed shorter than a tag", false, std::span(buf).first(15), std::span(buf).subspan(100, 0),
       ErrorKind::InvalidData, "xchacha20-poly1305 sealed data too short"},
  };
  for (const auto& c : cases) {
    auto r = c.seal ? aead->seal(v.nonce, v.ad, c.in, c.out) : aead->open(v.nonce, v.ad, c.in, c.out);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // The one-shot function also refuses 15 bytes, one fewer than the tag alone.
  EXPECT_FALSE(xchacha20poly1305_open(v.key, v.nonce, v.ad, std::span(buf).first(15)).has_value());
}

// A message sealed or opened in pieces of any split gives libsodium's bytes,
// and the opening side accepts only the right tag.
TEST(XChaChaStream, PiecesGiveTheOneShotBytesWhateverTheSplit) {
  // 53 and 5000 are not multiples of 16, so both the associated data and the ciphertext end in a
  // partial Poly1305 block.
  Bytes key(32), ad(53), plain(5000);
  os_random(key);
  os_random(ad);
  os_random(plain);
  XChaChaNonce nonce{};
  os_random(nonce);
  const Bytes whole = sodium_seal(key, nonce, ad, plain);
  // Each split adds up to 5000. Pieces of 63, 64 and 65 put the boundaries at 63, 127 and 192, so
  // the keystream has to resume in the middle of a block, and the zero-length pieces must change
  // nothing.
  for (const std::vector<std::size_t>& split :
       {std::vector<std::size_t>{5000}, {1, 4999}, {63, 64, 65, 4808}, {0, 2500, 0, 2500}, {4096, 904}}) {
    auto seal = XChaChaStream::begin(XChaChaStream::Direction::Seal, key, nonce, ad);
    ASSERT_TRUE(seal.has_value());
    Bytes sealed(plain.size());
    std::size_t at = 0;
    for (std::size_t n : split) {
      // A piece's output is as long as its input, because the tag comes only from finish_seal.
      ASSERT_TRUE(seal->update(std::span(plain).subspan(at, n), std::span(sealed).subspan(at, n)));
      at += n;
    }
    auto tag = seal->finish_seal();
    ASSERT_TRUE(tag.has_value());
    // The stream hands the tag back separately; appending it gives the layout of the one-shot
    // output.
    sealed.insert(sealed.end(), tag->begin(), tag->end());
    EXPECT_EQ(sealed, whole) << "split of " << split.size();

    auto open = XChaChaStream::begin(XChaChaStream::Direction::Open, key, nonce, ad);
    ASSERT_TRUE(open.has_value());
    Bytes opened(sealed.begin(), sealed.end() - kXChaChaTagBytes);  // in place
    at = 0;
    for (std::size_t n : split) {
      // Plaintext is written here before anything has been authenticated, so a caller must not
      // rely on it until finish_open succeeds.
      ASSERT_TRUE(open->update(std::span(opened).subspan(at, n), std::span(opened).subspan(at, n)));
      at += n;
    }
    // The tag is read from sealed, because opened holds the ciphertext alone.
    EXPECT_TRUE(open->finish_open(std::span<const std::uint8_t, kXChaChaTagBytes>(sealed.end() - 16, 16)));
    EXPECT_EQ(opened, plain);
  }
}

TEST(XChaChaStream, OpeningRefusesAWrongTagAndMisuse) {
  Bytes key(32, 7), plain(100, 1);
  XChaChaNonce nonce{};
  const Bytes whole = sodium_seal(key, nonce, {}, plain);
  // The first and last ciphertext bytes, then the first and last tag bytes, of a 116-byte message.
  for (std::size_t flip : {std::size_t{0}, std::size_t{99}, std::size_t{100}, std::size_t{115}}) {
    Bytes bad = whole;
    bad[flip] ^= 1;
    auto open = XChaChaStream::begin(XChaChaStream::Direction::Open, key, nonce, {});
    Bytes out(100);
    // Succeeds even on changed ciphertext: the stream learns of the damage only when the tag is
    // compared at the end.
    ASSERT_TRUE(open->update(std::span(bad).first(100), out));
    auto r = open->finish_open(std::span<const std::uint8_t, kXChaChaTagBytes>(bad.end() - 16, 16));
    ASSERT_FALSE(r.has_value()) << "byte " << flip;
    EXPECT_EQ(r.error().text, "xchacha20-poly1305 open failed");
  }
  auto seal = XChaChaStream::begin(XChaChaStream::Direction::Seal, key, nonce, {});
  std::array<std::uint8_t, 16> tag{};
  // A sealing stream refuses finish_open, and the refusal does not use it up, since finish_seal on
  // the next line still works.
  EXPECT_FALSE(seal->finish_open(tag).has_value());
  EXPECT_TRUE(seal->finish_seal().has_value());
  // Once the tag has been given, the stream is finished and takes neither another finish nor more
  // data.
  EXPECT_FALSE(seal->finish_seal().has_value());
  Bytes in(4), out(4);
  EXPECT_FALSE(seal->update(in, out).has_value());
  Bytes shorter(3);
  auto other = XChaChaStream::begin(XChaChaStream::Direction::Seal, key, nonce, {});
  EXPECT_FALSE(other->update(in, shorter).has_value());
  EXPECT_FALSE(XChaChaStream::begin(XChaChaStream::Direction::Seal, Bytes(31), nonce, {}).has_value());
}

// Opened in two halves, the authenticator over the pieces in order and the
// keystream at each piece's offset in any order, a message gives libsodium's
// plaintext and accepts its tag alone; a tampered byte anywhere (associated
// data, ciphertext, tag) is refused.
TEST(XChaChaSplitOpen, PiecesInAnyOrderGiveTheOneShotPlaintext) {
  // Length 0 makes no pieces at all, 1 and 64 make one, and 5000 makes four of 1024 and a last one
  // of 904.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{5000}}) {
    Bytes key(32), ad(53), plain(len);
    os_random(key);
    os_random(ad);
    os_random(plain);
    XChaChaNonce nonce{};
    os_random(nonce);
    const Bytes whole = sodium_seal(key, nonce, ad, plain);
    // Returns a view into the vector passed in, which must therefore outlive the use of the tag.
    const auto tag_of = [](const Bytes& b) {
      return std::span<const std::uint8_t, kXChaChaTagBytes>(b.end() - 16, 16);
    };
    constexpr std::size_t kPiece = 1024;  // a multiple of the 64-byte block
    auto open = XChaChaSplitOpen::begin(key, nonce, ad);
    ASSERT_TRUE(open.has_value());
    auto keystream = open->keystream();
    ASSERT_TRUE(keystream.has_value());
    Bytes opened(whole.begin(), whole.end() - kXChaChaTagBytes);
    // The whole ciphertext is authenticated before any of it is decrypted. The tag covers the
    // ciphertext and apply_at below overwrites it in place, so with the order reversed the
    // authenticator would read plaintext and the tag would not match.
    for (std::size_t at = 0; at < len; at += kPiece)
      ASSERT_TRUE(open->authenticate(std::span(opened).subspan(at, std::min(kPiece, len - at))));
    // The last piece first, then the others: each stands on its own offset.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < len; at += kPiece) starts.push_back(at);
    std::reverse(starts.begin(), starts.end());
    for (std::size_t at : starts) {
      auto piece = std::span(opened).subspan(at, std::min(kPiece, len - at));
      // The keystream position comes from the offset and not from earlier calls, which is what
      // lets the pieces go in reverse.
      ASSERT_TRUE(keystream->apply_at(at, piece, piece));
    }
    EXPECT_TRUE(open->finish(tag_of(whole))) << len;
    EXPECT_EQ(opened, plain) << len;
    EXPECT_FALSE(open->finish(tag_of(whole)).has_value());  // once

    // Start, middle and last tag byte. With len 0 there is no ciphertext, so the first two both
    // fall on the tag's first byte.
    for (std::size_t flip : {std::size_t{0}, len / 2, len + 15}) {
      if (flip >= whole.size()) continue;
      Bytes bad = whole;
      bad[flip] ^= 1;
      auto again = XChaChaSplitOpen::begin(key, nonce, ad);
      // No keystream is applied here: the verdict depends on the authenticated bytes and the tag,
      // so tampering can be found without decrypting.
      ASSERT_TRUE(again->authenticate(std::span(bad).first(len)));
      auto r = again->finish(tag_of(bad));
      ASSERT_FALSE(r.has_value()) << len << " byte " << flip;
      EXPECT_EQ(r.error().text, "xchacha20-poly1305 open failed");
    }
    Bytes other_ad = ad;
    other_ad[0] ^= 1;
    auto wrong_ad = XChaChaSplitOpen::begin(key, nonce, other_ad);
    ASSERT_TRUE(wrong_ad->authenticate(std::span(whole).first(len)));
    EXPECT_FALSE(wrong_ad->finish(tag_of(whole)).has_value()) << len;
  }
  Bytes key(32, 7), in(64), out(64);
  XChaChaNonce nonce{};
  auto open = XChaChaSplitOpen::begin(key, nonce, {});
  auto keystream = open->keystream();
  // Offsets must be multiples of 64, and 32 is in the middle of the first block.
  EXPECT_EQ(keystream->apply_at(32, in, out).error().text, "xchacha20 keystream offset is not on a block");
  // Starting at the maximum message length, these 64 bytes would lie wholly beyond it.
  EXPECT_FALSE(keystream->apply_at(kXChaChaMaxMessageBytes, in, out).has_value());
  EXPECT_FALSE(keystream->apply_at(0, in, std::span(out).first(63)).has_value());
  EXPECT_FALSE(XChaChaSplitOpen::begin(Bytes(31), nonce, {}).has_value());
}

}  // namespace
}  // namespace qs
