/*
 * Reads generated bytes back through read_whole_file and read_whole_fd and compares them in full,
 * once from files of chosen sizes and once from a pipe filled by a second thread.
 */
#include "files/whole_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/fd.hpp"
#include "support/key_files.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

std::vector<std::uint8_t> byte_pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The i / 251 term breaks the 256-byte repeat of i * 7: byte 0 is 0 but byte 8192 is 32, so a
  // repeated or swapped piece shows.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(WholeFile, ReadsEveryByteAroundThePieceSizes) {
  test::TempDir dir;
  for (std::size_t n : {0, 1, 8191, 8192, 8193, 100000}) {
    const auto p = dir / std::to_string(n);
    test::spit(p, byte_pattern(n));
    auto got = read_whole_file(p);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, byte_pattern(n)) << n;
  }
  EXPECT_EQ(read_whole_file(dir / "missing").error().kind, ErrorKind::NotFound);
}

// What is there beyond the size measured at the start (a file that grew; a
// pipe, which measures 0) is read on to its end.
TEST(WholeFile, ReadsOnPastTheMeasuredSize) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const auto bytes = byte_pattern(3 * 8192 + 77);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += 1000)
      (void)write_all(write_end.get(), std::span(bytes).subspan(at, std::min<std::size_t>(1000, bytes.size() - at)));
    // Closing the write end is what gives the reader its end of input; without it the read would
    // wait forever.
    write_end.reset();
  });
  auto got = read_whole_fd(read_end.get());
  writer.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, bytes);
}

}  // namespace
}  // namespace qs
