/*
 * Checks the sealed objects of a vault store and the key material behind them: folder and file
 * nodes, blobs, payload keys and the 64-byte seed slices read from the key file. Nodes and blobs
 * are sealed, changed at known offsets and opened again, so the tests pin down the byte layout,
 * the order of the checks and the error texts. Nodes use AES-SIV and repeat exactly for equal
 * contents, while blobs use XChaCha20-Poly1305 with a nonce kept in their head. The seed tests
 * then follow the limits that keep a slice clear of the key's 128-byte header and 32-byte tail.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "base/le_bytes.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "formats/sealed_record.hpp"
#include "support/test_ids.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

using test::uid_filled;

using test::known_bytes;

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one.
std::unique_ptr<IntegrityKeys> keys_from(std::uint32_t seed) {
  auto k = IntegrityKeys::derive(known_bytes(32, seed));
  EXPECT_TRUE(k);
  return std::move(*k);
}

// The name holds a three-byte character and the seed start lies well above the lower limit of 128,
// so the node seals without cutting or refusal.
FileNode sample_file() {
  FileNode f;
  f.vault_id = 7;
  f.file_id = 0x1a2b3c4d5e6f7788;
  f.parent_object_id = kRootDirId;
  f.name = "report \xE2\x82\xAC.pdf";
  f.file_seed_start_abs = 4096;
  f.blob_id = 0xff;
  f.data_len = 123456;
  f.last_encrypted_unix = 1'700'000'000;
  return f;
}

class Stage1Test : public testing::Test {
 protected:
  std::unique_ptr<IntegrityKeys> keys = keys_from(1);
  KeyUid key_uid = uid_filled(0x42);
};

// No random nonce goes into a node, so sealing equal contents twice must give equal files. The
// magic, kind and both ids stay readable in the header, with the ids little-endian at offsets 8
// and 16.
TEST_F(Stage1Test, DirNodeRoundTripIsDeterministic) {
  const DirNode root{3, kRootDirId, 0, ""};
  auto bytes = encrypt_dir_node(*keys, key_uid, root);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), kDirNodeFileLen);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "ONOD");
  EXPECT_EQ((*bytes)[5], kNodeKindDir);
  EXPECT_EQ(get_u64le(*bytes, 8), 3u);
  EXPECT_EQ(get_u64le(*bytes, 16), kRootDirId);
  EXPECT_EQ(*encrypt_dir_node(*keys, key_uid, root), *bytes);  // same contents, same bytes
  auto back = decrypt_dir_node(*keys, key_uid, *bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, root);
}

TEST_F(Stage1Test, FileNodeRoundTrip) {
  auto bytes = encrypt_file_node(*keys, key_uid, sample_file());
  ASSERT_TRUE(bytes) << bytes.error();
  // The length is fixed, whatever the length of the name.
  EXPECT_EQ(bytes->size(), kFileNodeFileLen);
  auto back = decrypt_file_node(*keys, key_uid, *bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_file());
  // The opener reports the ids it found; a caller that wanted vault 8 must refuse it.
  EXPECT_EQ(back->vault_id, 7u);
  // A file node is not a folder node, and the other way round.
  EXPECT_EQ(decrypt_dir_node(*keys, key_uid, *bytes).error(), "DirNode kind mismatch");
  // The kind is compared before anything is decrypted, so a mix-up gives this text and not a
  // failed seal.
  EXPECT_EQ(decrypt_file_node(*keys, key_uid, *encrypt_dir_node(*keys, key_uid, {7, 2, 1, "d"})).error(),
            "FileNode kind mismatch");
}

TEST_F(Stage1Test, SealRefusals) {
  EXPECT_EQ(encrypt_dir_node(*keys, key_uid, {1, 0, 0, ""}).error(), "dir_id must be non-zero");
  FileNode f = sample_file();
  f.file_id = 0;
  EXPECT_EQ(encrypt_file_node(*keys, key_uid, f).error(), "file_id must be non-zero");
  f = sample_file();
  // 127 is the last byte of the key header and 128 the first offset after it, so the two values
  // lie on either side of the limit.
  f.file_seed_start_abs = 127;
  EXPECT_EQ(encrypt_file_node(*keys, key_uid, f).error(), "file_seed_start_abs overlaps key header");
  f.file_seed_start_abs = 128;
  EXPECT_TRUE(encrypt_file_node(*keys, key_uid, f));
}

TEST_F(Stage1Test, NamesAreCutOnACharacterBoundaryWithin240Bytes) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name;
    std::string kept;
  };
  // Where a character would cross byte 240, it is dropped whole. 238 bytes plus the three-byte
  // character make 241, so 238 are kept, and the x behind it does not move up; 237 plus 3 make
  // exactly 240, so the character stays and the x is cut.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(240, 'n'), std::string(240, 'n')},
      {std::string(300, 'n'), std::string(240, 'n')},
      // Bytes 240 and 241 belong to one character: 239 bytes are kept.
      {std::string(239, 'n') + "\xC3\xA9", std::string(239, 'n')},
      {std::string(238, 'n') + euro + "x", std::string(238, 'n')},
      {std::string(237, 'n') + euro + "x", std::string(237, 'n') + euro},
  };
  for (const auto& c : cases) {
    auto bytes = encrypt_dir_node(*keys, key_uid, {1, 5, 1, c.name});
    ASSERT_TRUE(bytes);
    auto back = decrypt_dir_node(*keys, key_uid, *bytes);
    ASSERT_TRUE(back) << back.error();
    // Too long a name is no error: the seal succeeds and the shortened name comes back.
    EXPECT_EQ(back->name, c.kept) << c.name.size();
  }
}

// Every byte of a node file is covered, except the two reserved header bytes,
// which are ignored.
TEST_F(Stage1Test, EverySingleByteChangeOfANodeIsDetected) {
  // Both kinds are tried because they differ in length and have separate openers.
  for (bool file : {false, true}) {
    const auto good = file ? *encrypt_file_node(*keys, key_uid, sample_file())
                           : *encrypt_dir_node(*keys, key_uid, {7, 9, 1, "folder"});
    for (std::size_t at = 0; at < good.size(); ++at) {
      auto b = good;
      b[at] ^= 0x20;
      const bool opened =
          file ? decrypt_file_node(*keys, key_uid, b).has_value() : decrypt_dir_node(*keys, key_uid, b).has_value();
      // Opening may succeed only for offsets 6 and 7. A flip in the magic, version or kind is
      // caught by its own check, one in the ids or the sealed part by the seal.
      EXPECT_EQ(opened, at == 6 || at == 7) << "byte " << at << (file ? " file" : " dir");
    }
    auto reserved = good;
    // A changed reserved byte must leave the opened contents as they were, not merely let the node
    // open.
    reserved[6] = 0xEE;
    if (file) {
      EXPECT_EQ(*decrypt_file_node(*keys, key_uid, reserved), sample_file());
    }
  }
}

TEST_F(Stage1Test, NodeOpenErrorsInCheckOrder) {
  const auto good = *encrypt_dir_node(*keys, key_uid, {7, 9, 1, "folder"});
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // The header is 24 bytes. With 23 the length check answers; with exactly 24 the header is good
  // but nothing sealed follows, so the error comes from the SIV layer. A changed id passes the
  // header checks and fails in the seal, which binds it.
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 23), "DirNode too short"},
      {with(0, 'X'), "DirNode magic mismatch"},
      {with(4, 2), "unsupported DirNode version 2"},
      {with(5, 3), "DirNode kind mismatch"},
      {with(8, 8), "SIV decrypt: aes-siv open failed"},   // vault id
      {with(16, 1), "SIV decrypt: aes-siv open failed"},  // node id
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 24), "SIV decrypt: aes-siv sealed data too short"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_dir_node(*keys, key_uid, c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // Another key set, another key uid.
  EXPECT_EQ(decrypt_dir_node(*keys_from(2), key_uid, good).error(), "SIV decrypt: aes-siv open failed");
  EXPECT_EQ(decrypt_dir_node(*keys, uid_filled(0x43), good).error(), "SIV decrypt: aes-siv open failed");
}

// Plaintexts of other lengths, sealed as a writer of another version might have.
TEST_F(Stage1Test, ShortPlaintexts) {
  // Builds a node by hand for vault 7 and node 9, because the regular writer gives just one
  // plaintext length. The ids in the header and in the AAD must agree, or opening would fail at
  // the seal before the plaintext is parsed.
  auto sealed = [&](std::uint8_t kind, std::vector<std::uint8_t> plain) {
    std::vector<std::uint8_t> out = {'O', 'N', 'O', 'D', kNodeVersion, kind, 0, 0};
    // Growing the vector keeps the eight bytes already set and makes room for the two ids.
    out.resize(kNodeHeaderLen, 0);
    put_u64le(out, 8, 7);
    put_u64le(out, 16, 9);
    auto s = seal_record(keys->header_key(), node_aad(7, 9, kind, key_uid), plain);
    out.insert(out.end(), s->begin(), s->end());
    return out;
  };
  // Layout of a file node's plaintext: the name length at 8, a 240-byte name buffer from 10 to
  // 249, the seed start at 250, the blob id at 258, the content kind at 266, then data_len at 267
  // and last_encrypted_unix at 275, ending at 283.
  std::vector<std::uint8_t> full(kFileNodePlainLen, 0);
  put_u16le(full, 8, 2);
  full[10] = 'o';
  full[11] = 'k';
  put_u64le(full, 250, 4096);
  put_u64le(full, 258, 5);
  full[266] = 1;
  put_u64le(full, 267, 77);
  put_u64le(full, 275, 88);
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(full.begin(), full.begin() + n); };

  // A plaintext ending right after the content kind is still valid, and the two absent fields read
  // as 0. At 275 bytes data_len is present, and at 283 both are.
  auto at267 = decrypt_file_node(*keys, key_uid, sealed(kNodeKindFile, cut(267)));
  ASSERT_TRUE(at267) << at267.error();
  EXPECT_EQ(at267->data_len, 0u);
  EXPECT_EQ(at267->last_encrypted_unix, 0u);
  EXPECT_EQ(at267->name, "ok");
  EXPECT_EQ(at267->blob_id, 5u);
  auto at275 = decrypt_file_node(*keys, key_uid, sealed(kNodeKindFile, cut(275)));
  ASSERT_TRUE(at275);
  EXPECT_EQ(at275->data_len, 77u);
  EXPECT_EQ(at275->last_encrypted_unix, 0u);
  auto at283 = decrypt_file_node(*keys, key_uid, sealed(kNodeKindFile, cut(283)));
  ASSERT_TRUE(at283);
  EXPECT_EQ(at283->last_encrypted_unix, 88u);

  struct Case {
    std::uint8_t kind;
    std::size_t len;
    const char* text;
  };
  // The cut decides the message. 266 bytes lack the content kind, 260 end inside the blob id, 249
  // are one byte short of the full name buffer, and 9 end inside the name length.
  const Case cases[] = {
      {kNodeKindFile, 266, "FileNode plaintext too short (content_kind)"},
      {kNodeKindFile, 260, "buffer underflow"},
      {kNodeKindFile, 249, "FileNode plaintext too short (name_buf)"},
      {kNodeKindDir, 249, "DirNode plaintext too short (name_buf)"},
      {kNodeKindDir, 9, "buffer underflow"},
      {kNodeKindDir, 0, "buffer underflow"},
  };
  for (const auto& c : cases) {
    // The folder cases reuse the file plaintext, since both kinds begin with the same fields up to
    // the end of the name buffer.
    auto bytes = sealed(c.kind, cut(c.len));
    auto err = c.kind == kNodeKindFile ? decrypt_file_node(*keys, key_uid, bytes).error()
                                       : decrypt_dir_node(*keys, key_uid, bytes).error();
    EXPECT_EQ(err, c.text) << c.len;
  }

  auto bad_name = cut(kDirNodePlainLen);
  bad_name[10] = 0xC3;  // a lead byte without its continuation
  // The position in the message counts from the start of the name, not of the plaintext.
  EXPECT_EQ(decrypt_dir_node(*keys, key_uid, sealed(kNodeKindDir, bad_name)).error(),
            "utf8: invalid utf-8 sequence at byte 0");
  auto long_len = cut(kDirNodePlainLen);
  put_u16le(long_len, 8, 1000);  // a length past the buffer reads the whole buffer
  std::fill(long_len.begin() + 10, long_len.begin() + 250, 'z');
  EXPECT_EQ(decrypt_dir_node(*keys, key_uid, sealed(kNodeKindDir, long_len))->name, std::string(240, 'z'));
}

// Adds a blob key and a 100-byte payload to the node fixture's keys and key uid.
class BlobTest : public Stage1Test {
 protected:
  SecretBytes key = SecretBytes(std::span<const std::uint8_t>(known_bytes(32, 5)));
  std::vector<std::uint8_t> plain = known_bytes(100, 6);
  // The nonce is fixed at 0, 1, 2 and so on, so each call gives an equal head and a test can
  // compare it with the one read back.
  BlobHead head() {
    BlobHead h{7, 0x22, 0x33, plain.size(), {}};
    for (std::size_t i = 0; i < h.nonce.size(); ++i) h.nonce[i] = static_cast<std::uint8_t>(i);
    return h;
  }
  std::vector<std::uint8_t> sealed() { return *encrypt_blob(key.span(), key_uid, head(), plain); }
};

TEST_F(BlobTest, RoundTrip) {
  const auto bytes = sealed();
  // The 80 extra bytes are the 64-byte head and the 16-byte tag.
  EXPECT_EQ(bytes.size(), plain.size() + 80);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "OBLO");
  auto opened = decrypt_blob(key.span(), key_uid, bytes);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->head, head());
  EXPECT_EQ(std::vector<std::uint8_t>(opened->plaintext.span().begin(), opened->plaintext.span().end()), plain);

  // Parsing needs no key: it splits the head from the sealed bytes and says nothing about whether
  // they are genuine.
  auto parsed = parse_blob_object(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->head, head());
  EXPECT_EQ(parsed->sealed.size(), plain.size() + 16);

  // An empty payload still carries a head and a tag, and opens to nothing.
  BlobHead empty = head();
  empty.payload_len = 0;
  auto e = encrypt_blob(key.span(), key_uid, empty, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(decrypt_blob(key.span(), key_uid, *e)->plaintext.size(), 0u);
  EXPECT_NE(random_blob_nonce(), random_blob_nonce());
}

// Every byte but the three reserved head bytes is bound by the tag.
TEST_F(BlobTest, EverySingleByteChangeIsDetected) {
  const auto good = sealed();
  for (std::size_t at = 0; at < good.size(); ++at) {
    auto b = good;
    b[at] ^= 0x04;
    // Offsets 5 to 7 are the reserved bytes after the version; changing one must not stop the blob
    // from opening.
    EXPECT_EQ(decrypt_blob(key.span(), key_uid, b).has_value(), at >= 5 && at <= 7) << "byte " << at;
  }
}

TEST_F(BlobTest, Errors) {
  const auto good = sealed();
  const std::string tampered = "blob decrypt failed (wrong key/nonce/aad or tampered)";
  auto appended = good;
  appended.push_back(0);
  EXPECT_EQ(decrypt_blob(key.span(), key_uid, appended).error(), tampered);
  auto edited_len = good;
  put_u64le(edited_len, 32, plain.size() - 1);
  // payload_len is part of the AAD, so an edited value fails at the tag and the length comparison
  // is not reached.
  EXPECT_EQ(decrypt_blob(key.span(), key_uid, edited_len).error(), tampered);
  EXPECT_EQ(decrypt_blob(key.span(), uid_filled(1), good).error(), tampered);
  SecretBytes other(std::span<const std::uint8_t>(known_bytes(32, 9)));
  EXPECT_EQ(decrypt_blob(other.span(), key_uid, good).error(), tampered);

  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  EXPECT_EQ(parse_blob_object(std::span(good).first(63)).error(), "BlobObject too short");
  EXPECT_EQ(decrypt_blob(key.span(), key_uid, with(1, 'b')).error(), "BlobObject magic mismatch");
  EXPECT_EQ(decrypt_blob(key.span(), key_uid, with(4, 9)).error(), "unsupported BlobObject version 9");
  // 64 bytes make a complete head, so parsing succeeds and the absent tag is reported as
  // tampering; 63 bytes fail earlier as too short.
  EXPECT_EQ(decrypt_blob(key.span(), key_uid, std::span(good).first(64)).error(), tampered);

  BlobHead wrong = head();
  wrong.payload_len = 99;
  // The seal compares the head with the real payload, here 99 against 100, and refuses to write a
  // head that misstates it.
  EXPECT_EQ(encrypt_blob(key.span(), key_uid, wrong, plain).error(), "payload_len mismatch");

  // A head whose payload_len disagrees with what was sealed under it.
  BlobHead lying = head();
  lying.payload_len = 5;
  std::vector<std::uint8_t> blob = *encrypt_blob(key.span(), key_uid, head(), plain);
  put_u64le(blob, 32, 5);
  // Seals all 100 bytes under an AAD that says 5, using the same nonce the stored head carries.
  // The result has the size of the old sealed part and is copied over it, so the tag verifies and
  // only the later comparison of 5 with 100 can fail.
  auto resealed = xchacha20poly1305_seal(key.span(), lying.nonce, blob_aad(lying, key_uid), plain);
  ASSERT_TRUE(resealed);
  std::copy(resealed->begin(), resealed->end(), blob.begin() + kBlobHeadLen);
  EXPECT_EQ(decrypt_blob(key.span(), key_uid, blob).error(), "blob plaintext length mismatch");
}

TEST(FilePayloadKey, BindsVaultFileAndKey) {
  const auto seed = known_bytes(64, 3);
  // Rebuilds the HKDF info by hand: the label padded with zeros, the vault id at 22, the file id
  // at 30 and the key uid from 38. Moving any of these in the real derivation would change the
  // keys and leave stored files unreadable.
  std::vector<std::uint8_t> info(labels::kFilePayload.begin(), labels::kFilePayload.end());
  info.resize(kFilePayloadInfoLen, 0);
  put_u64le(info, 22, 7);
  put_u64le(info, 30, 9);
  const KeyUid u = uid_filled(0x42);
  std::copy(u.begin(), u.end(), info.begin() + 38);
  auto want = hkdf_sha256(seed, {}, info, 32);
  ASSERT_TRUE(want);
  auto key = derive_file_payload_key(seed, u, 7, 9);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, *want);
  std::set<std::vector<std::uint8_t>> distinct;
  auto add = [&](std::expected<SecretBytes, std::string> k) { distinct.emplace(k->span().begin(), k->span().end()); };
  // The first key is the reference; each later call changes one input. Five distinct results show
  // that vault, file, key uid and seed all take part.
  add(derive_file_payload_key(seed, u, 7, 9));
  add(derive_file_payload_key(seed, u, 8, 9));
  add(derive_file_payload_key(seed, u, 7, 10));
  add(derive_file_payload_key(seed, uid_filled(1), 7, 9));
  add(derive_file_payload_key(known_bytes(64, 4), u, 7, 9));
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_EQ(derive_file_payload_key(std::span(seed).first(63), u, 7, 9).error(), "file seed must be 64 bytes");
}

TEST(FileSeedOffset, BoundsAndRange) {
  // The limits add up: the tail needs 32 bytes, a slice 64 more, which makes 96, and the header
  // another 128, which makes 224. Each pair of lengths tests both ends of one range.
  const std::pair<std::uint64_t, const char*> refused[] = {
      {0, "key file too small"},
      {31, "key file too small"},
      {32, "key file too small for 64-byte slice"},
      {95, "key file too small for 64-byte slice"},
      {96, "key file too small after header+tail exclusion"},
      {223, "key file too small after header+tail exclusion"},
  };
  for (auto [len, text] : refused) EXPECT_EQ(choose_file_seed_offset(len).error(), text) << len;
  // At 224 bytes there is exactly one place for the slice, from 128 to 191, so the draw has no
  // choice.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(choose_file_seed_offset(224).value(), 128u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    // Four more bytes allow the starts 128 to 132, since 228 - 32 - 64 is 132.
    const std::uint64_t o = choose_file_seed_offset(228).value();
    EXPECT_GE(o, 128u);
    EXPECT_LE(o, 132u);
    seen.insert(o);
  }
  EXPECT_EQ(seen.size(), 5u);  // both ends are drawn
}

class FileSeedSliceTest : public testing::Test {
 protected:
  vault_test::TestDrive drive;
  std::uint64_t logical_len() const { return drive.key_bytes.size(); }
  // The expected slice is cut from the drive's plain key bytes, for plain and encrypted pads
  // alike.
  std::vector<std::uint8_t> expected_at(std::uint64_t at) const {
    return {drive.key_bytes.begin() + static_cast<std::ptrdiff_t>(at),
            drive.key_bytes.begin() + static_cast<std::ptrdiff_t>(at + 64)};
  }
};

TEST_F(FileSeedSliceTest, PlainPadBounds) {
  const std::uint64_t L = logical_len();
  // The first and last permitted starts. A slice at L - 96 ends at L - 32, right where the tail
  // begins; one byte later it would take in a tail byte.
  for (std::uint64_t at : {std::uint64_t{128}, L - 96}) {
    auto s = read_file_seed_slice(test::key_at(drive.key_path), at);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(std::vector<std::uint8_t>(s->span().begin(), s->span().end()), expected_at(at));
  }
  EXPECT_EQ(read_file_seed_slice(test::key_at(drive.key_path), L - 95).error(),
            "file_seed_start_abs overlaps reserved tail");
  EXPECT_EQ(read_file_seed_slice(test::key_at(drive.key_path), 127).error(), "file_seed_start_abs overlaps key header");
  // Adding 64 to this offset would wrap round to 53 and look like a small, valid end, so the
  // overflow needs its own check.
  EXPECT_EQ(read_file_seed_slice(test::key_at(drive.key_path), std::numeric_limits<std::uint64_t>::max() - 10).error(),
            "file_seed_start_abs overflow");
  EXPECT_TRUE(read_file_seed_slice(test::key_at(drive.dir / "none.dat"), 128).error().starts_with("open key: "));
}

// An encrypted pad's file is longer than its logical view (by the chunk
// tags); the bounds follow the logical length, so the slice never reaches
// the key's last 32 bytes.
TEST_F(FileSeedSliceTest, EncryptedPadUsesTheLogicalLength) {
  test::FekStoreScope fek;
  const auto path = drive.dir / "enc.dat";
  // Writes the same key contents as the plain drive, with the part after the 128-byte header
  // encrypted in chunks of 1024.
  const auto logical = test::write_test_encrypted_pad(path, test::test_header(vault_test::kTestPadLen),
                                                      std::span(drive.key_bytes).subspan(128), 1024);
  const std::uint64_t L = logical.size();
  // Makes the next checks meaningful: a slice at L - 95 and the tail behind it need L + 1 bytes,
  // which the longer file has, so a bound taken from the file size would wrongly accept it.
  ASSERT_GT(std::filesystem::file_size(path), L + 95);
  auto s = read_file_seed_slice(test::key_at(path), L - 96);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(std::vector<std::uint8_t>(s->span().begin(), s->span().end()), expected_at(L - 96));
  EXPECT_EQ(read_file_seed_slice(test::key_at(path), L - 95).error(), "file_seed_start_abs overlaps reserved tail");
  // This slice would end exactly at L. It stays within the logical data but covers the whole tail,
  // so it is refused as well.
  EXPECT_EQ(read_file_seed_slice(test::key_at(path), L - 64).error(), "file_seed_start_abs overlaps reserved tail");
}

}  // namespace
}  // namespace qs
