/*
 * Checks the usage log of a pad: a 96-byte OTPL header, which catalogue bytes may follow, with a
 * counter of how much of the pad is taken. reserve_otp_range checks the log against the caller's
 * identity, adds the requested length to the counter and writes the header back; the caller then
 * owns the range from previous up to header.used. The tests give it absent, empty, full, damaged
 * and foreign logs and compare file bytes before and after, since a refused request must change
 * nothing. The last test calls it from two processes at once, whose ranges must not overlap.
 */
#include "key_pad/pad_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using test::slurp;
using test::spit;

LogIdentity identity() {
  LogIdentity id;
  for (int i = 0; i < 16; ++i) id.key_uid[i] = static_cast<std::uint8_t>(i + 1);
  id.key_name = {'D', 'E', 'M', 'O', '0', '0', '0', '1'};
  id.dongle_name = {'L', 'O', 'C', 'A', 'L', 'P', 'A', 'D'};
  return id;
}

TEST(LogHeader, RoundTripAndFileName) {
  LogHeader h = fresh_log_header(identity());
  h.used = 12345;
  // Nonzero values in both reserved fields, so that a parser or builder that dropped them would
  // fail the round trip.
  h.reserved[3] = 9;
  h.reserved_u32 = 77;
  auto bytes = build_otpl_header(h);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "OTPL");
  // The value that reserve_otp_range insists on as key_start.
  EXPECT_EQ(get_u64le(bytes, 40), 128u);
  auto back = parse_otpl_header(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->used, 12345u);
  EXPECT_EQ(back->reserved, h.reserved);
  EXPECT_EQ(back->reserved_u32, 77u);
  EXPECT_EQ(build_otpl_header(*back), bytes);
  // Upper-case hex behind a leading dot.
  EXPECT_EQ(otpl_file_name(identity().key_uid), ".0102030405060708090A0B0C0D0E0F10.otpl");
}

TEST(LogHeader, ErrorsInCheckOrder) {
  auto good = build_otpl_header(fresh_log_header(identity()));
  EXPECT_EQ(parse_otpl_header(std::span(good).first(95)).error().display(), "wrong size expected=96 found=95");
  auto b = good;
  b[0] = 'X';
  // Magic and version are both wrong now, and the magic is the one reported.
  b[4] = 3;
  EXPECT_EQ(parse_otpl_header(b).error().debug(), "BadMagic(\"OTPL\")");
  b = good;
  b[4] = 3;
  EXPECT_EQ(parse_otpl_header(b).error().debug(), "BadVersion(3)");
  b = good;
  b[5] = 0xff;  // reserved bytes after the version are not checked...
  b[50] ^= 1;   // ...but the checksum covers them
  auto r = parse_otpl_header(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_checksum());
}

TEST(Reserve, SequenceOnAbsentLog) {
  test::TempDir t;
  auto log = t / "x.otpl";
  // The log doesn't exist yet; the first reservation creates it and gets [0, 10), the next one
  // [10, 15).
  auto a = reserve_otp_range(log, identity(), 10, 1000);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->previous, 0u);
  EXPECT_EQ(a->header.used, 10u);
  auto b = reserve_otp_range(log, identity(), 5, 1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->previous, 10u);
  EXPECT_EQ(b->header.used, 15u);
  auto before = slurp(log);
  // A request for nothing reports the current position and leaves the file as it is, byte for
  // byte.
  auto z = reserve_otp_range(log, identity(), 0, 1000);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->previous, 15u);
  EXPECT_EQ(slurp(log), before);
  // The mask keeps the nine read, write and execute bits; a log created here is for its owner
  // alone.
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Reserve, CapacityBoundary) {
  test::TempDir t;
  auto log = t / "x.otpl";
  // Leaves 10 of 100 free: 11 more would make 101 and is refused, exactly 10 is granted.
  ASSERT_TRUE(reserve_otp_range(log, identity(), 90, 100));
  auto before = slurp(log);
  auto over = reserve_otp_range(log, identity(), 11, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::Other);
  EXPECT_EQ(over.error().text, "OTP usage exceeds capacity: requested 90 + 11 > 100");
  EXPECT_EQ(slurp(log), before);
  auto exact = reserve_otp_range(log, identity(), 10, 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->header.used, 100u);
  // The counter stands at 100, so the sum would wrap to 99 and pass the capacity test. The
  // overflow therefore has to be caught before the comparison.
  auto overflow = reserve_otp_range(log, identity(), UINT64_MAX, UINT64_MAX);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text, "OTP usage counter overflow");
}

TEST(Reserve, UsablePadLenKeepsTheReservedTail) {
  // The last 4096 bytes are held back. A pad no longer than that has 0 usable bytes; a plain
  // unsigned subtraction would wrap to a huge length for 10.
  EXPECT_EQ(usable_pad_len(20971520), 20971520u - 4096u);
  EXPECT_EQ(usable_pad_len(4096), 0u);
  EXPECT_EQ(usable_pad_len(10), 0u);
}

