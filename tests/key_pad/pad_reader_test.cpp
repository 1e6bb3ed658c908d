/*
 * Writes plain and encrypted pad files into a temporary folder and checks that a PadReader shows
 * both kinds as one logical byte sequence: the 128-byte header, then the payload, without the
 * 16-byte tag that each encrypted chunk carries on disk. The tests of encrypted pads create a
 * FekStoreScope first, because the fixture writer leaves the pad's key in that scope's store and
 * open_pad_file later looks it up there through pad_keys(). Offsets in the reader tests are
 * logical, so damaging a file means converting between them and disk offsets. The last tests leave
 * the reader and pin the slice offset limits, the chunk nonce and associated data bytes, and the
 * error texts.
 */
#include "key_pad/pad_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <set>

#include "crypto/labels.hpp"
#include "key_pad/pad_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using test::FekStoreScope;
using test::known_bytes;
using test::slurp;
using test::spit;
using test::test_header;

// Reads the whole logical file in pieces of `piece` bytes.
std::vector<std::uint8_t> read_all(PadReader& r, std::size_t piece) {
  // Stops at the first read of 0 bytes, which marks the end, or at the first error. An error is
  // recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and the
  // bytes so far are returned. A piece of 0 would return an empty result at once, because reading
  // into an empty buffer also gives 0.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n) << n.error().text;
    if (!n || *n == 0) return out;
    // Takes just the first *n bytes: after a short read the rest of buf still holds bytes of the
    // previous piece.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// One pad shape: key_len payload bytes, cut into chunks of chunk_size plaintext bytes. The last
// chunk may be shorter.
struct EncCase {
  std::uint64_t key_len;
  std::uint32_t chunk_size;
};

class EncryptedPadRead : public testing::TestWithParam<EncCase> {};

// Runs once for each shape in the Sizes list and compares the reader's view with the logical bytes
// that the fixture writer returned.
TEST_P(EncryptedPadRead, LogicalViewMatchesAcrossBoundaries) {
  FekStoreScope scope;
  test::TempDir dir;
  const auto [key_len, chunk_size] = GetParam();
  const auto pad = known_bytes(key_len);
  const auto path = dir / "k.dat";
  const auto logical = test::write_test_encrypted_pad(path, test_header(0), pad, chunk_size);

  // The disk size includes the tags. For 3500 bytes in chunks of 1000 there are four chunks, so
  // 128 + 3500 + 4 * 16 = 3692 bytes, while the logical length is 3628.
  EXPECT_EQ(std::filesystem::file_size(path), encrypted_pad_len(key_len, chunk_size).value());
  auto r = open_pad_file(path, test::pad_keys());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->encrypted());
  EXPECT_EQ(r->logical_len(), logical.size());

  // One call fills the whole buffer across the header/payload and chunk boundaries.
  std::vector<std::uint8_t> whole(logical.size() + 10);
  // The buffer has ten bytes to spare, so the count has to come from the logical length and not
  // from the buffer size.
  auto n = r->read(whole);
  ASSERT_TRUE(n) << n.error().text;
  ASSERT_EQ(*n, logical.size());
  whole.resize(*n);
  EXPECT_EQ(whole, logical);
  // Reading at the end is a success with 0 bytes, which is what ends the loop in read_all.
  EXPECT_EQ(r->read(whole).value(), 0u);

  // Odd-sized pieces from the start, then from the end backwards.
  ASSERT_TRUE(r->seek(SeekFrom::Start, 0));
  // 333 divides neither the header nor the chunk sizes. With chunks of 1000 the first piece spans
  // the header's end at 128, and the fourth, logical 999 to 1331, spans the chunk boundary at
  // 1128.
  EXPECT_EQ(read_all(*r, 333), logical);
  // Capped at the logical length so that small pads don't seek before the start. With key_len 0
  // the whole 128 bytes are reread; with 3500 the seek lands on 3628 - 1500 = 2128, the start of
  // the third chunk.
  const std::int64_t back = static_cast<std::int64_t>(std::min<std::uint64_t>(logical.size(), 1500));
  ASSERT_EQ(r->seek(SeekFrom::End, -back).value(), logical.size() - static_cast<std::uint64_t>(back));
  EXPECT_EQ(read_all(*r, 700), std::vector<std::uint8_t>(logical.end() - back, logical.end()));
}

