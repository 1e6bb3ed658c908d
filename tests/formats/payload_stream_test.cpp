/*
 * Seals a payload in fixed-size chunks and opens it again, then drives the block pipeline on its
 * own with small callbacks. Each chunk carries its own tag, so opening can write a chunk once it
 * is authenticated and stop at the first that is not. The pipeline tests pass blocks through fill,
 * work and drain, in one test with a tap as well. Work may run on several threads, yet the blocks
 * must leave in the order they were filled.
 */
#include "formats/payload_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "formats/block_pipeline.hpp"
#include "formats/format_fixture.hpp"

namespace qs {
namespace {

using test::known_bytes;
using test::MemorySink;
using test::MemorySource;

constexpr std::uint32_t kSmallChunk = 1000;  // a small chunk size, so the tests stay quick

// Holds the key, nonce prefix and associated data that sealing and opening must share. A copy with
// one key byte changed serves as a reader with the wrong key.
struct Payload {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> prefix{};
  std::vector<std::uint8_t> ad = std::vector<std::uint8_t>(98, 0x33);
  Payload() {
    key.fill(9);
    prefix.fill(4);
  }
  std::vector<std::uint8_t> seal(const std::vector<std::uint8_t>& plain, std::uint32_t chunk = kSmallChunk) const {
    MemorySource in(plain);
    MemorySink out;
    auto ok = encrypt_payload_chunks(key, prefix, ad, chunk, plain.size(), in, out);
    EXPECT_TRUE(ok) << ok.error();
    return out.bytes;
  }
  // The caller supplies the sink so that it can inspect what was written before a failure, which
  // the returned error does not carry.
  std::expected<std::vector<std::uint8_t>, std::string> open(const std::vector<std::uint8_t>& sealed,
                                                             std::uint64_t plain_len, MemorySink& out,
                                                             std::uint32_t chunk = kSmallChunk) const {
    MemorySource in(sealed);
    auto ok = decrypt_payload_chunks(key, prefix, ad, chunk, plain_len, in, out);
    if (!ok) return std::unexpected(ok.error());
    return out.bytes;
  }
};

TEST(PayloadChunks, RoundTripsAtTheChunkBoundaries) {
  const Payload p;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{kSmallChunk - 1}, std::size_t{kSmallChunk},
        std::size_t{kSmallChunk + 1}, std::size_t{2 * kSmallChunk + 1}, std::size_t{37 * kSmallChunk + 5}}) {
    const auto plain = known_bytes(size, static_cast<std::uint32_t>(size));
    const auto sealed = p.seal(plain);
    // One 16-byte tag per chunk, with the chunk count rounded up: 1001 bytes make 2 chunks and
    // 1033 stored bytes, and an empty payload stores nothing.
    EXPECT_EQ(sealed.size(), size + 16 * ((size + kSmallChunk - 1) / kSmallChunk)) << size;
    EXPECT_EQ(payload_stored_len(size, kSmallChunk), sealed.size());
    MemorySink out;
    auto back = p.open(sealed, size, out);
    ASSERT_TRUE(back) << size << ": " << back.error();
    EXPECT_EQ(*back, plain) << size;
  }
}

TEST(PayloadChunks, EachChunkIsSealedUnderItsOwnNonceAndAssociatedData) {
  // The second chunk of a C + 1 byte payload is 1 byte and its tag.
  const Payload p;
  const auto plain = known_bytes(kSmallChunk + 1);
  const auto sealed = p.seal(plain);
  ASSERT_EQ(sealed.size(), kSmallChunk + 16 + 17u);
  XChaChaNonce nonce{};
  std::copy(p.prefix.begin(), p.prefix.end(), nonce.begin());
  // The nonce is the 16-byte prefix followed by the chunk index, low byte first, so index 1 sets
  // only byte 16.
  nonce[16] = 1;
  auto second = xchacha20poly1305_open(p.key, nonce, chunk_aad(p.ad, 1, 1), std::span(sealed).last(17));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], plain.back());
  // The label (20 bytes) and the associated data (98) put the chunk index at byte 118. Its 8 bytes
  // put the plaintext length at 126, and the 4 bytes of that bring the total to 130. Using 0x0102
  // and 0x0304 shows that both are stored low byte first.
  const auto ad = chunk_aad(p.ad, 0x0102, 0x0304);
  ASSERT_EQ(ad.size(), 20 + 98 + 12u);
  EXPECT_EQ(std::string(ad.begin(), ad.begin() + 20), "ORVUNE:OCV3:CHUNK:V1");
  EXPECT_EQ(ad[118], 0x02);
  EXPECT_EQ(ad[126], 0x04);
}

TEST(PayloadChunks, ChunkSizeZeroFailsEvenForAnEmptyPayload) {
  const Payload p;
  MemorySource in({});
  MemorySink out;
  EXPECT_EQ(encrypt_payload_chunks(p.key, p.prefix, p.ad, 0, 0, in, out).error(), "chunk_size must be > 0");
  EXPECT_EQ(decrypt_payload_chunks(p.key, p.prefix, p.ad, 0, 0, in, out).error(), "chunk_size must be > 0");
}

