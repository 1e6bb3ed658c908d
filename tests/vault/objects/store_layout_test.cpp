/*
 * Pins down how vault paths are spelled and how a file is replaced through a temporary that is
 * created, written, flushed and renamed. The write tests work in a TempDir and mostly list the
 * folder afterwards, since a listing shows leftovers that a return value would not. Failures come
 * from real obstacles, such as a folder at the target, or from a WriteFaultScope, whose effect
 * ends with its block so that later writes run undisturbed.
 */
#include "vault/objects/store_layout.hpp"
#include "files/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/file_helpers.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

using test::bytes_of;

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;
using vault_test::names_in;
using vault_test::WriteFaultScope;

// Ids are padded to 16 hex digits, and the folders above them come from the leading digits: one
// pair for a node, two pairs of the file id for a blob. File 2 therefore lands in o/00/00, not in
// a folder named after its last digits.
TEST(StoreLayout, PathsKeepLeadingZeros) {
  EXPECT_EQ(vault_folder("/data/loc", 5), fs::path("/data/loc/orvune/vault-0000000000000005"));
  // The text of each path is that of the names appended one by one, whatever
  // the vault folder's form.
  for (const fs::path& vault :
       {vault_folder("/data/loc", 5), fs::path("rel/v"), fs::path("v/"), fs::path("/"), fs::path("")}) {
    SCOPED_TRACE(vault.native());
    struct Case {
      fs::path got;
      const char* want;
    };
    const Case cases[] = {
        {node_path(vault, 0x1a2b3c4d5e6f7788), "n/1a/1a2b3c4d5e6f7788.node"},
        {node_path(vault, 1), "n/00/0000000000000001.node"},
        {blob_path(vault, 0x1a2b3c4d5e6f7788, 0xff), "o/1a/2b/1a2b3c4d5e6f7788/00000000000000ff.blob"},
        {blob_path(vault, 2, 0x10), "o/00/00/0000000000000002/0000000000000010.blob"},
        {blob_dir(vault, 0xabcdef0000000000), "o/ab/cd/abcdef0000000000"},
        {sys_folder(vault), "sys"},
    };
    // Compared as text, because fs::path equality goes by elements and would accept "v//n" for
    // "v/n". An empty vault path must give "n/1a/..." and the root "/n/1a/...".
    for (const auto& c : cases) EXPECT_EQ(c.got.native(), (vault / c.want).native());
  }
}

