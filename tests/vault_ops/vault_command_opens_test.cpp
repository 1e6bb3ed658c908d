// How often one command on a vault's content opens the key file and reads
// the catalogue (the log that holds it), as the kernel sees it: a folder
// import of four folders and seven files, and the start of an edit session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_events.hpp"
#include "support/test_ids.hpp"
#include "vault_ops/edit/edit_session_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

class VaultCommandOpens : public test::EditSessionTest {
 protected:
  fs::path a = location("a"), b = location("b");
  std::uint64_t vault = 0;

  void SetUp() override {
    plug_key();
    vault = create_vault({a, b});
    ASSERT_NE(vault, 0u);
  }
};

TEST_F(VaultCommandOpens, AFolderImportOpensTheKeyFileOnceAndReadsTheCatalogueOnce) {
  // top/{1,2}, top/a/{3,4}, top/a/b/{5}, top/c/{6,7}: four folders, seven files.
  const fs::path top = location("top");
  int n = 0;
  for (const fs::path& folder : {top, top / "a", top / "a" / "b", top / "c"}) {
    fs::create_directories(folder);
    const int files = folder == top / "a" / "b" ? 1 : 2;
    for (int i = 0; i < files; ++i) test::spit(folder / ("f" + std::to_string(++n)), test::bytes_of("content"));
  }
  ASSERT_EQ(n, 7);
  test::OpenCounter key_opens(key_path());
  test::OpenCounter catalogue_reads(log_path());
  const Answer imported = call("import_into_vault", {{"vaultId", vault}, {"paths", {top.string()}}});
  ASSERT_TRUE(imported.ok) << imported.text;
  EXPECT_EQ(key_opens.opens(), 1);
  EXPECT_EQ(catalogue_reads.opens(), 1);
  EXPECT_EQ(reply("get_vault_tree", {{"vaultId", vault}}).size(), 11u);
}

TEST_F(VaultCommandOpens, AnEditSessionsStartOpensTheKeyFileOnce) {
  constexpr std::uint64_t kFile = 0x1234;
  seal_file({a, b}, vault, kFile, "notes.txt", "draft");
  test::OpenCounter key_opens(key_path());
  ASSERT_TRUE(start(vault, test::id_hex(kFile)).is_object());
  EXPECT_EQ(key_opens.opens(), 1);
}

}  // namespace
}  // namespace qs