TEST(PayloadChunks, SwappedTruncatedOrChangedChunksFailAndOnlyAuthenticChunksAreWritten) {
  const Payload p;
  const auto plain = known_bytes(3 * kSmallChunk);
  const auto sealed = p.seal(plain);
  constexpr std::size_t kS = kSmallChunk + 16;

  auto swapped = sealed;
  // Exchanges the first two stored chunks together with their tags. Each is still genuine in
  // itself; only its place is wrong, and the index in its nonce and associated data gives that
  // away.
  std::swap_ranges(swapped.begin(), swapped.begin() + kS, swapped.begin() + kS);
  auto truncated = sealed;
  truncated.resize(truncated.size() - 1);
  auto changed_last = sealed;
  changed_last[2 * kS + 5] ^= 1;
  auto other_key = p;
  other_key.key[0] ^= 1;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const Payload* with;
    std::string error;
    std::size_t written;
  };
  // Truncating and changing both damage the third chunk, so the first two, 2000 bytes, are already
  // written. The swap and the wrong key fail on the first chunk and write nothing.
  const Case cases[] = {
      {"swap", swapped, &p, "payload decrypt failed (wrong key/nonce/aad or tampered)", 0},
      {"truncate", truncated, &p, "unexpected EOF in ciphertext payload", 2 * kSmallChunk},
      {"change", changed_last, &p, "payload decrypt failed (wrong key/nonce/aad or tampered)", 2 * kSmallChunk},
      {"key", sealed, &other_key, "payload decrypt failed (wrong key/nonce/aad or tampered)", 0},
  };
  for (const auto& c : cases) {
    MemorySink out;
    auto r = c.with->open(c.bytes, plain.size(), out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(out.bytes.size(), c.written) << c.what;
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), plain.begin())) << c.what;
  }
}

TEST(PayloadChunks, ShortPlaintextAndWriteFailures) {
  const Payload p;
  {
    // 2010 bytes arrive where 3000 were promised. The 10 left over are not sealed as a short
    // chunk, because that would hide the missing data.
    MemorySource in(known_bytes(2 * kSmallChunk + 10));
    MemorySink out;
    auto r = encrypt_payload_chunks(p.key, p.prefix, p.ad, kSmallChunk, 3 * kSmallChunk, in, out);
    EXPECT_EQ(r.error(), "unexpected EOF in plaintext payload");
    EXPECT_EQ(out.bytes.size(), 2 * (kSmallChunk + 16));  // the whole chunks before it
  }
  {
    MemorySource in(known_bytes(5 * kSmallChunk), 7);  // a source that hands out 7 bytes a read
    // Room for two stored chunks, 2032 bytes, and 3 more. The third chunk does not fit, and the
    // final size of 2032 shows that no part of it is kept.
    MemorySink out(2 * (kSmallChunk + 16) + 3);
    auto r = encrypt_payload_chunks(p.key, p.prefix, p.ad, kSmallChunk, 5 * kSmallChunk, in, out);
    EXPECT_EQ(r.error(), "write ciphertext: disk full");
    EXPECT_EQ(out.bytes.size(), 2 * (kSmallChunk + 16));
  }
  {
    const auto sealed = p.seal(known_bytes(4 * kSmallChunk));
    MemorySink out(kSmallChunk);
    EXPECT_EQ(p.open(sealed, 4 * kSmallChunk, out).error(), "write plaintext: disk full");
  }
}

