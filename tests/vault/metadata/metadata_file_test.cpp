/*
 * Covers the sealed metadata.dat of a vault: writing and reading it, the encoding of its payload,
 * the summary made from it and the search for such files in a folder tree. A write encodes the
 * payload, seals it with a key derived from the tail and moves a temporary file into place; a read
 * checks the plain header, decrypts and then decodes. The tests damage these layers one at a time,
 * so each error text shows which layer refused.
 */
#include "vault/metadata/metadata_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/le_bytes.hpp"
#include "support/file_helpers.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/metadata/metadata_scan.hpp"
#include "vault/metadata/vault_summary.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

using test::bytes_of;

namespace fs = std::filesystem;
using test::known_bytes;
using test::slurp;
using test::spit;
using test::TempDir;
using vault_test::names_in;

// The sealing key is derived from the tail, so a file written with the first cannot be opened with
// the second.
const std::vector<std::uint8_t> kTail = known_bytes(32, 3);
const std::vector<std::uint8_t> kOtherTail = known_bytes(32, 4);

// The values are chosen to expose mistakes: the name has spaces at both ends and a two-byte
// character, and the second location has a different number in each numeric field, so swapped
// fields would not compare equal.
VaultMetadata sample(std::uint64_t vault_id = 0x1122334455667788) {
  VaultMetadata m;
  m.vault_id = vault_id;
  m.key_uid = test::test_uid(0x40);
  m.directory_version = 17;
  m.name = "  My vault \xc3\xa9 ";
  m.requires_pin = false;
  m.requires_totp = true;
  m.locations = {{1, 0, 0, true, "/data/a", "Disk A"}, {7, 4, 3, false, "/data/b \xe2\x82\xac", "Cloud"}};
  return m;
}

class MetadataFileTest : public ::testing::Test {
 protected:
  // Writes the sample under the temporary folder and returns its bytes.
  fs::path write(const VaultMetadata& m) {
    // A failed write is recorded but does not end the test; the caller then gets an empty path.
    auto written = write_metadata_dat(dir.path().string(), kTail, m);
    EXPECT_TRUE(written) << written.error();
    return written.value_or(fs::path());
  }
  // A read that succeeds by mistake returns a text matching none of the expected errors, so the
  // caller's comparison fails as well.
  std::string read_error(const fs::path& p, std::span<const std::uint8_t> tail = kTail) {
    auto r = read_metadata_dat(p, tail);
    EXPECT_FALSE(r);
    return r ? std::string("read succeeded") : r.error();
  }

  TempDir dir;
};

// The version follows from the content: with a key_uid the file is written as version 2, without
// one as version 1.
TEST_F(MetadataFileTest, RoundTripOfBothVersions) {
  VaultMetadata v2 = sample();
  // The write stamps the current time itself, so the test can only enclose it between two readings
  // of the clock.
  const std::uint64_t before = unix_now();
  const fs::path path = write(v2);
  const std::uint64_t after = unix_now();
  EXPECT_EQ(path, dir / "orvune/vault-1122334455667788/sys/metadata.dat");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"metadata.dat"});

  const auto bytes = slurp(path);
  ASSERT_GE(bytes.size(), kMetadataHeaderLen);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VMD1");
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(bytes[5] | bytes[6] | bytes[7], 0);
  EXPECT_EQ(get_u64le(bytes, 8), v2.vault_id);
  // The length at offset 48 counts the ciphertext with its tag, so header and length together make
  // up the whole file.
  EXPECT_EQ(get_u32le(bytes, 48) + kMetadataHeaderLen, bytes.size());

  auto read = read_metadata_dat(path, kTail);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->metadata, v2);
  EXPECT_GE(read->written_unix, before);
  EXPECT_LE(read->written_unix, after);

  // Another vault id leads to another folder, so this file does not replace the version 2 file.
  VaultMetadata v1 = sample(5);
  v1.key_uid.reset();
  const fs::path p1 = write(v1);
  EXPECT_EQ(slurp(p1)[4], 1);
  auto read1 = read_metadata_dat(p1, kTail);
  ASSERT_TRUE(read1) << read1.error();
  EXPECT_EQ(read1->metadata, v1);

  // Bytes after the ciphertext are ignored.
  auto longer = slurp(p1);
  longer.push_back(0xEE);
  spit(p1, longer);
  EXPECT_TRUE(read_metadata_dat(p1, kTail));
}

