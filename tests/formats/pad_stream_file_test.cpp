/*
 * Builds and parses the OTP1 and ORVN headers, then runs whole files through encryption and
 * decryption in the key fixture's directory. An OTP1 file is a 44-byte header followed by the data
 * XORed with pad bytes that start at the header's pad offset, so the round trip can be checked
 * byte by byte against the plain input and the fixture's logical pad. The failure tests compare
 * exact error texts and then look at the directory, because a refused or broken run must not leave
 * an output behind.
 */
#include "formats/pad_stream_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "formats/format_fixture.hpp"
#include "formats/pad_stream.hpp"

namespace qs {
namespace {

using test::KeyFileFixture;
using test::name_set;
using test::PadForm;
using test::slurp;
using test::spit;

std::string pad_text(const PadError& e) { return e.display(); }

// Pins the layout to fixed numbers, since a round trip would still pass if writer and parser
// changed together. The checksum 2987118560 is 0xB20BCFE0 and sits low byte first in bytes 40 to
// 43, hence E0 CF 0B B2. The pad offset is the 64-bit value at byte 24.
TEST(OtpStreamHeader, ChecksumKnownAnswer) {
  const auto h = OtpStreamHeader::make(KeyUid{}, 128, 0);
  EXPECT_EQ(h.checksum, 2987118560u);
  const auto b = serialize_otp_stream_header(h);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 40, b.end()), (std::vector<std::uint8_t>{0xE0, 0xCF, 0x0B, 0xB2}));
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "OTP1");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(get_u64le(b, 24), 128u);
}

// The checks run in the order magic, version, reserved bytes 5 to 7, checksum, and the first to
// fail names the error. A flip in bytes 0 to 7 also breaks the checksum, so those cases show that
// the specific check comes first.
TEST(OtpStreamHeader, EveryChangedByteFailsWithTheFirstCheckInOrder) {
  const auto good = serialize_otp_stream_header(OtpStreamHeader::make(KeyUid{}, 128, 0));
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto b = good;
    b[i] ^= 0x40;
    test::MemorySource in(std::vector<std::uint8_t>(b.begin(), b.end()));
    auto r = parse_otp_stream_header(in);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    const char* want = i < 4    ? "bad magic"
                       : i == 4 ? "unsupported version"
                       : i < 8  ? "reserved bytes not zero"
                                : "header checksum mismatch";
    EXPECT_EQ(r.error().text, want) << i;
  }
  // A reserved byte with a matching checksum still fails.
  auto reserved = good;
  reserved[6] = 1;
  // Recomputing the sum over the first 40 bytes makes the checksum match again, so only the
  // reserved-byte check is left to reject this header.
  put_u32le(reserved, 40, fnv1a32(std::span(reserved).first(40)));
  test::MemorySource in(std::vector<std::uint8_t>(reserved.begin(), reserved.end()));
  EXPECT_EQ(parse_otp_stream_header(in).error().text, "reserved bytes not zero");
  test::MemorySource short_in(std::vector<std::uint8_t>(good.begin(), good.begin() + 43));
  EXPECT_EQ(parse_otp_stream_header(short_in).error().text, "failed to fill whole buffer");
}

class Otp1Test : public ::testing::TestWithParam<PadForm> {
 protected:
  KeyFileFixture key{GetParam()};
};