// The shapes cover no chunk at all, a one-byte chunk, one byte less than a chunk, exactly one
// chunk, and a short last chunk after full ones. The last shape uses the 1 MiB chunk size and ends
// in a chunk of 17 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, EncryptedPadRead,
                         testing::Values(EncCase{0, 1000}, EncCase{1, 1000}, EncCase{999, 1000}, EncCase{1000, 1000},
                                         EncCase{3500, 1000}, EncCase{10000, 4096},
                                         EncCase{3 * 1048576 + 17, kPadChunkSize}));

// Uses a pad of 5500 payload bytes in six chunks, the last one half full. The steps share one
// reader, so each relative seek depends on the position left by the step before.
TEST(PadReader, SeeksAndReadsAtChosenOffsets) {
  FekStoreScope scope;
  test::TempDir dir;
  const auto logical = test::write_test_encrypted_pad(dir / "k.dat", test_header(0), known_bytes(5500), 1000);
  auto r = open_pad_file(dir / "k.dat", test::pad_keys());
  ASSERT_TRUE(r);
  // (position, length): inside the header, across header/payload, across chunks, up to the end.
  for (auto [at, len] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {5, 20}, {120, 20}, {128 + 990, 25}, {128 + 2999, 2002}, {logical.size() - 7, 7}}) {
    // The fourth pair covers payload bytes 2999 to 5000: the last byte of the third chunk, two
    // whole chunks and the first byte of the sixth. The second covers logical 120 to 139, eight
    // header bytes and twelve payload bytes.
    ASSERT_EQ(r->seek_to(at).value(), at);
    std::vector<std::uint8_t> got(len);
    ASSERT_TRUE(r->read_exact(got)) << at;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), logical.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    EXPECT_EQ(r->position(), at + len);
  }
  // Relative to the current position.
  ASSERT_EQ(r->seek_to(1000).value(), 1000u);
  // 1000 - 872 = 128, the first payload byte. The next step leaves the position at 178, which the
  // refused seeks below rely on.
  EXPECT_EQ(r->seek(SeekFrom::Current, -872).value(), 128u);
  EXPECT_EQ(r->seek(SeekFrom::Current, 50).value(), 178u);

  // Before the start: refused, position kept.
  for (auto [from, off] :
       std::vector<std::pair<SeekFrom, std::int64_t>>{{SeekFrom::End, -static_cast<std::int64_t>(logical.size()) - 1},
                                                      {SeekFrom::Start, -1},
                                                      {SeekFrom::Current, -179}}) {
    // The three targets lie exactly one byte before the start, for example 178 - 179 = -1, so an
    // off-by-one in the check would let them through.
    auto bad = r->seek(from, off);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "invalid seek before start");
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r->position(), 178u);
  }
  // One byte less than the refused distance from the end reaches position 0, which is valid.
  EXPECT_EQ(r->seek(SeekFrom::End, -static_cast<std::int64_t>(logical.size())).value(), 0u);
  // Past the 64-bit range.
  ASSERT_TRUE(r->seek_to(~std::uint64_t{0}));
  // The position is the largest 64-bit value, so adding 1 would wrap round to 0. It is refused
  // with the same text as a seek before the start.
  EXPECT_EQ(r->seek(SeekFrom::Current, 1).error().text, "invalid seek before start");
  // Past the end: allowed, and reads give 0 (and read_exact the short-read text).
  ASSERT_EQ(r->seek(SeekFrom::End, 10).value(), logical.size() + 10);
  std::vector<std::uint8_t> buf(8);
  EXPECT_EQ(r->read(buf).value(), 0u);
  EXPECT_EQ(r->read_exact(buf).error().text, "failed to fill whole buffer");
  // An empty buffer gives 0 too, so 0 means the end only when the buffer has room.
  EXPECT_EQ(r->read(std::span<std::uint8_t>()).value(), 0u);
}

// A plain pad needs no key, so no FekStoreScope is created here.
TEST(PadReader, PlainPadReadsStopAtLogicalEnd) {
  test::TempDir dir;
  const auto logical = test::write_test_plain_pad(dir / "p.dat", test_header(0), known_bytes(3000), 500);
  auto r = open_pad_file(dir / "p.dat", test::pad_keys());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->encrypted());
  EXPECT_EQ(read_all(*r, 1024), logical);
  ASSERT_EQ(r->seek(SeekFrom::End, -32).value(), logical.size() - 32);
  std::vector<std::uint8_t> big(100);
  // Starting 32 bytes before the logical end, a read with room for 100 returns 32 and no error.
  EXPECT_EQ(r->read(big).value(), 32u);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 32, logical.end() - 32));
}

