/*
 * Holds aes_siv_seal and aes_siv_open to published vectors, then to empty, altered and badly sized
 * input. Sealed data is a 16-byte synthetic IV followed by a ciphertext as long as the plaintext,
 * and opening it takes the same key and the same associated-data components in the same order. The
 * A2 inputs are the shared starting point for the thread, empty-plaintext and failure tests. The
 * separate IV computation for short plaintexts, detail::aes_siv_s2v_short, is tied back to the IVs
 * that sealing itself produces.
 */
#include "crypto/aes_siv.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <vector>

#include "base/hex.hpp"
#include "crypto/test_bytes.hpp"

namespace qs {
namespace {

using test::unhex;
using Bytes = std::vector<std::uint8_t>;
using Components = std::vector<std::span<const std::uint8_t>>;

// RFC 5297 appendix A.2, the several-components case: two header
// components, then the nonce as the last associated-data component.
struct A2 {
  // The first 16 bytes key the synthetic IV and the last 16 the encryption.
  // OwnShortS2vAgreesWithOpenSsl and TamperingIsRejected rely on that split.
  Bytes key = unhex("7f7e7d7c 7b7a7978 77767574 73727170 40414243 44454647 48494a4b 4c4d4e4f");
  Bytes ad1 = unhex("00112233 44556677 8899aabb ccddeeff deaddada deaddada ffeeddcc bbaa9988 77665544 33221100");
  Bytes ad2 = unhex("10203040 50607080 90a0");
  Bytes nonce = unhex("09f91102 9d74e35b d84156c5 635688c0");
  Bytes plaintext = unhex(
      "74686973 20697320 736f6d65 20706c61 696e7465 78742074 6f20656e 63727970 74207573 696e6720 5349562d 414553");
  const char* sealed_hex =
      "7bdb6e3b432667eb06f4d14bff2fbd0fcb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3f748ba8af829"
      "ea64ad544a272e9c485b62a3fd5c0d";
  // The spans point into this object's vectors, so the list is valid only while the A2 lives and
  // those vectors keep their storage.
  Components ad() const { return {ad1, ad2, nonce}; }
};

TEST(AesSiv, Rfc5297A1OneComponent) {
  const Bytes key = unhex("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff");
  const Bytes ad = unhex("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627");
  const Bytes plaintext = unhex("11223344 55667788 99aabbcc ddee");
  const Components components{ad};
  auto sealed = aes_siv_seal(key, components, plaintext);
  ASSERT_TRUE(sealed.has_value());
  // The 14 plaintext bytes become 16 + 14 = 30 sealed bytes, 60 hex digits with the IV first.
  EXPECT_EQ(bytes_to_hex(*sealed), "85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c");
  auto opened = aes_siv_open(key, components, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(test::to_vector(opened->span()), plaintext);
}

TEST(AesSiv, Rfc5297A2SeveralComponents) {
  const A2 v;
  auto sealed = aes_siv_seal(v.key, v.ad(), v.plaintext);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(bytes_to_hex(*sealed), v.sealed_hex);
  auto opened = aes_siv_open(v.key, v.ad(), *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(test::to_vector(opened->span()), v.plaintext);
}

// Each thread keeps the keyed contexts of its last key: switching keys,
// directions and threads back and forth still gives the RFC's bytes, and a
// record sealed under one key never opens under the other.
TEST(AesSiv, KeysAlternatingOnSeveralThreadsGiveTheVectorsBytes) {
  const A2 v;
  const Bytes key1 = unhex("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff");
  const Bytes ad1 = unhex("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627");
  const Bytes plain1 = unhex("11223344 55667788 99aabbcc ddee");
  const Components c1{ad1};
  // An ASSERT that fails in here returns from the lambda only, so the test body still goes on to
  // join the other thread.
  auto run = [&] {
    for (int i = 0; i < 50; ++i) {
      // The order of the six calls matters: both keys seal before either opens, so a context kept
      // from the previous call usually belongs to the wrong key.
      auto a = aes_siv_seal(v.key, v.ad(), v.plaintext);
      auto b = aes_siv_seal(key1, c1, plain1);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(bytes_to_hex(*a), v.sealed_hex);
      EXPECT_EQ(bytes_to_hex(*b), "85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c");
      EXPECT_TRUE(aes_siv_open(v.key, v.ad(), *a).has_value());
      // This refused open comes right before a good one under the same key1, so a failure that
      // spoiled the kept context would show on the next line.
      EXPECT_FALSE(aes_siv_open(key1, v.ad(), *a).has_value());
      EXPECT_TRUE(aes_siv_open(key1, c1, *b).has_value());
      EXPECT_FALSE(aes_siv_open(v.key, c1, *b).has_value());
    }
  };
  std::thread other(run);
  run();
  // The lambda captures locals by reference, so the thread has to end before they go; destroying a
  // joinable std::thread would also terminate the program.
  other.join();
}

// OpenSSL refuses an empty plaintext, which RFC 5297 allows: the output is
// the synthetic IV alone. Expected values from an independent implementation
// (Python cryptography's AESSIV) under the A.2 key.
TEST(AesSiv, EmptyPlaintextIsTheSyntheticIvAlone) {
  const A2 v;
  const Bytes empty;
  // No components and one empty component are different inputs with different IVs, so an empty
  // component must not be dropped from the list.
  struct Case {
    const char* name;
    Components ad;
    const char* sealed_hex;
  } cases[] = {
      {"no components", {}, "0c425c17acc305c2caa2cfc64360fad8"},
      {"one component", {v.ad1}, "a431f6192b7b2f3f653e60d9063b9990"},
      {"two components", {v.ad1, v.ad2}, "ac173bad080cefb8e1c3ce771f11def2"},
      {"one empty component", {empty}, "6810f8311a59ebfdaf8c3ebed5065663"},
  };
  for (const auto& c : cases) {
    auto sealed = aes_siv_seal(v.key, c.ad, {});
    ASSERT_TRUE(sealed.has_value()) << c.name;
    EXPECT_EQ(bytes_to_hex(*sealed), c.sealed_hex) << c.name;
    auto opened = aes_siv_open(v.key, c.ad, *sealed);
    ASSERT_TRUE(opened.has_value()) << c.name;
    // Success with no bytes is distinct from failure, which is why has_value() is asserted before
    // the contents are looked at.
    EXPECT_TRUE(opened->empty()) << c.name;
    (*sealed)[15] ^= 1;
    // The last IV byte has just been flipped. With no ciphertext to garble, only the comparison of
    // the IVs can reject this.
    auto forged = aes_siv_open(v.key, c.ad, *sealed);
    ASSERT_FALSE(forged.has_value()) << c.name;
    EXPECT_EQ(forged.error().text, "aes-siv open failed") << c.name;
  }
}

// The S2V of the empty-plaintext path agrees with OpenSSL's own synthetic IV
// wherever OpenSSL can compute one with the same padded final block.
TEST(AesSiv, OwnShortS2vAgreesWithOpenSsl) {
  const A2 v;
  const Bytes empty;
  // The third set puts an empty component between two filled ones, where skipping it would change
  // the IV.
  const Components ad_sets[] = {{}, {v.ad1}, {v.ad1, empty, v.ad2}};
  for (const auto& ad : ad_sets) {
    // Lengths 1 to 15 are those whose final block is padded. From 16 bytes on, S2V mixes its state
    // into the end of the plaintext instead, and length 0 is what OpenSSL refuses.
    for (std::size_t len = 1; len < kAesSivTagBytes; ++len) {
      const Bytes plaintext(v.plaintext.begin(), v.plaintext.begin() + static_cast<std::ptrdiff_t>(len));
      auto sealed = aes_siv_seal(v.key, ad, plaintext);
      ASSERT_TRUE(sealed.has_value());
      const auto iv = detail::aes_siv_s2v_short(std::span(v.key).first(16), ad, plaintext);
      EXPECT_EQ(bytes_to_hex(iv), bytes_to_hex(std::span(*sealed).first(16))) << ad.size() << " components, " << len;
    }
  }
}

TEST(AesSiv, TamperingIsRejected) {
  const A2 v;
  const Bytes sealed = aes_siv_seal(v.key, v.ad(), v.plaintext).value();
  Bytes other_key = v.key;
  // Byte 31 lies in the encryption half, so the IV key stays right. The open fails because the
  // plaintext decrypts differently and no longer yields the stored IV.
  other_key[31] ^= 1;
  Bytes ad2_changed = v.ad2;
  ad2_changed[0] ^= 1;
  // The same 40 + 10 + 16 = 66 bytes in the same order, but as one component: the boundaries
  // between components are authenticated too.
  Bytes joined = v.ad1;
  joined.insert(joined.end(), v.ad2.begin(), v.ad2.end());
  joined.insert(joined.end(), v.nonce.begin(), v.nonce.end());
  // Works on a copy, so the cases stay independent. Offsets 0 to 15 hit the IV and later ones the
  // ciphertext: 20 is ciphertext byte 4.
  auto flipped = [&](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x40;
    return b;
  };
  struct Case {
    const char* name;
    Bytes key;
    Components ad;
    Bytes sealed;
  } cases[] = {
      {"flipped ciphertext byte", v.key, v.ad(), flipped(20)},
      {"flipped last ciphertext byte", v.key, v.ad(), flipped(sealed.size() - 1)},
      {"flipped tag byte", v.key, v.ad(), flipped(3)},
      {"changed associated data", v.key, {v.ad1, ad2_changed, v.nonce}, sealed},
      {"components swapped", v.key, {v.ad2, v.ad1, v.nonce}, sealed},
      {"nonce component missing", v.key, {v.ad1, v.ad2}, sealed},
      {"components joined into one", v.key, {joined}, sealed},
      {"wrong key", other_key, v.ad(), sealed},
  };
  // Every case has to give the same kind and text, so the error doesn't tell a caller which of
  // key, associated data or sealed bytes was wrong.
  for (const auto& c : cases) {
    auto r = aes_siv_open(c.key, c.ad, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().text, "aes-siv open failed") << c.name;
  }
}

TEST(AesSiv, RefusesBadInputs) {
  const A2 v;
  // 15 bytes cannot hold even the IV. This gets its own text, but the kind stays InvalidData
  // because the sealed data is at fault.
  auto too_short = aes_siv_open(v.key, v.ad(), std::span(v.plaintext).first(15));
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(too_short.error().text, "aes-siv sealed data too short");

  // A key of the wrong size is the caller's mistake, hence InvalidInput rather than InvalidData.
  auto short_key = aes_siv_seal(std::span(v.key).first(16), v.ad(), v.plaintext);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(short_key.error().text, "aes-siv key must be 32 bytes");
  EXPECT_FALSE(aes_siv_open(std::span(v.key).first(16), v.ad(), std::span(v.plaintext)).has_value());

  // The limit is inclusive: exactly kAesSivMaxAdComponents entries still seal and open, and one
  // more is refused. Repeating the same span is allowed, since only the count matters here.
  Components many(kAesSivMaxAdComponents, std::span<const std::uint8_t>(v.ad2));
  auto at_limit = aes_siv_seal(v.key, many, v.plaintext);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(aes_siv_open(v.key, many, *at_limit).has_value());
  many.push_back(v.ad2);
  auto over = aes_siv_seal(v.key, many, v.plaintext);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace qs