TEST_P(Otp1Test, RoundTripsAcrossXorBlocksAndPadChunks) {
  const std::uint64_t chunk_edge = 128 + kPadChunkSize;
  struct Case {
    std::uint64_t pad_offset;
    std::size_t size;
  };
  // The sizes sit on and next to multiples of the XOR block length, where a loop could drop or
  // repeat a byte. The last case starts 5000 bytes before the pad's chunk edge, so a block longer
  // than that takes its pad bytes from two chunks.
  const Case cases[] = {{128, 0},
                        {128, 1},
                        {128, kPadBlockLen - 1},
                        {300, kPadBlockLen},
                        {128, kPadBlockLen + 1},
                        {128, 2 * kPadBlockLen + 1},
                        {chunk_edge - 5000, kPadBlockLen}};
  for (const auto& c : cases) {
    const auto input = key.write_input("notes.txt", c.size, static_cast<std::uint32_t>(c.size));
    const auto enc = key.dir() / "notes.txt.orvx";
    auto ok = encrypt_otp1_file(test::key_at(key.key_path()), input, enc, key.uid(), c.pad_offset, c.size);
    ASSERT_TRUE(ok) << pad_text(ok.error());
    const auto file = slurp(enc);
    ASSERT_EQ(file.size(), 44 + c.size);
    const auto plain = slurp(input);
    bool xored = true;
    // Data byte k pairs with pad byte pad_offset + k: at offset 300, file byte 44 is plain byte 0
    // XOR pad byte 300. The loop stops at the first mismatch, so a failure prints one message
    // instead of one per byte.
    for (std::size_t k = 0; k < c.size && xored; ++k)
      xored = file[44 + k] == (plain[k] ^ key.logical(c.pad_offset + k));
    EXPECT_TRUE(xored) << c.size;
    const auto out = key.dir() / "notes.back";
    auto header = decrypt_otp1_file(test::key_at(key.key_path()), test::opened(enc), out);
    ASSERT_TRUE(header) << pad_text(header.error());
    EXPECT_EQ(header->key_uid, key.uid());
    EXPECT_EQ(header->pad_offset, c.pad_offset);
    EXPECT_EQ(header->data_length, c.size);
    EXPECT_EQ(slurp(out), plain);
    // The exact listing proves that no temporary file stays behind. Both outputs keep their names
    // from case to case, so each run after the first also has to replace existing files.
    EXPECT_EQ(name_set(key.dir()), (std::set<std::string>{"key.dat", "notes.txt", "notes.txt.orvx", "notes.back"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Pads, Otp1Test, ::testing::Values(PadForm::Plain, PadForm::Encrypted),
                         [](const auto& info) { return test::pad_form_name(info.param); });

TEST(Otp1, RangeChecksAndCorruptHeaders) {
  KeyFileFixture key(PadForm::Plain, 64 * 1024);
  const std::uint64_t end = key.logical_bytes().size();
  const auto input = key.write_input("in.bin", 100);
  const auto out = key.dir() / "out.orvx";
  struct Case {
    const char* what;
    std::uint64_t pad_offset;
    std::string error;
  };
  // A start at end - 99 leaves 99 pad bytes for a need of 100. The last start plus 100 passes 2^64
  // and would wrap to 49, which looks like a range inside the pad, so overflow has to be caught
  // before the end is compared.
  const Case cases[] = {
      {"ends at the last byte", end - 100, ""},
      {"one byte further", end - 99, "pad too short: available=99 needed=100"},
      {"starts past the end", end + 5, "pad too short: available=0 needed=100"},
      {"overflow", ~std::uint64_t{0} - 50, "range overflow"},
  };
  for (const auto& c : cases) {
    auto r = encrypt_otp1_file(test::key_at(key.key_path()), input, out, key.uid(), c.pad_offset, 100);
    EXPECT_EQ(r ? std::string() : pad_text(r.error()), c.error) << c.what;
    if (c.error.empty()) {
      // The later cases expect this path not to exist, so the output of the one successful case
      // has to go first.
      std::filesystem::remove(out);
    } else {
      EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
      // The same range in a header fails decryption the same way.
      const auto h = serialize_otp_stream_header(OtpStreamHeader::make(key.uid(), c.pad_offset, 100));
      std::vector<std::uint8_t> file(h.begin(), h.end());
      // 44 header bytes plus 100 data bytes: the file has the size its header claims, so only the
      // pad range can be refused.
      file.resize(144, 0);
      spit(key.dir() / "crafted.orvx", file);
      auto d = decrypt_otp1_file(test::key_at(key.key_path()), test::opened(key.dir() / "crafted.orvx"),
                                 key.dir() / "crafted.out");
      EXPECT_EQ(pad_text(d.error()), c.error) << c.what;
      EXPECT_FALSE(std::filesystem::exists(key.dir() / "crafted.out"));
    }
  }
  // 30 bytes cannot hold the 44-byte header. The file-level call reports this as a corrupt header,
  // while the header parser on its own reports a short read.
  spit(key.dir() / "thirty.orvx", std::vector<std::uint8_t>(30, 'O'));
  EXPECT_EQ(pad_text(decrypt_otp1_file(test::key_at(key.key_path()), test::opened(key.dir() / "thirty.orvx"),
                                       key.dir() / "t.out")
                         .error()),
            "corrupt/invalid header");
  // The reader opens the encrypted file (the format reads the descriptor it is given).
  EXPECT_EQ(pad_text(PadError{PadError::Io{EncryptedFile::open(key.dir() / "absent.orvx").error()}}),
            "io error: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(key.dir() / "t.out"));
}

TEST(Otp1, TheWriterEncryptsExactlyTheReservedLengthAndRefusesItsInputAsOutput) {
  KeyFileFixture key(PadForm::Plain, 64 * 1024);
  const auto input = key.write_input("in.bin", 100);
  // The input has 100 bytes but only 99 are reserved. The call fails instead of cutting the data
  // short or using pad bytes beyond the reservation.
  auto longer = encrypt_otp1_file(test::key_at(key.key_path()), input, key.dir() / "o.orvx", key.uid(), 128, 99);
  EXPECT_EQ(pad_text(longer.error()), "io error: input length 100 does not match the reserved length 99");
  EXPECT_FALSE(std::filesystem::exists(key.dir() / "o.orvx"));
  auto onto_input = encrypt_otp1_file(test::key_at(key.key_path()), input, input, key.uid(), 128, 100);
  EXPECT_EQ(pad_text(onto_input.error()), "io error: output is the same file as the input");
  ASSERT_TRUE(encrypt_otp1_file(test::key_at(key.key_path()), input, key.dir() / "o.orvx", key.uid(), 128, 100));
  // The key file counts as an input too. Without this refusal the decrypted output would replace
  // the pad itself.
  auto onto_key = decrypt_otp1_file(test::key_at(key.key_path()), test::opened(key.dir() / "o.orvx"), key.key_path());
  EXPECT_EQ(pad_text(onto_key.error()), "io error: output is the same file as the input");
  EXPECT_EQ(slurp(input), test::known_bytes(100, 3));
}

TEST(Otp1Faults, AFailedWriteLeavesNoPartialOutput) {
  KeyFileFixture key(PadForm::Plain);
  // The output needs more than two pad chunks while the size limit is one, so neither run below
  // can finish writing.
  const std::size_t size = 2 * kPadChunkSize;
  const auto input = key.write_input("big.bin", size);
  const auto before = name_set(key.dir());
  EXPECT_EQ(test::run_with_file_size_limit(kPadChunkSize,
                                           [&] {
                                             auto r = encrypt_otp1_file(test::key_at(key.key_path()), input,
                                                                        key.dir() / "big.orvx", key.uid(), 128, size);
                                             return !r && r.error().display() == "io error: File too large";
                                           }),
            0);
  EXPECT_EQ(name_set(key.dir()), before);
  ASSERT_TRUE(encrypt_otp1_file(test::key_at(key.key_path()), input, key.dir() / "big.orvx", key.uid(), 128, size));
  // The names are taken again because big.orvx, made without the limit, now belongs in the
  // directory; big.out must not join it.
  const auto with_enc = name_set(key.dir());
  EXPECT_EQ(test::run_with_file_size_limit(kPadChunkSize,
                                           [&] {
                                             auto r = decrypt_otp1_file(test::key_at(key.key_path()),
                                                                        test::opened(key.dir() / "big.orvx"),
                                                                        key.dir() / "big.out");
                                             return !r && r.error().display() == "io error: File too large";
                                           }),
            0);
  EXPECT_EQ(name_set(key.dir()), with_enc);
}

// A hand-built ORVN header: fields at their offsets, checksum over 0..91.
std::vector<std::uint8_t> orvn_fixture() {
  std::vector<std::uint8_t> b(96, 0);
  b[0] = 'O', b[1] = 'R', b[2] = 'V', b[3] = 'N', b[4] = 1;
  b[5] = 0xAA;  // not read
  for (int i = 0; i < 16; ++i) b[8 + i] = static_cast<std::uint8_t>(0x30 + i);
  put_u64le(b, 24, 0x1122334455667788ull);
  put_u64le(b, 32, 5000);
  put_u64le(b, 40, 777);
  put_u64le(b, 48, 5777);
  b[60] = 0x55;  // not read
  put_u32le(b, 92, fnv1a32(std::span(b).first(92)));
  return b;
}

TEST(Orvn, ParsesAHandBuiltHeaderAndChecksInOrder) {
  test::TempDir dir;
  auto read = [&](const std::vector<std::uint8_t>& bytes) {
    spit(dir / "f.orvx", bytes);
    auto fd = open_fd(dir / "f.orvx", O_RDONLY);
    return read_orvn_header(fd->get());
  };
  auto h = read(orvn_fixture());
  ASSERT_TRUE(h) << h.error().debug();
  EXPECT_EQ(h->key_uid[0], 0x30);
  EXPECT_EQ(h->key_uid[15], 0x3F);
  EXPECT_EQ(h->file_id, 0x1122334455667788ull);
  EXPECT_EQ(h->file_size, 5000u);
  EXPECT_EQ(h->file_start, 777u);
  EXPECT_EQ(h->file_end, 5777u);

  auto v2 = orvn_fixture();
  v2[4] = 2;
  auto bad_sum = orvn_fixture();
  bad_sum[30] ^= 1;
  const std::uint32_t computed = fnv1a32(std::span(bad_sum).first(92));
  // This header fails on magic, version and checksum at once, yet must report the magic. In the
  // same way v2 still carries the checksum made for version 1, so its BadVersion result shows that
  // the version is checked before the sum.
  auto magic_and_version = v2;
  magic_and_version[0] = 'X';
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string debug;
  };
  // The 95 zero bytes have no valid magic either, so their error shows that the length comes
  // first. In the checksum error, "expected" is the sum computed from the bytes and "found" is the
  // one stored at byte 92.
  const Case cases[] = {
      {"short", std::vector<std::uint8_t>(95, 0), "Io(\"failed to fill whole buffer\")"},
      {"magic before version", magic_and_version, "BadMagic(\"ORVN\")"},
      {"version before checksum", v2, "BadVersion(2)"},
      {"checksum", bad_sum, fmt::format("BadChecksum {{ expected: {}, found: {} }}", computed, get_u32le(bad_sum, 92))},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().debug(), c.debug) << c.what;
  }
}

}  // namespace
}  // namespace qs
