/*
 * Exercises sealing a plaintext once into staged copies and then committing them one location at a
 * time: seal, commit_primary, then commit_mirror by index. The fixture builds a vault over three
 * locations and blocks the third, so a test has two that can take a blob and one that must fail.
 * Results are judged on disk as well as by return value, by counting regular files and reading the
 * blobs back.
 */
#include "vault/objects/staged_blob.hpp"

#include <fcntl.h>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "files/write_faults.hpp"
#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

std::size_t files_below(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) ++n;
  return n;
}

class StagedBlobTest : public test::VaultOpsTest {
 protected:
  fs::path a = location("a"), b = location("b"), c = location("c");
  std::uint64_t vault = 0;
  // Three pieces and 11 bytes more, so the length is not a multiple of the piece size and the
  // stream has to end on a partial piece.
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(3 * kBlobStreamPiece + 11);
  SecretBytes key = os_random_secret(32);

  // The vault must exist before its third location is blocked, because the folder to block is
  // named after the vault id.
  void SetUp() override {
    plug_key();
    vault = create_vault({a, b, c});
    ASSERT_NE(vault, 0u);
    os_random(plain);
    spit(dir_ / "plain.bin", plain);
    // The third location cannot take a blob: a file stands where its blob folder goes.
    fs::remove_all(blob_folder(vault_folder(c, vault)));
    spit(blob_folder(vault_folder(c, vault)), std::vector<std::uint8_t>{1});
  }
  // Asks for a new nonce on each call, so a test that compares sealed bytes must keep one head and
  // use it on both sides.
  BlobHead head() const {
    return {
        .vault_id = vault, .file_id = 0x51, .blob_id = 0x77, .payload_len = plain.size(), .nonce = random_blob_nonce()};
  }
  fs::path blob_at(const fs::path& loc) const { return blob_path(vault_folder(loc, vault), 0x51, 0x77); }
};

// One seal, every copy identical and opening to the plaintext; nothing is
// visible before its commit, and a mirror that cannot be written is left out.
TEST_F(StagedBlobTest, CopiesAppearOnlyAsTheyAreCommitted) {
  auto ctx = open_vault_context(state(), secrets(), vault, {});
  ASSERT_TRUE(ctx) << ctx.error();
  const std::size_t before = files_below(vault_folder(a, vault)) + files_below(vault_folder(b, vault));
  auto in = open_fd(dir_ / "plain.bin", O_RDONLY);
  const BlobHead h = head();
  auto staged = StagedBlob::seal(ctx->copies(), ctx->key_uid(), h, key.span(), in->get());
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_EQ(files_below(vault_folder(a, vault)) + files_below(vault_folder(b, vault)), before);

  ASSERT_TRUE(staged->commit_primary());
  EXPECT_TRUE(fs::exists(blob_at(a)));
  EXPECT_FALSE(fs::exists(blob_at(b)));
  // The blocked location still counts: mirror 0 is b and mirror 1 is c.
  ASSERT_EQ(staged->mirror_count(), 2u);
  EXPECT_TRUE(staged->commit_mirror(0));
  EXPECT_FALSE(staged->commit_mirror(1));
  EXPECT_EQ(slurp(blob_at(a)), slurp(blob_at(b)));
  EXPECT_EQ(slurp(blob_at(a)), *encrypt_blob(key.span(), test::test_uid(), h, plain));
}

TEST_F(StagedBlobTest, AFailedSealOrAnUncommittedBlobLeavesNothing) {
  auto ctx = open_vault_context(state(), secrets(), vault, {});
  ASSERT_TRUE(ctx) << ctx.error();
  const std::size_t before = files_below(vault_folder(a, vault)) + files_below(vault_folder(b, vault));
  {
    auto in = open_fd(dir_ / "plain.bin", O_RDONLY);
    auto staged = StagedBlob::seal(ctx->copies(), ctx->key_uid(), head(), key.span(), in->get());
    ASSERT_TRUE(staged);
  }
  BlobHead longer = head();
  // Claims one byte more than the file holds, so the seal runs out of input.
  longer.payload_len += 1;
  auto in = open_fd(dir_ / "plain.bin", O_RDONLY);
  auto failed = StagedBlob::seal(ctx->copies(), ctx->key_uid(), longer, key.span(), in->get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, BlobStreamError::Step::Input);

  // A hook returns the errno to fail a step with, or 0 to let it pass. Sealing still succeeds, as
  // the flush belongs to the commit.
  set_write_fault_hook_for_tests([](WriteStep s) { return s == WriteStep::TmpFlush ? EIO : 0; });
  auto again = open_fd(dir_ / "plain.bin", O_RDONLY);
  auto staged = StagedBlob::seal(ctx->copies(), ctx->key_uid(), head(), key.span(), again->get());
  ASSERT_TRUE(staged);
  auto committed = staged->commit_primary();
  set_write_fault_hook_for_tests({});
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().starts_with("flush tmp '")) << committed.error();
  // The failed blob is still in scope, so the commit itself must have removed its temporary file.
  EXPECT_EQ(files_below(vault_folder(a, vault)) + files_below(vault_folder(b, vault)), before);
}

}  // namespace
}  // namespace qs
