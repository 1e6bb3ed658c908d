// Import into a vault in this process: the seed offset on an encrypted pad,
// the vault's own storage and other things the walk leaves out (sockets,
// character devices, a bind mount that loops back into the tree), the texts
// of a vault without a usable location, a mirror that takes no blob, and
// the vault mode of encrypt_with_reservation on the same road.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/runner_fixture.hpp"
#include "key_pad/key_header.hpp"
#include "support/pad_keys.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/vault_fixture.hpp"
#include "vault_ops/import_test_support.hpp"
#include "vault_ops/import_walk.hpp"
#include "vault_ops/vault_import.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::files_under;
using test::random_bytes;
using test::slurp;
using test::spit;
using vault_test::WriteFaultScope;

class VaultImport : public test::VaultOpsTest {
 protected:
  fs::path src = location("src");
  std::uint64_t vault = 0;

  Answer import(const std::vector<std::string>& paths) {
    return call("import_into_vault", {{"vaultId", vault}, {"paths", paths}});
  }
  std::vector<std::string> tree_names() {
    std::vector<std::string> out;
    for (const auto& n : reply("get_vault_tree", {{"vaultId", vault}})) out.push_back(n["text"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t blobs_at(const fs::path& loc) {
    std::size_t n = 0;
    for (const auto& p : files_under(vault_folder(loc, vault))) n += p.extension() == ".blob";
    return n;
  }
};

// The slice of a file's seed lies inside the pad's logical bytes, clear of
// their last 32, also on an encrypted pad, whose file on disk is longer.
TEST_F(VaultImport, TheSeedOffsetStaysInsideTheLogicalPad) {
  test::PadKeysScope scope(app_->services().secrets);
  constexpr std::size_t kPad = 1024;
  key_ = test::write_key_file(key_path(), {.pad_len = kPad, .form = test::PadForm::Encrypted});
  const std::uint64_t logical = kKeyHeaderLen + kPad;
  ASSERT_GT(fs::file_size(key_path()), logical);  // draws up to its size minus 96 would reach the tail
  test::KeyAt key = test::key_at(key_path());
  std::uint64_t low = ~std::uint64_t{0}, high = 0;
  for (int i = 0; i < 20'000; ++i) {
    auto at = choose_seed_offset(key);
    ASSERT_TRUE(at) << at.error();
    low = std::min(low, *at);
    high = std::max(high, *at);
  }
  EXPECT_EQ(low, 128u);
  EXPECT_EQ(high, logical - 96);  // 929 values, 20,000 draws: the top is met
  auto slice = read_file_seed_slice(key, high);
  ASSERT_TRUE(slice) << slice.error();
  EXPECT_TRUE(std::equal(slice->span().begin(), slice->span().end(), key_.logical.begin() + high));

  // A file imported on this pad comes back whole.
  rescan();
  const fs::path loc = location("a");
  vault = create_vault({loc});
  const auto plain = random_bytes(3000);
  spit(src / "f.bin", plain);
  ASSERT_TRUE(import({(src / "f.bin").string()}).ok);
  auto tree = reply("get_vault_tree", {{"vaultId", vault}});
  ASSERT_EQ(tree.size(), 1u);
  const std::uint64_t seed = tree[0]["data"]["start_offset"].get<std::uint64_t>();
  EXPECT_TRUE(seed >= 128 && seed <= logical - 96) << seed;
  Json r = reply("decrypt_vault_objects",
                 {{"vaultId", vault}, {"fileObjectIdsHex", {"1"}}, {"destPath", (dir_ / "out").string()}});
  EXPECT_EQ(slurp(dir_ / "out" / "folder" / "f.bin"), plain) << r.dump();
}

TEST_F(VaultImport, TheWalkLeavesOutTheVaultsOwnStorage) {
  plug_key();
  // The primary location lies inside the folder that is imported.
  const fs::path store = src / "store";
  fs::create_directories(store);
  const fs::path mirror = location("mirror");
  vault = create_vault({store, mirror});
  spit(src / "x.txt", random_bytes(10));
  fs::create_directories(src / "empty");
  ASSERT_EQ(import({src.string()}).text, "null");
  EXPECT_EQ(tree_names(), (std::vector<std::string>{"empty", "orvune", "src", "store", "x.txt"}));
  EXPECT_EQ(blobs_at(store), 1u);
  EXPECT_EQ(blobs_at(mirror), 1u);

  // Given at the top, the storage or a folder inside it is left out.
  const auto before = files_under(vault_folder(store, vault));
  ASSERT_EQ(import({vault_folder(store, vault).string(), node_folder(vault_folder(mirror, vault)).string()}).text,
            "null");
  EXPECT_EQ(files_under(vault_folder(store, vault)), before);
}

// A socket or a character device is nothing to import, inside a folder or
// given at the top: read, the one would fail the import and the other
// would stand in the vault as a file.
TEST_F(VaultImport, SocketsAndCharacterDevicesStayOut) {
  plug_key();
  const fs::path loc = location("a");
  vault = create_vault({loc});
  const fs::path box = src / "Box";
  fs::create_directories(box);
  spit(box / "kept.txt", random_bytes(10));
  ASSERT_EQ(::mknod((box / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(::mknod((src / "top-socket").c_str(), S_IFSOCK | 0600, 0), 0);
  // The null device: read, it would give an empty file.
  if (::mknod((box / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
    GTEST_SKIP() << "no character devices can be made here: " << std::strerror(errno);
  ASSERT_EQ(::mknod((src / "top-null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);

  ASSERT_EQ(import({box.string(), (src / "top-socket").string(), (src / "top-null").string()}).text, "null");
  EXPECT_EQ(tree_names(), (std::vector<std::string>{"Box", "kept.txt"}));
  EXPECT_EQ(blobs_at(loc), 1u);
}

// A folder bind-mounted inside its own tree is entered once: the walk does
// not import the tree a second time below itself. The mount
// lives in a private mount namespace of a child process that imports.
TEST_F(VaultImport, ABindMountThatLoopsIsEnteredOnce) {
  plug_key();
  const fs::path loc = location("a");
  vault = create_vault({loc});
  const fs::path top = src / "Top";
  fs::create_directories(top / "sub" / "loop");
  spit(top / "a.txt", random_bytes(10));
  spit(top / "sub" / "b.txt", random_bytes(20));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(top.c_str(), (top / "sub" / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    ::alarm(60);
    const bool mounted = fs::exists(top / "sub" / "loop" / "a.txt");
    auto ok = import_into_vault(state(), secrets(), vault, std::nullopt, {top.string()});
    if (!ok) std::fprintf(stderr, "import: %s\n", ok.error().c_str());
    ::_exit(mounted && ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the import did not end";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no bind mount in a private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree_names(), (std::vector<std::string>{"Top", "a.txt", "b.txt", "sub"}));
  EXPECT_EQ(blobs_at(loc), 2u);
}

TEST_F(VaultImport, NothingIsAskedOfAKeyDriveForNothingToImport) {
  vault = 3;  // no key drive at all
  spit(src / "a.orvx", random_bytes(5));
  spit(src / "B.OrVx", random_bytes(5));
  EXPECT_EQ(import({}).text, "null");
  EXPECT_EQ(import({(src / "a.orvx").string(), " ", (src / "B.OrVx").string()}).text, "null");
  spit(src / "plain.txt", random_bytes(5));
  EXPECT_EQ(import({(src / "plain.txt").string()}).text, "no MASTER key dongle available");
}

TEST_F(VaultImport, AVaultWithoutAUsableLocation) {
  plug_key();
  const fs::path gone = location("gone");
  vault = create_vault({gone});
  fs::remove_all(gone);
  spit(src / "f.txt", random_bytes(5));
  fs::create_directories(src / "Folder");
  EXPECT_EQ(import({(src / "Folder").string(), (src / "f.txt").string()}).text,
            "No active and online storage locations are available for this vault.");
  EXPECT_EQ(import({(src / "f.txt").string(), (src / "Folder").string()}).text,
            "No active and online storage locations are available for this vault. Please ensure at least one "
            "configured location is online.");
  // A folder named by blanks alone is refused by the folder body.
  fs::create_directories(src / "  ");
  const std::uint64_t other = create_vault({location("good")});
  EXPECT_EQ(call("import_into_vault", {{"vaultId", other}, {"paths", {(src / "  ").string()}}}).text,
            "folder name must not be empty");
}

// A mirror whose blob does not land gets no node that would point at it.
TEST_F(VaultImport, AMirrorThatTakesNoBlobTakesNoNode) {
  plug_key();
  const fs::path a = location("a"), b = location("b");
  vault = create_vault({a, b});
  fs::remove_all(blob_folder(vault_folder(b, vault)));
  spit(blob_folder(vault_folder(b, vault)), std::vector<std::uint8_t>{1});
  spit(src / "f.txt", random_bytes(5));
  ASSERT_EQ(import({(src / "f.txt").string()}).text, "null");
  std::size_t nodes_a = 0, nodes_b = 0;
  for (const auto& p : files_under(node_folder(vault_folder(a, vault)))) nodes_a += p.extension() == ".node";
  for (const auto& p : files_under(node_folder(vault_folder(b, vault)))) nodes_b += p.extension() == ".node";
  EXPECT_EQ(nodes_a, 2u);  // the root and the file
  EXPECT_EQ(nodes_b, 1u);  // the root alone
  EXPECT_EQ(blobs_at(a), 1u);
}

// A batch whose writes fail at any one step stores the files before the
// failure and none after it (their copies go in place side by side), each
// whole at every location that took it: no node without its blob, and no
// node at the mirror that the primary lacks.
TEST_F(VaultImport, ABatchThatFailsPartWayStoresTheFilesBeforeTheFailureOnly) {
  plug_key();
  std::vector<std::string> paths, names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("f" + std::to_string(i) + ".txt");
    spit(src / names.back(), random_bytes(100 + i));
    paths.push_back((src / names.back()).string());
  }
  auto file_nodes = [&](const fs::path& loc) {
    std::set<std::uint64_t> out;
    for (const fs::path& rel : files_under(node_folder(vault_folder(loc, vault)))) {
      const std::uint64_t id = std::stoull(rel.stem().string(), nullptr, 16);
      if (auto node = file_node(loc, vault, id)) {
        EXPECT_TRUE(fs::exists(blob_path(vault_folder(loc, vault), id, node->blob_id))) << rel;
        out.insert(id);
      }
    }
    return out;
  };
  int failures = 0;
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    const fs::path a = location("a" + std::to_string(fail_at)), b = location("b" + std::to_string(fail_at));
    vault = create_vault({a, b});
    std::atomic<int> seen = 0;
    Answer r;
    {
      WriteFaultScope faults([&](WriteStep s) { return s == WriteStep::TmpRename && seen++ == fail_at ? EIO : 0; });
      r = import(paths);
    }
    if (seen <= fail_at) break;  // every write went through
    failures += !r.ok;
    std::vector<std::string> stored;
    for (const std::string& n : tree_names())
      if (n.starts_with("f")) stored.push_back(n);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, std::vector(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(stored.size())));
    EXPECT_EQ(r.ok, stored.size() == names.size()) << r.text;
    const auto at_a = file_nodes(a), at_b = file_nodes(b);
    EXPECT_EQ(at_a.size(), stored.size());
    EXPECT_TRUE(std::includes(at_a.begin(), at_a.end(), at_b.begin(), at_b.end()));
  }
  EXPECT_GT(failures, 6);
}

// The batches of one import go in one after another, the next one sealed
// while the one before is put in place: a failure in a later batch keeps
// every batch before it, stores its own files up to the failure, and leaves
// nothing of the batch sealed behind it. The renames of a batch of 128 files
// at two locations: the primary's blobs, the mirror's, the primary's nodes,
// the mirror's.
TEST_F(VaultImport, AFailureInALaterBatchKeepsTheBatchesBeforeItAndNothingAfter) {
  plug_key();
  constexpr int kFiles = 300, kBatch = 128, kRenames = 4 * kBatch;
  std::vector<std::string> paths, names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(fmt::format("f{:03}.txt", i));
    spit(src / names.back(), random_bytes(10 + i % 7));
    paths.push_back((src / names.back()).string());
  }
  struct Case {
    int fail_at;           // the rename that fails
    std::size_t at_least;  // the files of the batches before it
  };
  for (const Case c :
       {Case{kRenames + 60, kBatch}, Case{kRenames + 2 * kBatch + 60, kBatch}, Case{2 * kRenames + 20, 2 * kBatch}}) {
    SCOPED_TRACE(c.fail_at);
    const fs::path a = location("a" + std::to_string(c.fail_at)), b = location("b" + std::to_string(c.fail_at));
    vault = create_vault({a, b});
    std::atomic<int> seen = 0;
    Answer r;
    {
      WriteFaultScope faults([&](WriteStep s) { return s == WriteStep::TmpRename && seen++ == c.fail_at ? EIO : 0; });
      r = import(paths);
    }
    EXPECT_FALSE(r.ok);
    std::vector<std::string> stored;
    for (const std::string& n : tree_names())
      if (n.starts_with("f")) stored.push_back(n);
    EXPECT_GE(stored.size(), c.at_least);
    EXPECT_LT(stored.size(), std::min<std::size_t>(c.at_least + kBatch, kFiles));
    EXPECT_EQ(stored, std::vector(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(stored.size())));
    std::size_t file_nodes_at_a = 0;
    for (const fs::path& rel : files_under(node_folder(vault_folder(a, vault))))
      file_nodes_at_a += file_node(a, vault, std::stoull(rel.stem().string(), nullptr, 16)).has_value();
    EXPECT_EQ(file_nodes_at_a, stored.size());
    EXPECT_LE(blobs_at(b), blobs_at(a));
  }
}

// A sealed file holds a temporary file open at every location, and the next
// batch is sealed while one is put in place: on many locations the batches
// are smaller, so an import stays within the descriptors a process has.
TEST_F(VaultImport, AnImportOnFourLocationsStaysWithinFewDescriptors) {
  plug_key();
  constexpr int kFiles = 300;
  std::vector<fs::path> locs;
  for (const char* n : {"a", "b", "c", "d"}) locs.push_back(location(n));
  vault = create_vault(locs);
  for (int i = 0; i < kFiles; ++i) spit(src / fmt::format("f{:03}.txt", i), random_bytes(10));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    rlimit few{};
    ::getrlimit(RLIMIT_NOFILE, &few);
    few.rlim_cur = 700;  // each batch of 128 files would hold 512 at once, and the one sealed behind it 512 more
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(77);
    auto ok = import_into_vault(state(), secrets(), vault, std::nullopt, {src.string()});
    if (!ok) std::fprintf(stderr, "import: %s\n", ok.error().c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the import did not end";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no lower descriptor limit here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree_names().size(), kFiles + 1u);  // the folder and its files
  for (const fs::path& loc : locs) EXPECT_EQ(blobs_at(loc), std::size_t{kFiles}) << loc;
}

// encrypt_with_reservation's vault mode stores a file of several pieces
// that decrypts to the same bytes.
TEST_F(VaultImport, EncryptIntoAVaultStreamsTheSameEntry) {
  plug_key();
  const fs::path a = location("a"), b = location("b");
  vault = create_vault({a, b});
  const auto plain = random_bytes((std::size_t{3} << 20) + 5);
  spit(src / "big.bin", plain);
  Json r = reply("encrypt_with_reservation",
                 {{"filePath", (src / "big.bin").string()}, {"vaultId", vault}, {"filenameMode", "ocv3"}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["file_size"], 0);
  const fs::path node = r["output_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(node));
  EXPECT_EQ(blobs_at(b), 1u);
  Json d =
      reply("decrypt_vault_objects",
            {{"vaultId", vault}, {"fileObjectIdsHex", {node.stem().string()}}, {"destPath", (dir_ / "out").string()}});
  EXPECT_EQ(slurp(dir_ / "out" / "big.bin"), plain) << d.dump();
}

}  // namespace
}  // namespace qs
