#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/paths.hpp"

namespace qs {
namespace {

TEST(ReplacePathSeparators, EverySlashAndBackslashBecomesAnUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"report.txt", "report.txt"},
      {"a/b", "a_b"},
      {R"(a\b)", "a_b"},
      {R"(/\/)", "___"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {R"(C:\Users\x)", "C:_Users_x"},
      {"//server/share/", "__server_share_"},
      // Multi-byte characters pass unchanged: their bytes are never "/" or "\".
      {"d\xc3\xa9j\xc3\xa0/vu \xe2\x82\xac", "d\xc3\xa9j\xc3\xa0_vu \xe2\x82\xac"},
      // Invalid UTF-8 and NUL bytes are not touched either.
      {std::string("x\xff/\0y", 5), std::string("x\xff_\0y", 5)},
      {" a / b ", " a _ b "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replace_path_separators(in), out) << in;
}

}  // namespace
}  // namespace qs
