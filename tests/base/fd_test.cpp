/*
 * Exercises the descriptor helpers on real files in a temporary directory: an exact read that runs
 * past the end of the file, reads at an offset, and the error a failed open carries.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>

#include "support/temp_dir.hpp"

namespace qs {
namespace {

TEST(Fd, ReadExactReportsShortFile) {
  test::TempDir t;
  auto w = open_fd(t / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(w);
  const std::array<std::uint8_t, 3> three{1, 2, 3};
  ASSERT_TRUE(write_all(w->get(), three));
  ASSERT_TRUE(w->close());

  auto r = open_fd(t / "f", O_RDONLY);
  ASSERT_TRUE(r);
  std::array<std::uint8_t, 4> four{};
  auto res = read_exact(r->get(), four);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ(res.error().text, "failed to fill whole buffer");

  std::array<std::uint8_t, 2> two{};
  // The offset counts from the start of the file, so the short read above does not matter. Offset
  // 1 gives bytes 2 and 3; offset 2 leaves one byte for a two-byte buffer and fails.
  ASSERT_TRUE(pread_exact(r->get(), two, 1));
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 3);
  EXPECT_FALSE(pread_exact(r->get(), two, 2));
}

TEST(Fd, OpenMissingIsNotFound) {
  test::TempDir t;
  auto r = open_fd(t / "nope", O_RDONLY);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().context("open key file").text, "open key file: No such file or directory");
}

}  // namespace
}  // namespace qs