// The summary keeps the spaces around the name and writes é and € as they are, not as escapes. The
// key_uid does not appear in it.
TEST_F(MetadataFileTest, SummaryCarriesTheFileAndItsLocations) {
  const fs::path path = write(sample());
  auto read = read_metadata_dat(path, kTail);
  ASSERT_TRUE(read);
  const VaultSummary s = vault_summary_of(path, *read);
  const std::string want =
      R"({"metadata_path":")" + path.string() + R"(","vault_id_hex":"1122334455667788","directory_version":17,)" +
      R"("name":"  My vault é ","requires_pin":false,"requires_totp":true,"updated_unix":)" +
      std::to_string(read->written_unix) +
      R"(,"locations":[{"target_id":1,"kind":0,"priority":0,"active":true,"locator":"/data/a","display_name":"Disk A"},)" +
      R"({"target_id":7,"kind":4,"priority":3,"active":false,"locator":"/data/b €","display_name":"Cloud"}]})";
  EXPECT_EQ(to_json(s).dump(), want);
}

// The checks go from cheap to costly: size, magic, version, ciphertext length and then decryption.
// The first three need no key, so a foreign or cut file is named for what it is and not as
// tampered.
TEST_F(MetadataFileTest, DamagedFilesAreRefusedInOrder) {
  const fs::path path = write(sample());
  const auto good = slurp(path);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::string want;
  };
  const std::string tampered = "metadata aead decrypt failed (wrong key or tampered)";
  const std::vector<Case> cases = {
      {"short", [](auto& b) { b.resize(kMetadataHeaderLen - 1); }, "metadata.dat too short"},
      {"magic", [](auto& b) { b[3] = '2'; }, "invalid metadata.dat magic"},
      {"version 0", [](auto& b) { b[4] = 0; }, "unsupported metadata.dat version 0"},
      {"version 3", [](auto& b) { b[4] = 3; }, "unsupported metadata.dat version 3"},
      {"truncated", [](auto& b) { b.pop_back(); }, "metadata.dat truncated (ciphertext)"},
      {"length past the end", [](auto& b) { put_u32le(b, 48, 0xFFFFFFFF); }, "metadata.dat truncated (ciphertext)"},
      {"header vault id", [](auto& b) { b[8] ^= 1; }, tampered},
      {"nonce", [](auto& b) { b[30] ^= 1; }, tampered},
      {"ciphertext", [](auto& b) { b[kMetadataHeaderLen + 3] ^= 0x80; }, tampered},
      {"tag", [](auto& b) { b.back() ^= 1; }, tampered},
      {"empty file", [](auto& b) { b.clear(); }, "metadata.dat too short"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.change(bytes);
    spit(path, bytes);
    EXPECT_EQ(read_error(path), c.want) << c.what;
  }
  spit(path, good);
  EXPECT_EQ(read_error(path, kOtherTail), tampered);
  // The reserved bytes, the version's neighbours and the written time are not sealed.
  auto loose = good;
  loose[5] = 9;
  // The written time lies at offset 16 and is returned as found, so a reader must not take it as
  // authenticated.
  put_u64le(loose, 16, 42);
  spit(path, loose);
  auto read = read_metadata_dat(path, kTail);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->written_unix, 42u);

  EXPECT_EQ(read_error(dir / "none.dat"), "read metadata '" + (dir / "none.dat").string() + "': " + errno_text(ENOENT));
}

// A file sealed by hand around a chosen payload.
void seal_file(const fs::path& path, std::uint8_t version, std::uint64_t header_id,
               std::span<const std::uint8_t> payload) {
  // Builds files that the writer would not produce. The same header_id goes into the header and
  // the associated data, so decryption succeeds whatever id the payload carries. A failed ASSERT
  // leaves only this helper, not the calling test.
  auto key = derive_metadata_key(kTail);
  ASSERT_TRUE(key);
  XChaChaNonce nonce{};
  nonce.fill(9);
  auto sealed = xchacha20poly1305_seal(key->span(), nonce, metadata_aad(header_id), payload);
  ASSERT_TRUE(sealed);
  std::vector<std::uint8_t> file(kMetadataHeaderLen + sealed->size());
  std::copy(kMetadataMagic.begin(), kMetadataMagic.end(), file.begin());
  file[4] = version;
  put_u64le(file, 8, header_id);
  std::copy(nonce.begin(), nonce.end(), file.begin() + 24);
  put_u32le(file, 48, static_cast<std::uint32_t>(sealed->size()));
  std::copy(sealed->begin(), sealed->end(), file.begin() + kMetadataHeaderLen);
  spit(path, file);
}

TEST_F(MetadataFileTest, AuthenticPayloadsThatDoNotFit) {
  const fs::path path = dir / "metadata.dat";
  auto payload = *encode_metadata_payload(sample(8));
  // The header says 9 and the payload 8. Both are authentic, so the mismatch is found only after
  // decoding.
  seal_file(path, 2, 9, payload);
  EXPECT_EQ(read_error(path), "metadata payload vault_id mismatch");

  // 30 bytes end right after the length of the name (8 + 16 + 4 + 2), so the decoder knows how
  // long the name is but finds none of it.
  std::vector<std::uint8_t> cut(payload.begin(), payload.begin() + 30);
  seal_file(path, 2, 8, cut);
  EXPECT_EQ(read_error(path), "buffer underflow");
}

