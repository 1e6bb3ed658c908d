/*
 * XORs in-memory data with the pad of a plain and of an encrypted key file, and compares the
 * result with a byte-by-byte model built from the fixture's logical pad bytes. Because XOR undoes
 * itself, the same call serves for both directions. Further tests cover inputs and pads that end
 * early, the writer that feeds a MAC, and the XOR routine alone.
 */
#include "formats/pad_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "formats/format_fixture.hpp"

namespace qs {
namespace {

using test::KeyFileFixture;
using test::known_bytes;
using test::MemorySink;
using test::MemorySource;
using test::PadForm;

class PadStreamTest : public ::testing::TestWithParam<PadForm> {
 protected:
  KeyFileFixture key{GetParam()};

  std::vector<std::uint8_t> expected(const std::vector<std::uint8_t>& in, std::uint64_t a) const {
    auto out = in;
    for (std::size_t k = 0; k < out.size(); ++k) out[k] ^= key.logical(a + k);
    return out;
  }
  // Opens the pad afresh on each call, so no read position or buffered pad carries over between
  // runs. A small step caps what the source hands out per read, which makes the stream code join
  // partial reads.
  IoResult<void> run(const std::vector<std::uint8_t>& in, std::uint64_t a, std::uint64_t n, MemorySink& out,
                     std::size_t step = SIZE_MAX) {
    auto pad = open_pad_file(key.key_path(), test::pad_keys());
    EXPECT_TRUE(pad);
    BufferedPadReader buffered(*pad);
    MemorySource src(in, step);
    return xor_pad_stream(buffered, src, out, a, n);
  }
};

TEST_P(PadStreamTest, XorsWithTheKeyFilesLogicalBytesAcrossBlockAndChunkBoundaries) {
  struct Case {
    std::uint64_t offset;
    std::size_t size;
  };
  const std::uint64_t chunk_edge = 128 + kPadChunkSize;  // where an encrypted pad's second chunk starts
  // Offset 5 shows that a range may start below 128. The case at chunk_edge - 1000 needs pad bytes
  // from both sides of the edge, and the last one starts exactly on it.
  const Case cases[] = {{128, 0},
                        {128, 1},
                        {128, kPadBlockLen - 1},
                        {200, kPadBlockLen},
                        {128, kPadBlockLen + 1},
                        {5, 2 * kPadBlockLen + 1},
                        {chunk_edge - 1000, kPadBlockLen + 2000},
                        {chunk_edge, 3}};
  for (const auto& c : cases) {
    const auto plain = known_bytes(c.size, static_cast<std::uint32_t>(c.size + 1));
    MemorySink once, twice;
    ASSERT_TRUE(run(plain, c.offset, c.size, once, 4099)) << c.size;
    EXPECT_EQ(once.bytes, expected(plain, c.offset)) << c.size;
    ASSERT_TRUE(run(once.bytes, c.offset, c.size, twice));
    EXPECT_EQ(twice.bytes, plain) << c.size;
  }
}

TEST_P(PadStreamTest, TheBarePadReaderFormGivesTheSameBytes) {
  const auto plain = known_bytes(2 * kPadBlockLen + 7);
  auto pad = open_pad_file(key.key_path(), test::pad_keys());
  ASSERT_TRUE(pad);
  MemorySource src(plain);
  MemorySink out;
  ASSERT_TRUE(xor_key_pad_stream(*pad, src, out, 1000, plain.size()));
  EXPECT_EQ(out.bytes, expected(plain, 1000));
}

TEST_P(PadStreamTest, AShortInputLeavesItsBytesAndFailsAsEndOfData) {
  // The input is one byte short each time, so the second length runs out exactly at a block end
  // and the third one byte before it. In both, the bytes that were read are written before the
  // error is returned.
  for (std::size_t n : {std::size_t{10}, kPadBlockLen + 1, 2 * kPadBlockLen}) {
    const auto plain = known_bytes(n - 1);
    MemorySink out;
    auto r = run(plain, 128, n, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().text, "unexpected EOF in data stream");
    EXPECT_EQ(out.bytes, expected(plain, 128)) << n;
  }
}

TEST_P(PadStreamTest, ZeroLengthReadsNothingAndARangePastThePadFails) {
  MemorySink out;
  EXPECT_TRUE(run({}, 128, 0, out));
  EXPECT_TRUE(out.bytes.empty());

  const std::uint64_t end = key.logical_bytes().size();
  const auto plain = known_bytes(100);
  MemorySink exact, past;
  EXPECT_TRUE(run(plain, end - 100, 100, exact));
  // Only 99 pad bytes remain for 100 bytes of data. The error kind is the same as for a short
  // input, so the text is what tells the two apart.
  auto r = run(plain, end - 99, 100, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "failed to fill whole buffer");
}

TEST_P(PadStreamTest, MacFeedingWriterAuthenticatesExactlyWhatItWrites) {
  const std::vector<std::uint8_t> mac_key(32, 7);
  const auto plain = known_bytes(kPadBlockLen + 333);
  auto pad = open_pad_file(key.key_path(), test::pad_keys());
  ASSERT_TRUE(pad);
  BufferedPadReader buffered(*pad);
  MemorySource src(plain);
  MemorySink sink;
  HmacSha256 mac(mac_key);
  MacFeedingWriter out(sink, mac);
  ASSERT_TRUE(xor_pad_stream_v2(buffered, src, out, 300, plain.size()));
  EXPECT_EQ(sink.bytes, expected(plain, 300));
  // The MAC is compared with one taken over the sink, so it covers the XORed output and not the
  // plain input.
  EXPECT_EQ(mac.finish(), hmac_sha256(mac_key, sink.bytes));
}

INSTANTIATE_TEST_SUITE_P(Pads, PadStreamTest, ::testing::Values(PadForm::Plain, PadForm::Encrypted),
                         [](const auto& info) { return test::pad_form_name(info.param); });

TEST(XorBytes, LanesAndTail) {
  // The lengths lie around 16: 17 and 100 leave tails of 1 and 4 bytes after whole 16-byte lanes,
  // and 15 is all tail.
  for (std::size_t n : {0, 1, 15, 16, 17, 100}) {
    auto a = known_bytes(n, 1);
    const auto b = known_bytes(n, 2);
    auto want = a;
    for (std::size_t i = 0; i < n; ++i) want[i] ^= b[i];
    xor_bytes(a.data(), b.data(), n);
    EXPECT_EQ(a, want) << n;
  }
}

}  // namespace
}  // namespace qs
