/*
 * Checks the 128-byte pad key header: building, parsing, error texts, the optional encryption
 * block and reading from a file. Tests start from sample_header, build its bytes, change some and
 * parse them again. Bytes 124 to 127 hold an FNV-1a checksum of the first 124, so a changed byte
 * is refused unless the test renews the checksum. A wrong size, magic, version or role is reported
 * ahead of a wrong checksum, which lets the error cases leave the old checksum in place.
 */
#include "key_pad/key_header.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

// The encryption block keeps its default, so the header counts as unencrypted until a test calls
// set_encryption.
KeyHeader sample_header() {
  KeyHeader h;
  for (int i = 0; i < 16; ++i) h.key_uid[i] = static_cast<std::uint8_t>(0xA0 + i);
  h.key_name = {'U', 'S', 'B', 'K', 'E', 'Y', '0', '1'};
  h.dongle_name = {1, 2, 3, 4, 5, 6, 7, 8};
  h.key_len = 20971520;
  h.role = kRoleSlave;
  return h;
}

// An ASSERT here returns from this helper alone; the calling test goes on after a failed write.
void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  auto fd = open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), bytes));
}

TEST(Fnv1a, KnownAnswer) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(fnv1a32(abc), 440920331u);
  // With no input the hash is its 32-bit starting value.
  EXPECT_EQ(fnv1a32({}), 2166136261u);
}

TEST(KeyHeader, RoundTripKeepsEveryField) {
  KeyHeader h = sample_header();
  NoncePrefix nonce{};
  // A nonzero fill, so that a prefix lost while building or parsing would show.
  nonce.fill(0x5a);
  h.set_encryption(nonce, kPadChunkSize);
  auto bytes = build_key_header(h);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "OTPK");
  EXPECT_EQ(std::string(bytes.begin() + 48, bytes.begin() + 56), "QSPADENC");

  auto back = parse_key_header(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key_uid, h.key_uid);
  EXPECT_EQ(back->key_name, h.key_name);
  EXPECT_EQ(back->dongle_name, h.dongle_name);
  EXPECT_EQ(back->key_len, h.key_len);
  EXPECT_EQ(back->role, kRoleSlave);
  EXPECT_TRUE(back->is_encrypted());
  EXPECT_EQ(back->chunk_size(), kPadChunkSize);
  EXPECT_EQ(back->nonce_prefix(), nonce);
  // Building again from the parsed header also covers bytes that the field comparisons above don't
  // look at.
  EXPECT_EQ(build_key_header(*back), bytes);
}

TEST(KeyHeader, ReservedFieldIsIgnoredAndRewrittenAsZero) {
  auto bytes = build_key_header(sample_header());
  bytes[6] = 0x34;
  bytes[7] = 0x12;
  // Without a renewed checksum the parser would refuse the bytes and the reserved field would
  // never be reached.
  put_u32le(bytes, 124, fnv1a32(std::span(bytes).first(124)));
  auto h = parse_key_header(bytes);
  ASSERT_TRUE(h);
  auto rebuilt = build_key_header(*h);
  EXPECT_EQ(rebuilt[6], 0);
  EXPECT_EQ(rebuilt[7], 0);
  // The checksum covers bytes 6 and 7, so writing them back as zero changes it as well; bytes 8 to
  // 123 stay the same.
  EXPECT_NE(get_u32le(rebuilt, 124), get_u32le(bytes, 124));
  EXPECT_TRUE(std::equal(rebuilt.begin() + 8, rebuilt.begin() + 124, bytes.begin() + 8));
}

TEST(KeyHeader, EncryptionNeedsMarkerVersionAndChunkSize) {
  NoncePrefix nonce{};
  KeyHeader h = sample_header();
  EXPECT_FALSE(h.is_encrypted());  // all-zero block
  // This writes the marker and version too, so the zero chunk size is the one condition left
  // unmet.
  h.set_encryption(nonce, 0);
  EXPECT_FALSE(h.is_encrypted());
  h.set_encryption(nonce, 4096);
  EXPECT_TRUE(h.is_encrypted());
  h.enc_block[8] = 2;  // enc_version 2
  EXPECT_FALSE(h.is_encrypted());
  // Restores version and chunk size, so that the next change breaks the marker alone.
  h.set_encryption(nonce, 4096);
  h.enc_block[0] = 'q';
  EXPECT_FALSE(h.is_encrypted());
}