TEST(MetadataPayload, DecodeChecksEveryField) {
  const auto payload = *encode_metadata_payload(sample());
  EXPECT_EQ(decode_metadata_payload(3, payload).error(), "unsupported metadata payload version 3");
  EXPECT_EQ(decode_metadata_payload(0, payload).error(), "unsupported metadata payload version 0");
  // Every cut before the end of the last string misses bytes.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    auto r = decode_metadata_payload(2, std::span(payload).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), "buffer underflow") << n;
  }
  auto extra = payload;
  // More bytes than needed are ignored, just as the file reader ignores what follows the
  // ciphertext.
  extra.push_back(1);
  EXPECT_EQ(*decode_metadata_payload(2, extra), sample());

  // The name's first byte made invalid UTF-8: 8 + 16 + 4 + 2 bytes in.
  auto bad = payload;
  bad[30] = 0xFF;
  auto r = decode_metadata_payload(2, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("utf8: ")) << r.error();
}

TEST(MetadataPayload, NamesAndLongTexts) {
  VaultMetadata m = sample();
  // Blank means more than ASCII spaces: the last text is a tab and an em space. Spaces around a
  // real name are kept, as the round trip shows.
  for (const char* blank : {"", "   ", "\t\xe2\x80\x83"}) {
    m.name = blank;
    EXPECT_EQ(encode_metadata_payload(m).error(), "vault name must not be empty") << blank;
  }
  // 65,534 ASCII bytes and a two-byte character: the character does not fit.
  m.name = std::string(65534, 'x') + "\xc3\xa9";
  // Texts have a two-byte length, so 65,535 bytes is the most that fits. The locator is cut to
  // exactly that, while the name would need 65,536 with its last character and is cut before it,
  // so that it stays valid UTF-8.
  m.locations[0].locator = std::string(70000, 'l');
  auto payload = encode_metadata_payload(m);
  ASSERT_TRUE(payload);
  auto back = decode_metadata_payload(2, *payload);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, std::string(65534, 'x'));
  EXPECT_EQ(back->locations[0].locator, std::string(65535, 'l'));

  // Too many locations are refused, not cut: a shortened list would silently lose places where the
  // vault lies.
  m.locations.resize(kMetadataMaxLocations + 1);
  EXPECT_EQ(encode_metadata_payload(m).error(), "too many locations for metadata payload");
}

