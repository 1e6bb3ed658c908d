#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/key_files.hpp"
#include "support/temp_dir.hpp"
#include "vault/objects/node_files.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Visit = std::pair<std::string, std::vector<std::uint8_t>>;

bool is_node_name(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".node" && p.stem() != "";
}

// The walk as one thread would make it, in the listing's order.
std::vector<Visit> reference_walk(const fs::path& vault) {
  std::vector<Visit> out;
  for (const auto& sub : fs::directory_iterator(node_folder(vault))) {
    if (sub.is_symlink() || !sub.is_directory()) continue;
    for (const auto& e : fs::directory_iterator(sub.path())) {
      if (!is_node_name(e.path()) || e.is_symlink() || !e.is_regular_file() || e.file_size() > 64 * 1024) continue;
      out.emplace_back(e.path().string(), test::slurp(e.path()));
    }
  }
  return out;
}

// Enough files and subfolders that the walk reads them in several batches,
// one of them cut in the middle of a subfolder: every file comes exactly
// once, in the listing's order, with its own bytes; what is not a node file
// is passed over.
TEST(NodeWalk, ManyBatchesGiveEveryFileOnceInListingOrder) {
  test::TempDir dir;
  const fs::path vault = vault_folder(dir.path(), 9);
  auto put = [&](const fs::path& p, std::size_t size, std::uint8_t fill) {
    fs::create_directories(p.parent_path());
    test::spit(p, std::vector<std::uint8_t>(size, fill));
  };
  std::size_t made = 0;
  for (std::uint64_t id = 2; made < 3000; id += 0x00f1'0000'0000'0000ull / 37, ++made)
    put(node_path(vault, id), 20 + made % 300, static_cast<std::uint8_t>(made));
  const fs::path crowded = node_folder(vault) / "ab";
  const NodeBatchLimits limits{.files = 1000, .folders = 16};
  for (std::size_t i = 0; i < limits.files + 150; ++i)
    put(crowded / fmt::format("{:016x}.node", 0xab00'0000'0000'0000ull + i), 40, static_cast<std::uint8_t>(i));
  put(crowded / "UPPER.NODE", 7, 1);
  put(crowded / "not-a-node.txt", 7, 2);
  put(crowded / "large.node", 64 * 1024 + 1, 3);
  fs::create_directories(crowded / "folder.node");
  fs::create_symlink(crowded / "UPPER.NODE", crowded / "link.node");
  fs::create_directory_symlink(crowded, node_folder(vault) / "zz");

  const std::vector<Visit> expected = reference_walk(vault);
  ASSERT_GT(expected.size(), limits.files + 3000);
  std::vector<Visit> seen;
  for_each_node_file(vault, [&](const fs::path& p, std::span<const std::uint8_t> b) {
    seen.emplace_back(p.string(), std::vector<std::uint8_t>(b.begin(), b.end()));
  });
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected);

  // In batches small enough that one is cut in the middle of a subfolder and
  // others by their count of folders: the slots of each batch are filled at
  // most once each (a file that cannot be read leaves its slot empty), all
  // below the batch's count, and taken in slot order they are the same walk.
  std::vector<std::size_t> batches;
  std::vector<std::optional<Visit>> slots(limits.files);
  std::mutex lock;
  std::vector<Visit> batched;
  read_node_files_in_batches(
      vault,
      [&](std::size_t slot, const fs::path& p, std::span<const std::uint8_t> b) {
        std::lock_guard held(lock);
        ASSERT_LT(slot, slots.size());
        EXPECT_FALSE(slots[slot].has_value()) << slot;
        slots[slot].emplace(p.string(), std::vector<std::uint8_t>(b.begin(), b.end()));
      },
      [&](std::size_t count) {
        EXPECT_LE(count, limits.files);
        for (std::size_t i = 0; i < slots.size(); ++i) {
          if (i >= count) {
            EXPECT_FALSE(slots[i].has_value()) << i;
          }
          if (slots[i]) batched.push_back(std::move(*slots[i]));
          slots[i].reset();
        }
        batches.push_back(count);
      },
      limits);
  EXPECT_TRUE(batched == expected);
  EXPECT_GE(batches.size(), 3u);
}

TEST(NodeWalk, AMissingOrUnreadableNodeFolderGivesNothing) {
  test::TempDir dir;
  int visits = 0;
  for_each_node_file(dir / "nowhere", [&](const fs::path&, std::span<const std::uint8_t>) { ++visits; });
  test::spit(node_folder(dir.path()), std::vector<std::uint8_t>{1});
  for_each_node_file(dir.path(), [&](const fs::path&, std::span<const std::uint8_t>) { ++visits; });
  EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace qs
