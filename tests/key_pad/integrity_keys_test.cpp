/*
 * Checks the slot that holds the integrity keys derived from a 32-byte pad tail, and the byte
 * layout of the associated data. The slot tests each build a local slot, feed it tails from
 * tail_of and judge the returned sets in two ways: by pointer, to learn whether a set was reused,
 * and by value against a set from derived, to learn whether its contents belong to that tail. The
 * lookups differ in their effect on the slot: for_tail installs what it derives, keys_for_tail
 * leaves the slot as it was. A separate test uses the process-wide slot through the free
 * functions.
 */
#include "key_pad/integrity_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "base/le_bytes.hpp"

namespace qs {
namespace {

using Tail = std::array<std::uint8_t, 32>;

// Bytes count up from seed * 31 modulo 256: seed 1 gives 31, 32, ... 62. Since 31 is odd, two
// different seeds have different first bytes and so different fingerprints.
Tail tail_of(std::uint8_t seed) {
  Tail t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return t;
}

// The expected fingerprint, computed without the slot: the first 8 bytes as a little-endian
// number, 0x262524232221201F for tail_of(1).
std::uint64_t get_u64_of(const Tail& t) { return get_u64le(t, 0); }

// Derives outside any slot, so that a comparison with the result checks a set's contents and not
// just that the slot agrees with itself.
std::unique_ptr<IntegrityKeys> derived(const Tail& t) {
  auto k = IntegrityKeys::derive(t);
  EXPECT_TRUE(k);
  return std::move(*k);
}

TEST(IntegrityKeySlot, EmptySlotHasNoKeysAndTheFirstLookupDerives) {
  IntegrityKeySlot slot;
  auto none = slot.current();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "integrity keys not initialized");
  EXPECT_EQ(slot.fingerprint(), 0u);

  // A tail whose first 8 bytes are zero has fingerprint 0, the empty slot's
  // value; the empty slot is tested first, so it still derives.
  Tail zero_fp = tail_of(5);
  std::fill_n(zero_fp.begin(), 8, 0);
  auto keys = slot.for_tail(zero_fp);
  ASSERT_TRUE(keys);
  // The double dereference goes through the result and the pointer, so this compares key contents;
  // the get() comparison below asks for the same object.
  EXPECT_TRUE(**keys == *derived(zero_fp));
  auto now = slot.current();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->get(), keys->get());
}

TEST(IntegrityKeySlot, InstallingTheSameTailTwiceGivesEqualSetsAndAnotherTailChangesEveryKey) {
  IntegrityKeySlot slot;
  auto a1 = slot.install_from_tail(tail_of(1));
  auto a2 = slot.install_from_tail(tail_of(1));
  auto b = slot.install_from_tail(tail_of(2));
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_NE(a1->get(), a2->get());  // a new set each time...
  EXPECT_TRUE(**a1 == **a2);        // ...with the same contents
  // Compared key by key, because two sets with a single differing key would already be unequal as
  // a whole.
  EXPECT_FALSE(std::ranges::equal((*a1)->name_key(), (*b)->name_key()));
  EXPECT_FALSE(std::ranges::equal((*a1)->header_key(), (*b)->header_key()));
  EXPECT_FALSE(std::ranges::equal((*a1)->file_mac_key(), (*b)->file_mac_key()));
  // The three keys of one set differ from each other.
  EXPECT_FALSE(std::ranges::equal((*b)->name_key(), (*b)->header_key()));
  EXPECT_FALSE(std::ranges::equal((*b)->header_key(), (*b)->file_mac_key()));
  EXPECT_EQ(slot.fingerprint(), get_u64_of(tail_of(2)));
}

TEST(IntegrityKeySlot, ForTailReusesTheInstalledSetOnAMatchingFingerprint) {
  IntegrityKeySlot slot;
  auto first = slot.install_from_tail(tail_of(1));
  ASSERT_TRUE(first);
  Tail same_fp = tail_of(9);
  // The temporary tail lives until the end of this statement, long enough for the copy.
  std::copy_n(tail_of(1).begin(), 8, same_fp.begin());  // other 24 bytes differ
  auto reused = slot.for_tail(same_fp);
  ASSERT_TRUE(reused);
  // A match is decided by the fingerprint alone: same_fp gets tail 1's set although its last 24
  // bytes come from tail 9.
  EXPECT_EQ(reused->get(), first->get());

  auto other = slot.for_tail(tail_of(2));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ(slot.current()->get(), other->get());
}

TEST(IntegrityKeySlot, KeysForTailUsesTheInstalledSetOrDerivesOneWithoutInstallingIt) {
  IntegrityKeySlot slot;
  // Empty slot: derived, and still nothing installed.
  auto lone = slot.keys_for_tail(tail_of(3));
  ASSERT_TRUE(lone);
  EXPECT_TRUE(**lone == *derived(tail_of(3)));
  EXPECT_FALSE(slot.current());

  auto installed = slot.install_from_tail(tail_of(1));
  ASSERT_TRUE(installed);
  auto same = slot.keys_for_tail(tail_of(1));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), installed->get());

  // Another pad's tail: its own keys, and the installed set stays in place.
  auto other = slot.keys_for_tail(tail_of(2));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), installed->get());
  EXPECT_TRUE(**other == *derived(tail_of(2)));
  EXPECT_EQ(slot.current()->get(), installed->get());
  EXPECT_EQ(slot.fingerprint(), get_u64_of(tail_of(1)));
}

