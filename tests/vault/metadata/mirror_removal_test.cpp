/*
 * Checks that removing a vault's mirror deletes the vault folder, then the store folder around it
 * once that is empty, without following links out of the location. The fixture's tests arrange
 * links, neighbours or odd locators, call remove_vault_mirror_dirs, and compare the reported
 * folders with what is left on disk. A file outside the location serves as witness, since its
 * bytes must survive. The last test runs remove_tree_nofollow directly on files, folders and
 * links.
 */
#include "vault/metadata/mirror_removal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/remove_tree.hpp"
#include "support/file_helpers.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

using test::bytes_of;

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;

// A storage location with one vault folder holding a few store files, and a
// folder outside it whose content must survive every removal.
class MirrorRemovalTest : public ::testing::Test {
 protected:
  MirrorRemovalTest() {
    fs::create_directories(node_path(vault, 1).parent_path());
    spit(node_path(vault, 1), bytes_of("root"));
    fs::create_directories(blob_dir(vault, 0xabcd000000000000));
    spit(blob_path(vault, 0xabcd000000000000, 5), bytes_of("blob"));
    fs::create_directories(sys_folder(vault));
    fs::create_directories(outside / "deep");
    spit(outside / "deep" / "precious.txt", bytes_of("precious"));
  }

  void expect_outside_intact() { EXPECT_EQ(slurp(outside / "deep" / "precious.txt"), bytes_of("precious")); }

  TempDir dir;
  // Members are initialised in declaration order: locator needs dir, and vault and store need
  // locator.
  fs::path locator = dir / "loc";
  fs::path vault = vault_folder(locator, 3);
  fs::path store = locator / "orvune";
  fs::path outside = dir / "outside";
};

TEST_F(MirrorRemovalTest, LinksInsideTheVaultFolderAreUnlinkedNotEntered) {
  // The three links sit in different folders of the vault; entering one of them would delete the
  // outside content.
  fs::create_directory_symlink(outside, vault / "o" / "linked-folder");
  fs::create_symlink(outside / "deep" / "precious.txt", sys_folder(vault) / "linked-file");
  fs::create_directory_symlink(outside, node_path(vault, 1).parent_path() / "nested-link");

  const MirrorRemoval r = remove_vault_mirror_dirs(locator.string(), 3);
  EXPECT_TRUE(r.ok);
  // The vault comes first because the store can go only after its last vault folder has gone.
  EXPECT_EQ(r.removed_dirs, (std::vector<std::string>{vault.string(), store.string()}));
  EXPECT_TRUE(r.fs_errors.empty());
  EXPECT_FALSE(fs::exists(store));
  // The locator folder itself stays, even with nothing left in it.
  EXPECT_TRUE(fs::exists(locator));
  expect_outside_intact();
}

TEST_F(MirrorRemovalTest, AVaultFolderThatIsALinkIsUnlinked) {
  // The real folder has to go first, or the link could not take its name.
  fs::remove_all(vault);
  fs::create_directory_symlink(outside, vault);
  const MirrorRemoval r = remove_vault_mirror_dirs(locator.string(), 3);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.removed_dirs, (std::vector<std::string>{vault.string(), store.string()}));
  // symlink_status looks at the link itself. Following it would also give false for a link that is
  // still there but has lost its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(vault)));
  expect_outside_intact();
}

TEST_F(MirrorRemovalTest, TheStoreFolderStaysWhileItHoldsAnything) {
  // Vault 4 is an empty folder, yet its presence alone keeps the store.
  fs::create_directories(vault_folder(locator, 4));
  MirrorRemoval r = remove_vault_mirror_dirs(locator.string(), 3);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.removed_dirs, std::vector<std::string>{vault.string()});
  EXPECT_TRUE(fs::exists(vault_folder(locator, 4)));

  // A vault folder that is not there: only the store folder is looked at.
  fs::remove(vault_folder(locator, 4));
  spit(store / "foreign.txt", bytes_of("x"));
  r = remove_vault_mirror_dirs(locator.string(), 3);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.removed_dirs.empty());
  EXPECT_TRUE(fs::exists(store / "foreign.txt"));

  fs::remove(store / "foreign.txt");
  // With the foreign file gone the store is empty, so a repeated call removes it although vault 3
  // no longer exists.
  r = remove_vault_mirror_dirs(locator.string(), 3);
  EXPECT_EQ(r.removed_dirs, std::vector<std::string>{store.string()});

  // Nothing left at all: nothing to do, nothing to report.
  r = remove_vault_mirror_dirs(locator.string(), 3);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.removed_dirs.empty());
}

TEST_F(MirrorRemovalTest, RelativeLocatorsAreNeverTouched) {
  // The same store relative to the working folder: nothing there may go.
  const fs::path before = fs::current_path();
  // Makes "loc" resolve to the real store, so accepting a relative locator would do visible
  // damage.
  fs::current_path(dir.path());
  // Puts the working folder back however the test body is left, and before the fixture's temporary
  // folder is destroyed.
  struct Restore {
    fs::path p;
    ~Restore() { fs::current_path(p); }
  } restore{before};

  // The last locator starts with a slash but holds a NUL. The length 6 keeps the byte after it;
  // without it the string would end at "/loc" and be an ordinary absolute path.
  for (const std::string& rel : std::vector<std::string>{"loc", "./loc", "C:\\loc", std::string("/loc\0x", 6)}) {
    const MirrorRemoval r = remove_vault_mirror_dirs(rel, 3);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.removed_dirs.empty());
    EXPECT_EQ(r.fs_errors, std::vector<std::string>{"location locator is not an absolute path: '" + rel + "'"});
  }
  EXPECT_TRUE(fs::exists(node_path(vault, 1)));
}

TEST(RemoveTree, RemovesFilesFoldersAndLinksAlike) {
  TempDir dir;
  fs::create_directories(dir / "t/a/b/c");
  spit(dir / "t/a/b/c/f", bytes_of("x"));
  spit(dir / "target", bytes_of("t"));
  // One link has a target and the next has none; both must go, and the target must keep its bytes.
  fs::create_symlink(dir / "target", dir / "t/a/l");
  fs::create_symlink(dir / "missing", dir / "t/dangling");
  ASSERT_TRUE(remove_tree_nofollow(dir / "t"));
  EXPECT_FALSE(fs::exists(dir / "t"));
  EXPECT_EQ(slurp(dir / "target"), bytes_of("t"));

  ASSERT_TRUE(remove_tree_nofollow(dir / "target"));
  EXPECT_FALSE(fs::exists(dir / "target"));
  // A missing path is an error at this level, whereas the mirror removal treats an absent vault
  // folder as nothing to do.
  EXPECT_EQ(remove_tree_nofollow(dir / "target").error(), ENOENT);
}

}  // namespace
}  // namespace qs
