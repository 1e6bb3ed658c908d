// The sealed record of a deletion: its round trip, what it is bound to, and
// the two names it goes by in a vault's sys folder.
#include "vault/objects/deletion_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/key_files.hpp"
#include "support/test_ids.hpp"

namespace qs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Covers the sealed form: its size, its round trip, and the refusal of changed bytes, another key
// uid or another key set.
TEST(DeletionRecord, OpensOnlyAsSealedForItsVaultRecordAndKey) {
  auto keys = IntegrityKeys::derive(test::known_bytes(32, 5));
  auto other = IntegrityKeys::derive(test::known_bytes(32, 6));
  ASSERT_TRUE(keys && other);
  const KeyUid uid = test::uid_filled(0x42);
  const DeletionRecord rec{7, 0x99, {0x31, 0x32, 0xffffffffffffffff}};
  const Bytes sealed = *seal_deletion_record(**keys, uid, rec);
  // Beyond the head there are 16 + 4 fixed bytes and 8 for each id, so three ids add 44 bytes.
  ASSERT_EQ(sealed.size(), kDeletionRecordHeadLen + 16 + 4 + 3 * 8);
  EXPECT_EQ(open_deletion_record(**keys, uid, sealed), rec);
  // A record without ids is valid and opens to an empty list.
  EXPECT_EQ(open_deletion_record(**keys, uid, *seal_deletion_record(**keys, uid, {7, 5, {}}))->ids.size(), 0u);

  // The uid and keys are borrowed pointers; what they point to must outlive the table.
  struct Case {
    const char* what;
    Bytes bytes;
    const KeyUid* uid;
    const IntegrityKeys* keys;
    std::string starts;
  };
  auto flipped = [&](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 1;
    return b;
  };
  const KeyUid other_uid = test::uid_filled(0x43);
  // Head checks answer before the seal is opened. The written version is 1, so flipping its lowest
  // bit gives the 0 in the message. The vault and record ids have no check of their own here: a
  // change in them shows up as a failed seal.
  const std::vector<Case> cases = {
      {"short", Bytes(sealed.begin(), sealed.begin() + 23), &uid, &**keys, "deletion record too short"},
      {"magic", flipped(0), &uid, &**keys, "deletion record magic mismatch"},
      {"version", flipped(4), &uid, &**keys, "unsupported deletion record version 0"},
      {"vault id", flipped(8), &uid, &**keys, "SIV decrypt: "},
      {"record id", flipped(16), &uid, &**keys, "SIV decrypt: "},
      {"sealed byte", flipped(sealed.size() - 1), &uid, &**keys, "SIV decrypt: "},
      {"key uid", sealed, &other_uid, &**keys, "SIV decrypt: "},
      {"keys", sealed, &uid, &**other, "SIV decrypt: "},
  };
  for (const Case& c : cases) {
    auto opened = open_deletion_record(*c.keys, *c.uid, c.bytes);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_TRUE(opened.error().starts_with(c.starts)) << c.what << ": " << opened.error();
  }
  EXPECT_EQ(seal_deletion_record(**keys, uid, {7, 0, {1}}).error(), "record_id must be non-zero");
}

TEST(DeletionRecord, NamesOfBothStates) {
  // The id is padded to 16 lowercase hex digits, and the prefix alone tells the two states apart.
  EXPECT_EQ(deletion_record_name(0xab, RecordState::Pending), "deleting-00000000000000ab.rec");
  EXPECT_EQ(deletion_record_name(0xab, RecordState::Settled), "deleted-00000000000000ab.rec");
  auto p = parse_deletion_record_name("deleting-00000000000000ab.rec");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->record_id, 0xabu);
  EXPECT_EQ(p->state, RecordState::Pending);
  EXPECT_EQ(parse_deletion_record_name("deleted-00000000000000ab.rec")->state, RecordState::Settled);
  // The parser accepts just the form the writer produces: uppercase digits, a zero id, missing
  // padding, another extension and an unknown prefix are all refused.
  for (const char* name : {"deleted-00000000000000AB.rec", "deleted-0000000000000000.rec", "deleted-ab.rec",
                           "deleted-00000000000000ab.dat", "metadata.dat", "x-00000000000000ab.rec"})
    EXPECT_FALSE(parse_deletion_record_name(name)) << name;
}

}  // namespace
}  // namespace qs