TEST(PadReader, OpenFailures) {
  FekStoreScope scope;
  test::TempDir dir;

  // Plain pad one byte short.
  auto plain = test::write_test_plain_pad(dir / "short.dat", test_header(0), known_bytes(200));
  // 128 header bytes and 200 payload bytes make 328; dropping one leaves the 327 named in the
  // error. The shortage is found on opening, before a read is tried.
  plain.pop_back();
  spit(dir / "short.dat", plain);
  auto r = open_pad_file(dir / "short.dat", test::pad_keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "key file truncated: physical_len=327 logical_len=328");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);

  // Encrypted pad one byte longer or shorter than its length rule.
  test::write_test_encrypted_pad(dir / "e.dat", test_header(0), known_bytes(2500), 1000);
  const auto good = slurp(dir / "e.dat");
  // 2500 bytes need three chunks of up to 1000, so three tags add 48 and the file takes 2676
  // bytes.
  ASSERT_EQ(good.size(), 128u + 2500 + 48);
  // The length must match exactly, so a surplus byte is refused just like a lost one.
  for (int delta : {-1, 1}) {
    auto bytes = good;
    if (delta > 0)
      bytes.push_back(0);
    else
      bytes.pop_back();
    spit(dir / "m.dat", bytes);
    auto m = open_pad_file(dir / "m.dat", test::pad_keys());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, fmt::format("encrypted pad file length mismatch: expected=2676 got={}", 2676 + delta));
    EXPECT_EQ(m.error().kind, ErrorKind::InvalidData);
  }

  // Header faults, in their debug form.
  spit(dir / "tiny.dat", std::vector<std::uint8_t>(100, 0));
  // 100 zero bytes have no valid magic either, but the header read comes up short first and that
  // is what gets reported.
  EXPECT_EQ(open_pad_file(dir / "tiny.dat", test::pad_keys()).error().text,
            "key header: Io(\"failed to fill whole buffer\")");
  auto bad = good;
  bad[0] = 'X';
  spit(dir / "magic.dat", bad);
  // The file now begins with X, so the quoted text is the magic that was expected, not the bytes
  // found.
  EXPECT_EQ(open_pad_file(dir / "magic.dat", test::pad_keys()).error().text, "key header: BadMagic(\"OTPK\")");

  // A key_len whose logical length does not fit in 64 bits.
  KeyHeader huge = test_header(~std::uint64_t{0} - 127);
  // This key_len is 2^64 - 128, and adding the 128 header bytes gives 2^64, one more than fits.
  // The file holds just the header, so the overflow has to be noticed before the sizes are
  // compared.
  auto hb = build_key_header(huge);
  spit(dir / "huge.dat", hb);
  EXPECT_EQ(open_pad_file(dir / "huge.dat", test::pad_keys()).error().text, "logical len overflow");

  // The open failure itself comes back unchanged.
  auto missing = open_pad_file(dir / "none.dat", test::pad_keys());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(PadReader, MissingKeyIsFekMissing) {
  FekStoreScope scope;
  test::TempDir dir;
  test::write_test_encrypted_pad(dir / "e.dat", test_header(0), known_bytes(100), 1000);
  // The fixture stored the key while writing the pad. Deleting it leaves an intact file that this
  // store can no longer open.
  ASSERT_TRUE(delete_pad_fek(test::pad_keys(), test_header(0).key_uid));
  auto r = open_pad_file(dir / "e.dat", test::pad_keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "FEK_MISSING_FOR_THIS_MACHINE: fek not found");
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);

  // Any other cause keeps the prefix.
  scope.store().fail_next(SecretStoreErrorKind::Unavailable);
  r = open_pad_file(dir / "e.dat", test::pad_keys());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("FEK_MISSING_FOR_THIS_MACHINE: secret store read failed: ")) << r.error().text;
}

