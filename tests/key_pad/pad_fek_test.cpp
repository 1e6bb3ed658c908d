/*
 * Checks the key kept for each pad in the pad key store, under a name made from the pad's uid, and
 * the size computation for encrypted pads. Each store test opens a FekStoreScope, which puts a
 * fresh memory store behind test::pad_keys(). It then reaches that store from two sides: through
 * the load, store and delete functions under test, and directly through scope.store(), to plant
 * bad values, inject faults and count writes. store_pad_fek loads before it writes, so a fault
 * aimed at loading reaches it too.
 */
#include "key_pad/pad_fek.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "key_pad/pad_fixture.hpp"

namespace qs {
namespace {

using test::FekStoreScope;
using test::test_uid;

// A prefix and the 16 uid bytes as lower-case hex; test_uid(0xf0) counts up from 0xf0 to 0xff.
TEST(PadFek, ValueName) { EXPECT_EQ(pad_fek_value_name(test_uid(0xf0)), "PadFekV1_f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"); }

TEST(PadFek, EncryptedPadLen) {
  // The size is a 128-byte header, the pad, and 16 bytes per started chunk: 20971520 / 1048576 =
  // 20 chunks, so 128 + 20971520 + 320 = 20971968. A single byte still costs a whole tag, and an
  // empty pad has none.
  EXPECT_EQ(encrypted_pad_len(20971520, 1048576).value(), 20971968u);
  EXPECT_EQ(encrypted_pad_len(1, 1048576).value(), 145u);
  EXPECT_EQ(encrypted_pad_len(0, 1048576).value(), 128u);
  EXPECT_EQ(encrypted_pad_len(2500, 1000).value(), 128u + 2500 + 48);
  const std::uint64_t max = ~std::uint64_t{0};
  // The tag count overflows; the sum overflows.
  for (auto [key_len, chunk] : {std::pair<std::uint64_t, std::uint32_t>{max, 1}, {max - 127, 1u << 31}}) {
    // With chunk size 1 there would be 2^64 - 1 tags of 16 bytes. In the second pair the tags fit,
    // but max - 127 plus the 128-byte header is exactly 2^64.
    auto r = encrypted_pad_len(key_len, chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "size overflow");
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  }
  // Header and pad together come to max - 16, room for one tag, while the pad has 2^32 + 1 chunks.
  EXPECT_EQ(encrypted_pad_len(max - 128 - 16, 0xFFFFFFFFu).error().text, "size overflow");
  EXPECT_EQ(encrypted_pad_len(std::uint64_t{1} << 40, 1u << 20).value(),
            128 + (std::uint64_t{1} << 40) + 16 * (1u << 20));
  EXPECT_EQ(encrypted_pad_len(10, 0).error().text, "chunk_size must be > 0");
}

TEST(PadFek, LoadFailures) {
  FekStoreScope scope;
  const auto uid = test_uid();
  const std::string name = pad_fek_value_name(uid);
  EXPECT_EQ(load_pad_fek(test::pad_keys(), uid).error(), "fek not found");
  scope.store().plant_wrong_type(name);
  EXPECT_EQ(load_pad_fek(test::pad_keys(), uid).error(), "fek wrong registry type");
  // Overwrites the value of the wrong type, so the next load gets as far as the length check.
  ASSERT_TRUE(scope.store().store(name, std::vector<std::uint8_t>(16, 1)));
  EXPECT_EQ(load_pad_fek(test::pad_keys(), uid).error(), "fek wrong length");
  // The 16-byte value is still stored, yet the length isn't reported: a failed read gives nothing
  // to measure.
  scope.store().fail_next(SecretStoreErrorKind::Unavailable);
  EXPECT_EQ(load_pad_fek(test::pad_keys(), uid).error(),
            "secret store read failed: read secret '" + name + "' from memory: injected failure (unavailable)");
}

TEST(PadFek, StoreKeepsAnExistingKeyAndDeleteErasesIt) {
  FekStoreScope scope;
  const auto uid = test_uid();
  auto first = store_pad_fek(test::pad_keys(), uid);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), kPadFekLen);
  EXPECT_EQ(scope.store().store_count(), 1u);
  auto again = store_pad_fek(test::pad_keys(), uid);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *first);
  EXPECT_TRUE(load_pad_fek(test::pad_keys(), uid).value() == *first);
  // The count is still 1, so the second store_pad_fek returned the stored key without writing it
  // again.
  EXPECT_EQ(scope.store().store_count(), 1u);

  // Another uid gets its own key.
  auto other = store_pad_fek(test::pad_keys(), test_uid(9));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *first);

  ASSERT_TRUE(delete_pad_fek(test::pad_keys(), uid));
  EXPECT_EQ(load_pad_fek(test::pad_keys(), uid).error(), "fek not found");
  EXPECT_TRUE(delete_pad_fek(test::pad_keys(), uid));  // nothing there: still a success
  EXPECT_TRUE(load_pad_fek(test::pad_keys(), test_uid(9)));

  // One fault, aimed at Remove, so the load below isn't hit and can show that the key survived the
  // failed delete.
  scope.store().fail_next(SecretStoreErrorKind::Unavailable, 1, SecretStoreOp::Remove);
  auto failed = delete_pad_fek(test::pad_keys(), test_uid(9));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("secret store delete failed '" + pad_fek_value_name(test_uid(9)) + "': "))
      << failed.error();
  EXPECT_TRUE(load_pad_fek(test::pad_keys(), test_uid(9)));
}