TEST(AtomicWrite, CreatesFoldersAndReplacesWithoutLeftovers) {
  TempDir dir;
  const fs::path vault = vault_folder(dir.path(), 9);
  const fs::path target = node_path(vault, 0xab00000000000001);
  ASSERT_TRUE(atomic_write_file(target, bytes_of("first"), kTagDirNode));
  EXPECT_EQ(slurp(target), bytes_of("first"));

  // The second write uses another tag and a longer content. The listing below must still hold one
  // name, so neither the tag nor a temporary file shows in the result.
  ASSERT_TRUE(atomic_write_file(target, bytes_of("second, longer"), kTagRenameNode));
  EXPECT_EQ(slurp(target), bytes_of("second, longer"));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"ab00000000000001.node"});

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Empty content is a valid write and must leave a file of size 0, not skip the work.
  const fs::path empty = dir / "empty.blob";
  ASSERT_TRUE(atomic_write_file(empty, {}, kTagBlob));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST(AtomicWrite, TemporaryNameIsInTheTargetsFolder) {
  TempDir dir;
  const fs::path target = dir / "x.node";
  std::string seen;
  // The hook looks at the folder just before the rename, while the
  // temporary file is there, and then makes the rename fail.
  {
    // Returning 0 lets a step go on, so the temporary file is already created, written and flushed
    // when the hook lists the folder.
    WriteFaultScope faults([&](WriteStep s) {
      if (s != WriteStep::TmpRename) return 0;
      for (const auto& n : names_in(dir.path())) seen += n;
      return EIO;
    });
    auto r = atomic_write_file(target, bytes_of("abc"), "blob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "replace '" + target.string() + "': " + errno_text(EIO));
  }
  // The names were joined without a separator, so a match of the whole string also shows that the
  // folder held exactly one entry. The tag passed to the write appears inside the name.
  EXPECT_TRUE(std::regex_match(seen, std::regex(R"(\.tmp\.blob\.[0-9a-f]{8}\.part)"))) << seen;
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, NoParentFolderOrAnEmbeddedNul) {
  auto r = atomic_write_file("/", bytes_of("x"), kTagNode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid path (no parent)");

  TempDir dir;
  spit(dir / "victim", bytes_of("keep"));
  // System calls stop reading a path at the NUL and would act on "victim" itself, so the path must
  // be refused before it reaches them. The one-character string is given its length because a
  // plain literal would end at the NUL.
  const std::string cut = (dir / "victim").string() + std::string("\0", 1) + "/orvune/x.node";
  r = atomic_write_file(fs::path(cut), bytes_of("x"), kTagNode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid path (contains NUL)");
  EXPECT_EQ(slurp(dir / "victim"), bytes_of("keep"));
}

TEST(AtomicWrite, FolderThatCannotBeCreated) {
  TempDir dir;
  spit(dir / "file", bytes_of("in the way"));
  // A regular file stands where a parent folder is needed. The error names the whole folder that
  // was wanted, and its reason is left open here.
  const fs::path target = dir / "file" / "sub" / "x.node";
  auto r = atomic_write_file(target, bytes_of("x"), kTagNode);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create dir '" + (dir / "file" / "sub").string() + "': ")) << r.error();
}

// A real rename failure: the target is a folder that is not empty.
TEST(AtomicWrite, RenameOntoAFolderFailsAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "x.node";
  // By the time the rename fails the temporary file is complete, so this covers the clean-up after
  // the last step without any injected fault.
  fs::create_directories(target / "inside");
  auto r = atomic_write_file(target, bytes_of("x"), kTagNode);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("replace '" + target.string() + "': ")) << r.error();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.node"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// Each step made to fail leaves the old target (or none) and no temporary file.
TEST(AtomicWrite, FaultAtEachStepLeavesTheOldFileOrNone) {
  struct Case {
    WriteStep step;
    const char* text;
  };
  const Case cases[] = {
      {WriteStep::TmpCreate, "create tmp '"},
      {WriteStep::TmpWrite, "write tmp '"},
      {WriteStep::TmpFlush, "flush tmp '"},
      {WriteStep::TmpRename, "replace '"},
  };
  for (const auto& c : cases) {
    // Each step is tried with and without an earlier file, eight runs in all, each in a folder of
    // its own so that no leftovers carry over.
    for (bool existed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "step " << int(c.step) << " existed " << existed);
      TempDir dir;
      const fs::path target = dir / "n" / "ab" / "x.node";
      if (existed) {
        ASSERT_TRUE(atomic_write_file(target, bytes_of("old bytes"), kTagNode));
      }
      {
        // The chosen step fails with EIO, which is why the message must end with that text. The
        // scope closes before the retry further down, which would otherwise fail too.
        WriteFaultScope faults({c.step});
        auto r = atomic_write_file(target, bytes_of("new"), kTagNode);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
        EXPECT_TRUE(r.error().ends_with(errno_text(EIO))) << r.error();
      }
      if (existed) {
        EXPECT_EQ(slurp(target), bytes_of("old bytes"));
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"x.node"});
      } else {
        EXPECT_TRUE(names_in(target.parent_path()).empty());
      }
      // The same write goes through once nothing fails.
      ASSERT_TRUE(atomic_write_file(target, bytes_of("new"), kTagNode));
      EXPECT_EQ(slurp(target), bytes_of("new"));
    }
  }
}

TEST(AtomicWrite, AsksAboutEveryStepInOrder) {
  TempDir dir;
  // An empty set fails nothing and only records which steps were asked about.
  WriteFaultScope faults(std::set<WriteStep>{});
  ASSERT_TRUE(atomic_write_file(dir / "x.blob", bytes_of("abc"), kTagBlob));
  // The flush has to come before the rename: the other way round, a crash could leave the target's
  // name on content that never reached the disk.
  EXPECT_EQ(faults.asked(), (std::vector<WriteStep>{WriteStep::TmpCreate, WriteStep::TmpWrite, WriteStep::TmpFlush,
                                                    WriteStep::TmpRename}));
}

}  // namespace
}  // namespace qs