// Opening a pad checks its header and length but decrypts nothing, so damage appears only when the
// affected chunk is read.
TEST(PadReader, TamperedChunkOrWrongKeyFailsPayloadOnly) {
  FekStoreScope scope;
  test::TempDir dir;
  const auto path = dir / "e.dat";
  const auto logical = test::write_test_encrypted_pad(path, test_header(0), known_bytes(2500), 1000);
  const auto good = slurp(path);

  // fail_at is the logical offset of the first byte that can't be read. It must be at least 128,
  // since the payload buffer's size is fail_at - 128. An ASSERT in here leaves only the lambda.
  auto check = [&](std::uint64_t fail_at) {
    auto r = open_pad_file(path, test::pad_keys());
    ASSERT_TRUE(r) << r.error().text;
    std::vector<std::uint8_t> header(128);
    ASSERT_TRUE(r->read_exact(header));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), logical.begin()));
    // With fail_at 128 this buffer is empty, and reading into it must succeed without touching the
    // first chunk.
    std::vector<std::uint8_t> payload(fail_at - 128);
    ASSERT_TRUE(r->read_exact(payload));  // chunks before the damaged one still read
    std::vector<std::uint8_t> one(1);
    // One byte is enough, because the tag covers the whole chunk and a single changed bit makes
    // all of it unreadable.
    auto bad = r->read(one);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "pad chunk decrypt failed");
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
  };

  // A flipped ciphertext byte in the second chunk, and in the tag of the last one.
  for (std::size_t at : std::array<std::size_t, 2>{128 + 1016 + 5, good.size() - 1}) {
    auto bytes = good;
    bytes[at] ^= 0x01;
    spit(path, bytes);
    // Turns the disk offset into a logical one. The second chunk starts at 128 + 1016 on disk but
    // at 128 + 1000 in the logical view, since the first chunk's tag is left out. The file's last
    // byte belongs to the third chunk, which starts at logical 128 + 2000.
    check(at < good.size() - 1 ? 128 + 1000 : 128 + 2000);
  }
  // The right file under another key.
  spit(path, good);
  const std::vector<std::uint8_t> other(32, 0x42);
  // Replaces the stored key under the name that opening looks up. The pad still opens and its
  // header still reads, and the first payload byte fails.
  ASSERT_TRUE(scope.store().store(pad_fek_value_name(test_header(0).key_uid), other));
  check(128);
}

TEST(PadReader, Tail32) {
  FekStoreScope scope;
  test::TempDir dir;
  const auto pad = known_bytes(5000);
  test::write_test_encrypted_pad(dir / "e.dat", test_header(0), pad, 1000);
  auto tail = test::read_pad_tail32(dir / "e.dat");
  ASSERT_TRUE(tail) << tail.error();
  // The tail is the last 32 payload bytes, 4968 to 4999, and not the last 32 bytes on disk, which
  // include the final tag.
  EXPECT_TRUE(std::equal(tail->span().begin(), tail->span().end(), pad.end() - 32));

  // key_len 0: the header's last 32 bytes.
  const auto empty = test::write_test_encrypted_pad(dir / "z.dat", test_header(0), {}, 1000);
  // No payload means no chunk and so no tag: the file is the header alone, and its tail starts at
  // 128 - 32 = 96.
  ASSERT_EQ(std::filesystem::file_size(dir / "z.dat"), 128u);
  tail = test::read_pad_tail32(dir / "z.dat");
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_TRUE(std::equal(tail->span().begin(), tail->span().end(), empty.begin() + 96));

  test::write_test_plain_pad(dir / "p.dat", test_header(0), pad, 64);
  tail = test::read_pad_tail32(dir / "p.dat");
  ASSERT_TRUE(tail);
  EXPECT_TRUE(std::equal(tail->span().begin(), tail->span().end(), pad.end() - 32));

  EXPECT_EQ(test::read_pad_tail32(dir / "none.dat").error(),
            "open key for pad_tail32 '" + (dir / "none.dat").string() + "': No such file or directory");
}

TEST(PadReader, Slice64) {
  FekStoreScope scope;
  test::TempDir dir;
  const auto pad = known_bytes(3000);
  test::write_test_encrypted_pad(dir / "e.dat", test_header(0), pad, 1000);
  // Takes 20 bytes, 980 to 999, from the first chunk and 44 from the second. The offset counts
  // from the payload start, which the second argument gives.
  auto slice = test::read_pad_slice64(dir / "e.dat", 128, 980);  // across a chunk boundary
  ASSERT_TRUE(slice) << slice.error();
  EXPECT_TRUE(std::equal(slice->span().begin(), slice->span().end(), pad.begin() + 980));
  EXPECT_EQ(test::read_pad_slice64(dir / "e.dat", 128, 3000 - 64).value().size(), 64u);
  // 3000 - 64 = 2936 is the last start with 64 bytes after it. One further leaves 63, and the
  // slice fails instead of coming back short.
  EXPECT_EQ(test::read_pad_slice64(dir / "e.dat", 128, 3000 - 63).error(), "read slice64: failed to fill whole buffer");
  // 2^64 - 128 plus the payload start of 128 no longer fits in 64 bits.
  EXPECT_EQ(test::read_pad_slice64(dir / "e.dat", 128, ~std::uint64_t{0} - 127).error(), "slice_start_abs overflow");
  EXPECT_EQ(test::read_pad_slice64(dir / "none.dat", 128, 0).error(), "open key: No such file or directory");
}