// The pipeline ends a run as the plain loop would: the earliest failure in
// loop order wins, and stages after it never start. Inline (0 workers), one
// work thread, and several that take the blocks out of order.
TEST(BlockPipeline, TheEarliestFailureInLoopOrderWins) {
  struct Case {
    int fail_fill, fail_work, fail_drain;  // block index that fails in that stage, -1 none
    std::string error;
    int drained;
  };
  // In {9, -1, 3} the drain of block 3 comes before the fill of block 9 in loop order, so it wins
  // even if filling has run ahead. In {5, 5, -1} block 5 is never filled, so its work cannot fail.
  // Without a failure all 20 blocks are drained.
  const Case cases[] = {
      {-1, -1, -1, "", 20},     {7, -1, -1, "fill 7", 7},    {-1, 7, -1, "work 7", 7},    {-1, -1, 7, "drain 7", 7},
      {9, -1, 3, "drain 3", 3}, {5, 5, -1, "fill 5", 5},     {-1, 6, 6, "work 6", 6},     {0, -1, -1, "fill 0", 0},
      {-1, 0, -1, "work 0", 0}, {-1, 12, 15, "work 12", 12}, {-1, 19, -1, "work 19", 19},
  };
  for (std::size_t workers : {0, 1, 3}) {
    for (const auto& c : cases) {
      // These have no lock: fill alone changes next, and drain alone changes drained and seen.
      // Work can run on several threads at once, so it writes only to its own buffer.
      int next = 0, drained = 0;
      std::vector<int> seen;
      auto fill = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
        if (next == c.fail_fill) return std::unexpected("fill " + std::to_string(next));
        if (next == 20) return 0;
        buf[0] = static_cast<std::uint8_t>(next++);
        return 1;
      };
      auto work = [&](PipelineBlock b, std::span<std::uint8_t> buf,
                      std::size_t n) -> std::expected<std::size_t, std::string> {
        if (static_cast<int>(b.index) == c.fail_work) return std::unexpected("work " + std::to_string(b.index));
        // The number fill put in the buffer must match the index handed to work, which catches
        // blocks mixed up between buffers. An inline run counts as one worker, so only worker 0 is
        // valid there.
        if (buf[0] != b.index || b.worker >= std::max<std::size_t>(workers, 1))
          return std::unexpected("block " + std::to_string(buf[0]) + " as " + std::to_string(b.index));
        // Doubling marks the block as worked: finding 2 * i at place i below proves both that work
        // ran once and that the order held.
        buf[0] = static_cast<std::uint8_t>(buf[0] * 2);
        return n;
      };
      auto drain = [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        if (drained == c.fail_drain) return std::unexpected("drain " + std::to_string(drained));
        ++drained;
        seen.push_back(b[0]);
        return {};
      };
      auto r = run_block_pipeline<std::string>(16, workers, fill, work, drain);
      EXPECT_EQ(r ? std::string() : r.error(), c.error) << workers;
      ASSERT_EQ(static_cast<int>(seen.size()), c.drained) << c.error << " " << workers;
      for (int i = 0; i < c.drained; ++i) EXPECT_EQ(seen[i], 2 * i);
    }
  }
}

TEST(BlockPipeline, AnExceptionInAStageIsThatStagesFailure) {
  for (std::size_t workers : {0, 1, 3}) {
    int n = 0;
    auto fill = [&](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> {
      // The fourth call throws, after three filled blocks. The exception has to come back as the
      // run's error string, whichever thread the stage was on.
      if (n++ == 3) throw std::runtime_error("boom");
      return 1;
    };
    auto work = [](PipelineBlock, std::span<std::uint8_t>, std::size_t k) -> std::expected<std::size_t, std::string> {
      return k;
    };
    auto drain = [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; };
    auto r = run_block_pipeline<std::string>(4, workers, fill, work, drain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "internal error: boom");
  }
}

// Several work threads really run at once, finish out of order, and the
// writer still sees every block in order; the tap sees what the writer
// sees, block for block, and a failure of the tap is the run's error.
TEST(BlockPipeline, WorkersOverlapAndTheWriterAndTheTapKeepTheOrder) {
  constexpr int kBlocks = 40;
  for (std::size_t workers : {2, 4}) {
    int next = 0;
    std::mutex m;
    std::condition_variable cv;
    bool second_started = false;
    auto fill = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
      if (next == kBlocks) return 0;
      buf[0] = static_cast<std::uint8_t>(next++);
      return 1;
    };
    auto work = [&](PipelineBlock b, std::span<std::uint8_t> buf,
                    std::size_t n) -> std::expected<std::size_t, std::string> {
      // Waiting releases the mutex, so block 1 can enter and set the flag while block 0 is held
      // back. The ten-second limit turns a pipeline that works on one block at a time into an
      // error instead of a hang.
      std::unique_lock held(m);
      if (b.index == 1) {
        second_started = true;
        cv.notify_all();
      }
      // Block 0 finishes only once block 1 is under way on another thread.
      if (b.index == 0 && !cv.wait_for(held, std::chrono::seconds(10), [&] { return second_started; }))
        return std::unexpected("no second worker");
      buf[0] = static_cast<std::uint8_t>(buf[0] + 1);
      return n;
    };
    std::vector<int> drained, tapped;
    auto drain = [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
      drained.push_back(b[0]);
      return {};
    };
    auto tap = [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
      // Work has added 1, so the value 31 is block 30, which the tap refuses after taking blocks 0
      // to 29.
      if (b[0] == 31) return std::unexpected("tap 30");
      tapped.push_back(b[0]);
      return {};
    };
    auto r = run_block_pipeline<std::string>(1, workers, fill, work, drain, tap);
    EXPECT_EQ(r ? std::string() : r.error(), "tap 30") << workers;
    ASSERT_EQ(tapped.size(), 30u);
    // Block 30 must have reached the writer although the tap refused it. This is only a lower
    // bound, as the writer may be further along than the tap when the run ends.
    ASSERT_GE(drained.size(), 31u);
    for (std::size_t i = 0; i < drained.size(); ++i) EXPECT_EQ(drained[i], static_cast<int>(i) + 1);
    for (std::size_t i = 0; i < tapped.size(); ++i) EXPECT_EQ(tapped[i], static_cast<int>(i) + 1);
  }
}

}  // namespace
}  // namespace qs