// A new key is drawn only when the value is missing, of the wrong type or of
// the wrong length; a store that can't answer is an error and the stored key
// stays.
TEST(PadFek, StoreReplacesOnlyWhatLoadingSaysIsNotThere) {
  struct Case {
    const char* what;
    SecretStoreErrorKind inject;  // on the load, when `fault`
    bool fault;
    bool planted_wrong_type;
    std::size_t stored_len;  // 0: no value
    bool new_key;
  };
  // The last three rows store a usable 32-byte key and differ in the reported kind alone. NotFound
  // leads to a new key even though a value exists; the other two kinds leave it in place.
  const std::vector<Case> cases = {
      {"missing", {}, false, false, 0, true},
      {"wrong type", {}, false, true, 0, true},
      {"wrong length", {}, false, false, 16, true},
      {"unavailable", SecretStoreErrorKind::Unavailable, true, false, 32, false},
      {"other", SecretStoreErrorKind::Other, true, false, 32, false},
      {"injected not found", SecretStoreErrorKind::NotFound, true, false, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each row, so no value or pending fault carries over.
    FekStoreScope scope;
    const auto uid = test_uid();
    const std::string name = pad_fek_value_name(uid);
    const std::vector<std::uint8_t> old(c.stored_len, 0x33);
    if (c.planted_wrong_type) scope.store().plant_wrong_type(name);
    if (c.stored_len) {
      ASSERT_TRUE(scope.store().store(name, old));
    }
    // Taken after the planting above, whose own store call counts as a write.
    const std::size_t stores = scope.store().store_count();
    // Limited to one Load, so that the checking load after store_pad_fek reads the real value.
    if (c.fault) scope.store().fail_next(c.inject, 1, SecretStoreOp::Load);

    auto got = store_pad_fek(test::pad_keys(), uid);
    if (c.new_key) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), kPadFekLen);
      EXPECT_EQ(scope.store().store_count(), stores + 1);
      EXPECT_TRUE(load_pad_fek(test::pad_keys(), uid).value() == *got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("secret store read failed: ")) << got.error();
      EXPECT_EQ(scope.store().store_count(), stores);
      EXPECT_TRUE(load_pad_fek(test::pad_keys(), uid).value() == SecretBytes(std::span<const std::uint8_t>(old)));
    }
  }
}

TEST(PadFek, StoreWriteFailureLeavesNoValue) {
  FekStoreScope scope;
  // The fault skips the first load, which finds nothing, and hits the write of the new key. The
  // caller must get an error then, not a key that can't be loaded later.
  scope.store().fail_next(SecretStoreErrorKind::Unavailable, 1, SecretStoreOp::Store);
  auto got = store_pad_fek(test::pad_keys(), test_uid());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("secret store write failed: store secret 'PadFekV1_")) << got.error();
  EXPECT_EQ(load_pad_fek(test::pad_keys(), test_uid()).error(), "fek not found");
}

}  // namespace
}  // namespace qs
