/*
 * Checks SHA-256, HMAC-SHA256, HMAC-SHA1 and ct_equal. Known answers pin the one-shot functions,
 * which then serve as the reference for the incremental classes. Those are fed the same message in
 * uneven pieces by feed_in_pieces and reused after finish(), which must leave them ready for a new
 * message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/ct.hpp"
#include "crypto/hmac.hpp"
#include "crypto/sha256.hpp"
#include "crypto/test_bytes.hpp"

namespace qs {
namespace {

using test::text_bytes;
using test::unhex;

// A message fed in uneven pieces, including empty ones.
template <class Mac>
void feed_in_pieces(Mac& mac, std::span<const std::uint8_t> msg) {
  // The sizes sit around the 64-byte block: 0 + 1 + 7 leaves 8 bytes buffered, so the 64 that
  // follows straddles a block boundary.
  const std::size_t sizes[] = {0, 1, 7, 64, 0, 63, 65, 200};
  std::size_t at = 0;
  // Empty pieces leave at unchanged, so it is i that moves past them and the nonzero sizes that
  // end the loop. An empty msg makes no update call.
  for (std::size_t i = 0; at < msg.size(); ++i) {
    // The sizes repeat in a cycle, and the last piece is cut to what is left so that subspan stays
    // in range.
    const std::size_t n = std::min(sizes[i % std::size(sizes)], msg.size() - at);
    mac.update(msg.subspan(at, n));
    at += n;
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // Wraps modulo 256; seed 5 gives 5, 36, 67. As 31 is odd, a value returns only after 256 bytes,
  // so swapped or lost pieces change the digest.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(bytes_to_hex(sha256(text_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bytes_to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, IncrementalEqualsOneShotAndRestartsAfterFinish) {
  const auto msg = pattern(3000, 5);
  Sha256 h;
  // 3000 = 46 * 64 + 56, and 56 leftover bytes leave no room for the padding and length, so
  // finish() has to process an extra block.
  feed_in_pieces(h, msg);
  EXPECT_EQ(h.finish(), sha256(msg));
  // finish() began a new computation: the next digest covers only "abc".
  h.update(text_bytes("abc"));
  EXPECT_EQ(h.finish(), sha256(text_bytes("abc")));
  // Nothing was added since the last finish(), so this is the digest of the empty message, not the
  // previous one again.
  EXPECT_EQ(h.finish(), sha256({}));
}

// Shared by both HMAC tests; tag_hex has 64 digits for SHA-256 and 40 for SHA-1.
struct MacVector {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  const char* tag_hex;
};

// Used as the message in both case 6 vectors. The long keys are the 131 and 80 bytes of 0xaa.
const std::string kLongKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";

TEST(HmacSha256, Rfc4231AndEmptyKey) {
  const MacVector cases[] = {
      {"rfc4231 case 1", std::vector<std::uint8_t>(20, 0x0b), test::to_vector(text_bytes("Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 case 2", test::to_vector(text_bytes("Jefe")),
       test::to_vector(text_bytes("what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 case 6 (131-byte key)", std::vector<std::uint8_t>(131, 0xaa), test::to_vector(text_bytes(kLongKeyText)),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_to_hex(hmac_sha256(c.key, c.data)), c.tag_hex) << c.name;
}

TEST(HmacSha1, Rfc2202) {
  const MacVector cases[] = {
      {"case 1", std::vector<std::uint8_t>(20, 0x0b), test::to_vector(text_bytes("Hi There")),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"case 2", test::to_vector(text_bytes("Jefe")), test::to_vector(text_bytes("what do ya want for nothing?")),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"case 3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"case 6 (80-byte key)", std::vector<std::uint8_t>(80, 0xaa), test::to_vector(text_bytes(kLongKeyText)),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_to_hex(hmac_sha1(c.key, c.data)), c.tag_hex) << c.name;
}

TEST(Hmac, IncrementalEqualsOneShotAndKeepsItsKey) {
  const auto msg = pattern(3000, 9);
  const auto second = pattern(100, 77);
  // Both hashes have 64-byte blocks: a key of up to 64 bytes is zero-padded, a longer one is
  // hashed first. 64 and 65 stand on either side of that switch, and 0 is a valid key.
  for (std::size_t key_len : {0, 1, 20, 64, 65, 200}) {
    const auto key = pattern(key_len, 3);
    HmacSha256 a(key);
    feed_in_pieces(a, msg);
    EXPECT_EQ(a.finish(), hmac_sha256(key, msg)) << key_len;
    // After finish() the same object authenticates a new message under the same key.
    a.update(second);
    EXPECT_EQ(a.finish(), hmac_sha256(key, second)) << key_len;

    HmacSha1 b(key);
    feed_in_pieces(b, msg);
    EXPECT_EQ(b.finish(), hmac_sha1(key, msg)) << key_len;
    b.update(second);
    EXPECT_EQ(b.finish(), hmac_sha1(key, second)) << key_len;
  }
}

// The changed bytes sit at both ends, one in the lowest bit and one in the highest, so a
// comparison that skips an end or masks a bit fails.
TEST(CtEqual, ComparesContentsAndLengths) {
  const auto a = pattern(32, 1);
  const auto same = pattern(32, 1);
  auto last = a;
  last.back() ^= 1;
  auto first = a;
  first.front() ^= 0x80;
  const std::vector<std::uint8_t> none;
  // The spans refer to the vectors above, which must outlive the table. In the "prefix" case the
  // 31 common bytes match, so only the length makes the two unequal.
  struct Case {
    const char* name;
    std::span<const std::uint8_t> x, y;
    bool equal;
  } cases[] = {
      {"same bytes", a, same, true},           {"last byte differs", a, last, false},
      {"first byte differs", a, first, false}, {"prefix", a, std::span(a).first(31), false},
      {"both empty", none, none, true},        {"one empty", none, a, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ct_equal(c.x, c.y), c.equal) << c.name;
}

}  // namespace
}  // namespace qs