TEST(RandomSliceOffset, Thresholds) {
  struct Case {
    std::uint64_t key_len;
    const char* error;
  };
  for (const Case& c : {Case{0, "pad too small for 64-byte slice"}, Case{63, "pad too small for 64-byte slice"},
                        Case{64, "pad too small after reserved tail exclusion"},
                        Case{4096, "pad too small after reserved tail exclusion"},
                        Case{4097, "pad too small for 64-byte slice after reserved tail exclusion"},
                        Case{4159, "pad too small for 64-byte slice after reserved tail exclusion"}}) {
    // The limits come from a 64-byte slice and a reserved tail of 4096 bytes. Up to 63 bytes can't
    // hold a slice, 64 to 4096 leave nothing outside the tail, and 4097 to 4159 leave 1 to 63
    // bytes.
    auto r = random_slice_offset(c.key_len);
    ASSERT_FALSE(r) << c.key_len;
    EXPECT_EQ(r.error(), c.error) << c.key_len;
  }
  // 4160 - 4096 leaves exactly 64 bytes, so 0 is the one possible start.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(random_slice_offset(4160).value(), 0u);
  // A larger pad: every draw keeps its slice clear of the reserved tail, and
  // the draws spread over the range.
  const std::uint64_t key_len = 4160 + 9;
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t at = random_slice_offset(key_len).value();
    EXPECT_LE(at + 64, key_len - 4096);
    seen.insert(at);
  }
  // With key_len 4169 the starts run from 0 to 9. With even draws, 500 of them miss one of the ten
  // values with a chance far too small to matter.
  EXPECT_EQ(seen.size(), 10u);
  const std::uint64_t big = std::uint64_t{1} << 40;
  for (int i = 0; i < 100; ++i) EXPECT_LE(random_slice_offset(big).value(), big - 4160);
}

// Pins the byte layout. Both values feed the decryption, so a change in order, width or byte order
// would make pads already written unreadable.
TEST(PadChunkFormat, NonceAndAssociatedDataLayout) {
  KeyHeader h = test_header(20971520);
  NoncePrefix prefix{};
  // Distinct bytes make a shifted or reordered prefix visible.
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(0xC0 + i);
  h.set_encryption(prefix, kPadChunkSize);

  const auto nonce = pad_chunk_nonce(h, 0x0102030405060708ull);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), nonce.begin()));
  // The 16-byte prefix is followed by the chunk index as eight little-endian bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(nonce.begin() + 16, nonce.end()),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  const auto ad = pad_chunk_aad(h, 3, 0x00ABCDEF);
  // The expected order is label, key_uid, key_len, chunk_size, chunk index, chunk length,
  // key_name, dongle_name. Integers are little-endian: 20971520 is 0x01400000, hence 00 00 40 01
  // and four zero bytes.
  std::vector<std::uint8_t> want(labels::kPadChunk.begin(), labels::kPadChunk.end());
  want.insert(want.end(), h.key_uid.begin(), h.key_uid.end());
  for (std::uint8_t b : {0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00}) want.push_back(b);  // key_len
  for (std::uint8_t b : {0x00, 0x00, 0x10, 0x00}) want.push_back(b);                          // chunk_size
  for (std::uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);                          // index
  for (std::uint8_t b : {0xEF, 0xCD, 0xAB, 0x00}) want.push_back(b);                          // length
  want.insert(want.end(), h.key_name.begin(), h.key_name.end());
  want.insert(want.end(), h.dongle_name.begin(), h.dongle_name.end());
  EXPECT_EQ(std::vector<std::uint8_t>(ad.begin(), ad.end()), want);
}

TEST(PadError, DisplayTexts) {
  EXPECT_EQ(PadError{PadError::Io{IoError::unexpected_eof()}}.display(), "io error: failed to fill whole buffer");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((PadError{PadError::PadTooShort{5, 9}}.display()), "pad too short: available=5 needed=9");
  EXPECT_EQ(PadError{PadError::RangeOverflow{}}.display(), "range overflow");
  EXPECT_EQ(PadError{PadError::CorruptHeader{}}.display(), "corrupt/invalid header");
}

}  // namespace
}  // namespace qs
