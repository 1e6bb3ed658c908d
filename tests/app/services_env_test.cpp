/*
 * Checks that split_volume_list cuts a colon-separated list into paths without sorting them:
 * "/b:/a" keeps /b first, and a list of colons alone gives no paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/services_env.hpp"

namespace qs {
namespace {

TEST(SplitVolumeList, EmptyPartsAreSkippedAndOrderKept) {
  struct Case {
    std::string list;
    std::vector<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"", {}}, {":::", {}}, {"/a", {"/a"}}, {"/b:/a", {"/b", "/a"}}, {":/a::/b:", {"/a", "/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_volume_list(c.list), c.want) << "'" << c.list << "'";
}

}  // namespace
}  // namespace qs
