// The streams on several threads and inline on one processor write the same
// bytes and read each other's files.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "formats/block_pipeline.hpp"
#include "formats/format_fixture.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/pad_stream.hpp"
#include "formats/pad_stream_file.hpp"
#include "formats/payload_stream.hpp"

namespace qs {
namespace {

using test::KeyFileFixture;
using test::known_bytes;
using test::MemorySink;
using test::MemorySource;
using test::OneCpuScope;
using test::PadForm;
using test::slurp;

// `body` run inline on one processor, or on the threads of the processors at hand.
template <class F>
auto run_on(bool threaded, F&& body) {
  // With threads asked for, nothing is changed about the processors: the pipeline takes the
  // workers it finds, which SetUp has checked to be at least two.
  if (threaded) return body();
  // The scope must outlive the call to `body`, so it is a named local: it ends only after the
  // return value has been made.
  OneCpuScope one;
  // Without this check a scope that had no effect would let the inline run use threads, and the
  // comparisons would pass without testing anything.
  EXPECT_EQ(pipeline_workers(100, true), 0u);
  return body();
}

class StreamThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // With fewer than two workers the "threaded" run would not differ enough from the inline one
    // to prove anything, so the tests are skipped instead of passing.
    if (pipeline_workers(100, true) < 2) GTEST_SKIP() << "a single processor: every stream runs inline";
  }
};

TEST_F(StreamThreads, ChunksSealedInlineAndInParallelAreTheSameBytes) {
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  std::array<std::uint8_t, 16> prefix{};
  prefix.fill(6);
  const std::vector<std::uint8_t> ad(98, 0x21);
  // With 4096-byte chunks the first size is 4097, one full chunk and one byte. The second is three
  // times kPipelineSlots full chunks and a last one of 7 bytes, so each buffer has to be used
  // again.
  constexpr std::uint32_t kC = 4096;
  // Two chunks, the second of one byte; more chunks than buffers in flight.
  for (std::size_t size : {std::size_t{kC + 1}, std::size_t{3 * kPipelineSlots * kC + 7}}) {
    const auto plain = known_bytes(size, static_cast<std::uint32_t>(size));
    // Each call makes its own source and sink, while key, prefix and associated data stay the
    // same. Only the way of running differs, so equal bytes can be demanded.
    auto seal = [&] {
      MemorySource in(plain);
      MemorySink out;
      EXPECT_TRUE(encrypt_payload_chunks(key, prefix, ad, kC, size, in, out));
      return out.bytes;
    };
    auto open = [&](const std::vector<std::uint8_t>& sealed) {
      MemorySource in(sealed);
      MemorySink out;
      EXPECT_TRUE(decrypt_payload_chunks(key, prefix, ad, kC, size, in, out));
      return out.bytes;
    };
    const auto inline_sealed = run_on(false, seal);
    const auto threaded_sealed = run_on(true, seal);
    EXPECT_EQ(inline_sealed, threaded_sealed) << size;
    // Each side opens what the other sealed, so a fault shared by one side's sealing and opening
    // can't cancel itself out.
    EXPECT_EQ(run_on(true, [&] { return open(inline_sealed); }), plain) << size;
    EXPECT_EQ(run_on(false, [&] { return open(threaded_sealed); }), plain) << size;
  }
}

TEST_F(StreamThreads, FilesWrittenOnOneProcessorOpenOnSeveralAndTheOtherWayRound) {
  KeyFileFixture key(PadForm::Plain);
  const auto out_dir = key.dir() / "out";
  constexpr std::uint64_t kPadStart = 128 + 512;
  // Hides the different argument lists of the three formats behind two calls on paths, so that one
  // loop can test them all.
  struct Format {
    const char* name;
    std::size_t size;  // several chunks or XOR blocks, more blocks than buffers for the XOR
    std::function<std::filesystem::path(const std::filesystem::path&)> encrypt;
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> decrypt;
  };
  // The lambdas hold `key` and `out_dir` by reference, so both have to be declared before this
  // table and live as long as it.
  const Format formats[] = {
      {"OCV3", 3 * kOcv3ChunkSize + 5,
       [&](const std::filesystem::path& in) {
         auto r = encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), in, out_dir, key.uid(), 0, 0);
         EXPECT_TRUE(r) << r.error();
         // A failed write has already been reported by the EXPECT; an empty path is handed back,
         // since reading the value of a failed result is not allowed.
         return r.value_or(std::filesystem::path());
       },
       [&](const std::filesystem::path& enc, const std::filesystem::path& out) {
         auto r = decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), out, std::nullopt);
         EXPECT_TRUE(r) << r.error();
         return r.has_value();
       }},
      {"OCV2", 9 * kPadBlockLen + 77,
       [&](const std::filesystem::path& in) {
         auto r = encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), in, out_dir, key.uid(), kPadStart,
                                    9 * kPadBlockLen + 77, 0, 0);
         EXPECT_TRUE(r) << r.error();
         return r.value_or(std::filesystem::path());
       },
       [&](const std::filesystem::path& enc, const std::filesystem::path& out) {
         auto r = decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), out, std::nullopt);
         EXPECT_TRUE(r) << r.error();
         return r.has_value();
       }},
      {"OTP1", 9 * kPadBlockLen + 77,
       [&](const std::filesystem::path& in) {
         // Here the caller chooses the output path, so the lambda builds it and returns it itself.
         // It is the same path in both passes of the loop.
         const auto enc = out_dir / "input.bin.orvx";
         auto r = encrypt_otp1_file(test::key_at(key.key_path()), in, enc, key.uid(), kPadStart, 9 * kPadBlockLen + 77);
         EXPECT_TRUE(r) << r.error().display();
         return enc;
       },
       [&](const std::filesystem::path& enc, const std::filesystem::path& out) {
         auto r = decrypt_otp1_file(test::key_at(key.key_path()), test::opened(enc), out);
         EXPECT_TRUE(r) << r.error().display();
         return r.has_value();
       }},
  };
  std::filesystem::create_directories(out_dir);
  for (const auto& f : formats) {
    const auto input = key.write_input("input.bin", f.size, 17);
    // First an inline writer with a threaded reader, then the reverse: the reader gets
    // `!threaded_writer`.
    for (bool threaded_writer : {false, true}) {
      const auto enc = run_on(threaded_writer, [&] { return f.encrypt(input); });
      const auto out = key.dir() / "back" / "input.bin";
      ASSERT_TRUE(run_on(!threaded_writer, [&] { return f.decrypt(enc, out); })) << f.name;
      EXPECT_EQ(slurp(out), slurp(input)) << f.name << (threaded_writer ? " threaded writer" : " inline writer");
      // Both passes use the same `out`, and OTP1 the same `enc` too. A file left from the first
      // pass could be taken for the second one's result.
      std::filesystem::remove(enc);
      std::filesystem::remove(out);
    }
  }
}

}  // namespace
}  // namespace qs