// The writer uses a fixed temporary name, so it has to cope with whatever an interrupted write or
// someone else left under it.
TEST_F(MetadataFileTest, LeftoverTemporaryIsReplacedNotFollowed) {
  const fs::path sys = sys_folder(vault_folder(dir.path(), 0x1122334455667788));
  fs::create_directories(sys);
  const fs::path tmp = sys / "metadata.tmp";
  const fs::path outside = dir / "outside.txt";
  spit(outside, bytes_of("keep me"));

  // A leftover file of our own name, then a link of that name to a file elsewhere.
  spit(tmp, bytes_of("half a file"));
  ASSERT_TRUE(write_metadata_dat(dir.path().string(), kTail, sample()));
  EXPECT_EQ(names_in(sys), std::vector<std::string>{"metadata.dat"});

  fs::create_symlink(outside, tmp);
  // Writing through the link would overwrite outside.txt, and renaming the link would turn
  // metadata.dat into one. The checks below rule out both.
  ASSERT_TRUE(write_metadata_dat(dir.path().string(), kTail, sample()));
  EXPECT_EQ(names_in(sys), std::vector<std::string>{"metadata.dat"});
  EXPECT_EQ(slurp(outside), bytes_of("keep me"));
  EXPECT_FALSE(fs::is_symlink(sys / "metadata.dat"));
  EXPECT_TRUE(read_metadata_dat(sys / "metadata.dat", kTail));

  struct stat st {};
  ASSERT_EQ(::stat((sys / "metadata.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each failure carries the step and the path, and a failed rename also cleans up its temporary.
TEST_F(MetadataFileTest, WriteFailuresNameTheirStep) {
  // "orvune" is a file, so the sys folder cannot be made.
  spit(dir / "orvune", bytes_of("x"));
  auto r = write_metadata_dat(dir.path().string(), kTail, sample());
  ASSERT_FALSE(r);
  const fs::path sys = dir / "orvune/vault-1122334455667788/sys";
  EXPECT_EQ(r.error(), "create dir '" + sys.string() + "': " + errno_text(ENOTDIR));
  fs::remove(dir / "orvune");

  // metadata.dat is a folder: the rename fails and no temporary is left.
  fs::create_directories(sys / "metadata.dat" / "inner");
  r = write_metadata_dat(dir.path().string(), kTail, sample());
  ASSERT_FALSE(r);
  // Only the start is compared, so the test does not depend on which error the system gives for a
  // rename onto a folder.
  EXPECT_TRUE(r.error().starts_with("rename tmp -> '" + (sys / "metadata.dat").string() + "': ")) << r.error();
  EXPECT_EQ(names_in(sys), std::vector<std::string>{"metadata.dat"});

  // The explicit length of 6 keeps the NUL inside the string; built from the bare literal it would
  // end at /tmp, a valid path.
  EXPECT_EQ(write_metadata_dat(std::string("/tmp\0x", 6), kTail, sample()).error(), "invalid path (contains NUL)");
}

// A candidate is a regular file named metadata.dat directly in a folder named sys, both in any
// case. The tree holds near misses for each part of that rule.
TEST(MetadataCandidates, WalkFindsSysFilesAndNeverFollowsLinks) {
  TempDir dir;
  const fs::path root = dir / "scan";
  auto file = [&](const fs::path& rel) {
    fs::create_directories((root / rel).parent_path());
    spit(root / rel, bytes_of("m"));
  };
  file("b/orvune/vault-0000000000000002/sys/metadata.dat");
  file("a/x/.SYS/METADATA.DAT");
  file("a/sys/Metadata.Dat");
  file("a/sys/metadata.dat.bak");
  file("a/system/metadata.dat");
  file("metadata.dat");                                   // the start folder is not named sys
  fs::create_directories(root / "a/sys/metadata.dat.d");  // a folder of that name
  // A link back to an ancestor, and a link to a sys folder elsewhere.
  fs::create_symlink(root, root / "a/loop");
  fs::create_directories(dir / "elsewhere/sys");
  spit(dir / "elsewhere/sys/metadata.dat", bytes_of("m"));
  fs::create_symlink(dir / "elsewhere/sys", root / "b/sys");
  fs::create_symlink(dir / "elsewhere/sys/metadata.dat", root / "a/sys/metadata.dat");
  // A folder that cannot be listed is skipped (root may list anything: then it is just empty).
  fs::create_directories(root / "c/closed");
  fs::permissions(root / "c/closed", fs::perms::none);

  // The expected list is in path order, so the search has to give a steady order and not the one
  // in which the system lists a folder.
  const std::vector<fs::path> want = {root / "a/sys/Metadata.Dat", root / "a/x/.SYS/METADATA.DAT",
                                      root / "b/orvune/vault-0000000000000002/sys/metadata.dat"};
  EXPECT_EQ(find_metadata_candidates(root), want);
  // The rights are given back so that the temporary folder can be removed afterwards.
  fs::permissions(root / "c/closed", fs::perms::owner_all);

  // A start folder named sys holds candidates itself; a start given with a trailing separator too.
  EXPECT_EQ(find_metadata_candidates(root / "a/sys"), std::vector<fs::path>{root / "a/sys/Metadata.Dat"});
  // For a path ending in a separator, filename() is empty, so the name sys has to be found in
  // another way. The same folder was skipped above, where only a link led to it.
  EXPECT_EQ(find_metadata_candidates(dir / "elsewhere/sys/"),
            std::vector<fs::path>{dir / "elsewhere/sys/" / "metadata.dat"});
  EXPECT_TRUE(find_metadata_candidates(dir / "missing").empty());
}

// A folder mounted inside itself (root only, in a mount namespace of a child
// process) is scanned once: its metadata.dat is found once, not again under
// every path that reaches it through the mount.
TEST(MetadataCandidates, AFolderMountedInsideItselfIsScannedOnce) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a/loop");
  fs::create_directories(root / "sys");
  test::spit(root / "sys/metadata.dat", test::bytes_of("m"));
  // A bind mount looks like an ordinary folder, so refusing links does not stop this loop; the
  // walk has to recognise a folder it has already seen. The child can hand back only an exit
  // status, so the comparison is made inside it and turned into 0 or 1.
  const auto status = test::run_with_bind_mount(root, root / "a/loop", [&] {
    return find_metadata_candidates(root) == std::vector<fs::path>{root / "sys/metadata.dat"} ? 0 : 1;
  });
  // No status means that the mount could not be set up, which says nothing about the search, so
  // the test is skipped and not failed.
  if (!status) GTEST_SKIP() << "no bind mount in a namespace of its own here (needs root)";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace qs