TEST(IntegrityKeySlot, ATailOfAnotherLengthIsRefusedAndNothingIsInstalled) {
  IntegrityKeySlot slot;
  // Parentheses matter: they give 31 and 33 bytes of value 1, one either side of the accepted
  // length, where braces would give two elements.
  const std::vector<std::uint8_t> short_tail(31, 1), long_tail(33, 1);
  for (const auto* t : {&short_tail, &long_tail}) {
    // All three calls have run before the first result is checked, so the final check on the slot
    // covers each way in.
    for (auto r : {slot.install_from_tail(*t), slot.for_tail(*t), slot.keys_for_tail(*t)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "pad tail must be exactly 32 bytes");
    }
  }
  EXPECT_FALSE(slot.current());
}

TEST(IntegrityKeySlot, AReplacedSetStaysValidForItsHolder) {
  IntegrityKeySlot slot;
  // Holds its own handle on the set. The 18 installs below replace what the slot points to, and
  // this handle must still read tail 1's keys.
  KeySet old = *slot.install_from_tail(tail_of(1));
  for (std::uint8_t i = 2; i < 20; ++i) ASSERT_TRUE(slot.install_from_tail(tail_of(i)));
  EXPECT_TRUE(*old == *derived(tail_of(1)));
}

// Installations race with readers; a reader must never see one tail's
// fingerprint paired with another tail's keys. keys_for_tail(A) answers the
// installed set only when the installed fingerprint is A's, so any mixed pair
// would hand out B's keys for A.
TEST(IntegrityKeySlot, FingerprintAndSetArePublishedTogether) {
  IntegrityKeySlot slot;
  const Tail a = tail_of(1), b = tail_of(2);
  // Derived before the writer starts, so the racing loop has fixed values to compare with.
  const auto want_a = derived(a), want_b = derived(b);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Alternates b, a, b, ..., so each install after the first changes the fingerprint and gives
    // the reader a new chance to catch a half-made change.
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(slot.install_from_tail(i % 2 ? a : b));
    stop = true;
  });
  // Mismatches are counted and checked after the join. An ASSERT inside the loop would return with
  // the thread still joinable, and destroying such a thread ends the process.
  int mismatches = 0;
  while (!stop) {
    auto ka = slot.keys_for_tail(a);
    auto kb = slot.keys_for_tail(b);
    if (!ka || !kb || !(**ka == *want_a) || !(**kb == *want_b)) ++mismatches;
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(IntegrityKeys, TheProcessSlotHandsOutTheInstalledSet) {
  // The process slot outlives a single test, so this one installs its own set first and relies on
  // nothing left there before.
  auto set = set_integrity_keys_from_tail(tail_of(7));
  ASSERT_TRUE(set);
  EXPECT_EQ(current_integrity_keys()->get(), set->get());
  EXPECT_EQ(integrity_keys_for_tail(tail_of(7))->get(), set->get());
  EXPECT_EQ(keys_for_tail(tail_of(7))->get(), set->get());
  auto other = keys_for_tail(tail_of(8));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), set->get());
  EXPECT_EQ(current_integrity_keys()->get(), set->get());
}

TEST(IntegrityKeys, AssociatedDataLayouts) {
  KeyUid uid{};
  for (std::size_t i = 0; i < uid.size(); ++i) uid[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto v2 = header_aad(uid, 0x0102030405060708ull, 0x1112131415161718ull, kAadKindV2);
  const auto v3 = header_aad(uid, 0x0102030405060708ull, 0x1112131415161718ull, kAadKindV3);
  // 16 uid bytes, two 8-byte numbers and one kind byte: 16 + 8 + 8 + 1 = 33.
  ASSERT_EQ(v2.size(), 33u);
  EXPECT_TRUE(std::equal(uid.begin(), uid.end(), v2.begin()));
  EXPECT_EQ(v2[16], 0x08);  // little-endian prefix_reserved
  EXPECT_EQ(v2[23], 0x01);
  EXPECT_EQ(v2[24], 0x18);  // little-endian file_object_id
  EXPECT_EQ(v2[31], 0x11);
  EXPECT_EQ(v2[32], 1);
  EXPECT_EQ(v3[32], 3);
  EXPECT_TRUE(std::equal(v2.begin(), v2.end() - 1, v3.begin()));

  const auto name = name_aad(uid, 0x0102030405060708ull, kAadKindName);
  // The name layout has no file_object_id: 16 + 8 + 1 = 25.
  ASSERT_EQ(name.size(), 25u);
  EXPECT_TRUE(std::equal(name.begin(), name.begin() + 24, v2.begin()));
  // The same kind value as in v2; the two layouts still can't coincide, as their lengths are 25
  // and 33.
  EXPECT_EQ(name[24], 1);
}

}  // namespace
}  // namespace qs