// Every parse error, in check order, in both renderings.
TEST(KeyHeader, ErrorsInCheckOrder) {
  const auto good = build_key_header(sample_header());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string display;
    std::string debug;
  };
  std::vector<Case> cases;
  {
    // A cut-off but otherwise valid header: its magic and version are fine, so the size is what
    // gets reported.
    std::vector<std::uint8_t> b(good.begin(), good.begin() + 96);
    cases.push_back({"96 bytes", b, "wrong size expected=128 found=96", "WrongSize { expected: 128, found: 96 }"});
  }
  {
    // A log file's magic with a bad version too: the magic is checked first.
    std::vector<std::uint8_t> b(good.begin(), good.end());
    b[0] = 'O';
    b[1] = 'T';
    b[2] = 'P';
    b[3] = 'L';
    b[4] = 9;
    cases.push_back({"OTPL", b, "bad magic: expected OTPK", "BadMagic(\"OTPK\")"});
  }
  {
    std::vector<std::uint8_t> b(good.begin(), good.end());
    b[4] = 2;
    // Role 7 is invalid as well; the expected error names the version, which shows that the
    // version is checked before the role.
    b[5] = 7;
    cases.push_back({"version", b, "bad version 2", "BadVersion(2)"});
  }
  for (std::uint8_t role : {0, 3}) {
    std::vector<std::uint8_t> b(good.begin(), good.end());
    b[5] = role;
    cases.push_back({"role", b, "bad role " + std::to_string(role), "BadRole(" + std::to_string(role) + ")"});
  }
  {
    std::vector<std::uint8_t> b(good.begin(), good.end());
    // Byte 100 is looked at by none of the earlier checks, so this flip reaches the checksum. In
    // the message, expected is the value computed from the bytes and found is the one stored in
    // them.
    b[100] ^= 0x01;
    std::uint32_t computed = fnv1a32(std::span(b).first(124));
    std::uint32_t stored = get_u32le(b, 124);
    cases.push_back(
        {"checksum", b, "checksum mismatch expected=" + std::to_string(computed) + " found=" + std::to_string(stored),
         "BadChecksum { expected: " + std::to_string(computed) + ", found: " + std::to_string(stored) + " }"});
  }
  for (const auto& c : cases) {
    auto r = parse_key_header(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    EXPECT_EQ(r.error().debug(), c.debug) << c.name;
  }
  // Parsing works on bytes already in memory; the Io kind arises when reading a file, so it is
  // built by hand here.
  KeyHeaderError io{KeyHeaderError::Io{"failed to fill whole buffer"}};
  EXPECT_EQ(io.display(), "io error: failed to fill whole buffer");
  EXPECT_EQ(io.debug(), "Io(\"failed to fill whole buffer\")");
  EXPECT_EQ(debug_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(KeyHeader, EveryChangedByteIsCaught) {
  const auto good = build_key_header(sample_header());
  // Stops where the checksum itself begins. FNV-1a catches any single changed byte: its steps, an
  // XOR and a multiplication by an odd number modulo 2^32, can be undone, so two states that
  // differ once stay different to the end.
  for (std::size_t i = 0; i < 124; ++i) {
    auto b = good;
    b[i] ^= 0x40;
    EXPECT_FALSE(parse_key_header(b)) << "byte " << i;
  }
}

TEST(KeyHeader, ReadKeySummary) {
  test::TempDir t;
  KeyHeader h = sample_header();
  h.key_len = 0;
  auto bytes = build_key_header(h);
  write_file(t / "k.dat", bytes);
  auto s = read_key_summary_at(t / "k.dat");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key_uid, h.key_uid);
  EXPECT_EQ(s->key_len, 0u);
  EXPECT_EQ(s->role, KeyRole::Slave);
  EXPECT_EQ(s->role_byte, 2);

  // Too short to fill the 128-byte buffer, so the read fails before parsing and the error is Io,
  // not WrongSize.
  write_file(t / "short.dat", std::span(bytes).first(100));
  auto short_r = read_key_summary_at(t / "short.dat");
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(short_r.error().text, "key: io error: failed to fill whole buffer");

  bytes[5] = 3;
  write_file(t / "role.dat", bytes);
  EXPECT_EQ(read_key_summary_at(t / "role.dat").error().text, "key: bad role 3");

  auto missing = read_key_summary_at(t / "none.dat");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(KeyHeader, BorrowingReadLeavesPositionAt128) {
  test::TempDir t;
  auto bytes = build_key_header(sample_header());
  std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
  // A sentinel at offset 128: a reader that took more than the header would swallow it and the
  // read below would fail.
  file.push_back(0xEE);
  write_file(t / "k.dat", file);
  auto fd = open_fd(t / "k.dat", O_RDONLY);
  ASSERT_TRUE(fd);
  // Takes the raw descriptor and leaves it open; fd still owns it and goes on reading from the
  // same position.
  ASSERT_TRUE(read_key_header(fd->get()));
  std::uint8_t next = 0;
  ASSERT_TRUE(read_exact(fd->get(), std::span(&next, 1)));
  EXPECT_EQ(next, 0xEE);
}

}  // namespace
}  // namespace qs