TEST(Reserve, CatalogueAndReservedBytesSurvive) {
  test::TempDir t;
  auto log = t / "x.otpl";
  LogHeader h = fresh_log_header(identity());
  h.used = 7;
  h.reserved.fill(0xAB);
  h.reserved_u32 = 0xDEADBEEF;
  auto head = build_otpl_header(h);
  std::vector<std::uint8_t> file(head.begin(), head.end());
  // Bytes that vary with position, so that a shifted catalogue would show as well as a lost one.
  for (int i = 0; i < 300; ++i) file.push_back(static_cast<std::uint8_t>(i * 7));
  spit(log, file);

  auto r = reserve_otp_range(log, identity(), 3, 1000);
  ASSERT_TRUE(r) << r.error().text;
  auto after = slurp(log);
  ASSERT_EQ(after.size(), file.size());
  // Everything after the header must be the same, which rules out rewriting the log as a bare
  // header.
  EXPECT_TRUE(std::equal(after.begin() + 96, after.end(), file.begin() + 96));
  auto parsed = parse_otpl_header(std::span(after).first(96));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->used, 10u);
  EXPECT_EQ(parsed->reserved, h.reserved);
  EXPECT_EQ(parsed->reserved_u32, 0xDEADBEEFu);
}

TEST(Reserve, RefusesDamagedAndForeignLogsUntouched) {
  test::TempDir t;
  auto good = build_otpl_header(fresh_log_header(identity()));
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  std::vector<Case> cases;
  // A log that ends inside its header is an error, even at a single byte; an empty one is treated
  // as new, as EmptyLogStartsFresh shows.
  cases.push_back({"cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 50),
                   "parse log header: Io(\"failed to fill whole buffer\")"});
  cases.push_back({"one byte", {0x4f}, "parse log header: Io(\"failed to fill whole buffer\")"});
  {
    auto b = good;
    // The stored checksum at offset 92 is left stale; it covers the 92 bytes before it.
    b[60] ^= 1;
    std::uint32_t computed = fnv1a32(std::span(b).first(92));
    cases.push_back({"checksum",
                     {b.begin(), b.end()},
                     "parse log header: BadChecksum { expected: " + std::to_string(computed) +
                         ", found: " + std::to_string(get_u32le(b, 92)) + " }"});
  }
  {
    LogHeader other = fresh_log_header(identity());
    other.key_uid[0] ^= 0xff;
    // Built with a matching checksum, so the header parses and the comparison with the caller's
    // identity is what refuses it. The key_start case below works the same way.
    auto b = build_otpl_header(other);
    cases.push_back({"uid", {b.begin(), b.end()}, "OTP log header key UID mismatch"});
  }
  {
    LogHeader other = fresh_log_header(identity());
    other.key_start = 256;
    auto b = build_otpl_header(other);
    cases.push_back({"start", {b.begin(), b.end()}, "OTP log header key_start mismatch: expected 128 got 256"});
  }
  for (const auto& c : cases) {
    auto log = t / (c.name + ".otpl");
    spit(log, c.bytes);
    auto r = reserve_otp_range(log, identity(), 1, 1000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(slurp(log), c.bytes) << c.name;
  }
}

TEST(Reserve, EmptyLogStartsFresh) {
  test::TempDir t;
  auto log = t / "x.otpl";
  // An existing file of zero bytes: it gets a new header and nothing else, 96 bytes in all.
  spit(log, {});
  auto r = reserve_otp_range(log, identity(), 4, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->previous, 0u);
  EXPECT_EQ(slurp(log).size(), 96u);
}

// Two processes with four threads each reserve concurrently on one log: every
// range is disjoint from every other and together they cover [0, total).
TEST(Reserve, ConcurrentProcessesAndThreadsGetDisjointRanges) {
  test::TempDir t;
  const auto log = t / "shared.otpl";
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;  // 800 reservations: enough for the threads and processes to interleave

  // Runs in both processes and leaves its ranges in a file, because after the fork the child's
  // memory is no longer shared with the parent.
  auto run_workers = [&](const std::filesystem::path& out) {
    // Sized before the threads start, and each thread appends to its own element, so the results
    // need no lock.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < kPerThread; ++k) {
          // Lengths run from 1 to 5, so neighbouring ranges differ in size and a wrong start can't
          // hide behind a fixed step.
          std::uint64_t n = 1 + static_cast<std::uint64_t>((i * 7 + k) % 5);
          auto r = reserve_otp_range(log, identity(), n, UINT64_MAX / 2);
          // A failed worker just stops; the count of 800 ranges checked at the end reveals the
          // missing ones, also those of the child.
          if (!r) return;
          got[i].emplace_back(r->previous, r->header.used);
        }
      });
    for (auto& th : threads) th.join();
    std::ofstream f(out);
    for (auto& v : got)
      for (auto [a, b] : v) f << a << ' ' << b << '\n';
  };

  // Forked before any worker exists, since a child process starts with the forking thread alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The output stream is closed when this returns. That matters because _exit runs no
    // destructors; it also keeps the child from going on with the test run.
    run_workers(t / "child.txt");
    ::_exit(0);
  }
  run_workers(t / "parent.txt");
  int status = 0;
  // The child must have ended before its file is read, or ranges could still be missing from it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> all;
  for (auto name : {"child.txt", "parent.txt"}) {
    std::ifstream f(t / name);
    std::uint64_t a, b;
    while (f >> a >> b) all.emplace_back(a, b);
  }
  ASSERT_EQ(all.size(), 2u * kThreads * kPerThread);
  // Pairs sort by their start, which puts the ranges in pad order whoever reserved them.
  std::sort(all.begin(), all.end());
  std::uint64_t expect = 0;
  for (auto [a, b] : all) {
    // Each range has to start where the one before it ended. A larger start would be a gap, a
    // smaller one an overlap: [0, 3) must be followed by [3, ...).
    ASSERT_EQ(a, expect);
    ASSERT_GT(b, a);
    expect = b;
  }
  auto h = read_otpl_header_at(log);
  ASSERT_TRUE(h);
  // The counter in the log equals the end of the last range, so no reservation was counted without
  // being handed out.
  EXPECT_EQ(h->used, expect);
}

}  // namespace
}  // namespace qs
