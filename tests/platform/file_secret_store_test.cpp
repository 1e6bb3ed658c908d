// The file store's own rules: where it lives, its permissions, what it refuses,
// and that a failed write leaves the old value and no temporary behind.
#include "platform/file_secret_store.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/libsecret_secret_store.hpp"
#include "platform/secret_store_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using test::mode_of;
using test::read_text;
using test::write_text;

namespace fs = std::filesystem;
using qs::test::fails_with;
using qs::test::holds;
using qs::test::succeeds;
using Kind = SecretStoreErrorKind;

// Lists every entry, hidden ones included, so a leftover temporary shows up whatever it is called.
// Sorted because directory order is unspecified.
std::vector<std::string> store_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or unsets environment variables for one scope.
class EnvOverride {
 public:
  // Keeps the pointer to the name and doesn't copy it, so the name must outlive the object; the
  // tests pass literals.
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the variable changes, since a later setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Puts back the old value, or unsets the variable if it wasn't set before. An empty old value is
  // restored as empty, not as unset.
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without CAP_DAC_OVERRIDE even root obeys a folder's mode bits. Capabilities
// belong to the thread, so this drops it for the calling thread only.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    // If the capabilities can't be read, active_ stays false, nothing is dropped and the
    // destructor does nothing.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface passes 64 capability bits as two 32-bit structures. The bit for
    // CAP_DAC_OVERRIDE is in the first.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Clears just the effective bit. The permitted set keeps it, which is what allows the
    // destructor to raise it again.
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutDacOverride() {
    // Restores the saved sets, but only if the drop succeeded.
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Process id 0 stands for the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// Gives each test a fresh store in its own temporary folder. The members initialize in order:
// folder_ needs dir_, and store_ needs folder_. None of them creates the store's folder, so a test
// can first put something else in its place.
class FileSecretStoreTest : public testing::Test {
 protected:
  qs::test::TempDir dir_;
  fs::path folder_ = dir_ / "data" / "quillstave" / "secrets";
  FileSecretStore store_{folder_};
  // Has a zero byte and bytes above 0x7f, which treating the value as text could cut short or
  // change.
  SecretBytes key_ = qs::test::bytes_of({0, 1, 2, 3, 0xfe, 0xff});
};

// An absolute XDG_DATA_HOME wins. An empty, unset or relative one falls back to .local/share under
// HOME, and without a usable HOME there is no folder.
TEST(FileSecretStoreFolder, FollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"/x/data", "/h", "/x/data/quillstave/secrets"},
      {"", "/h", "/h/.local/share/quillstave/secrets"},
      {"relative/data", "/h", "/h/.local/share/quillstave/secrets"},
      {std::nullopt, "/h", "/h/.local/share/quillstave/secrets"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    // Both variables are set or unset in each round and restored at its end, so neither the real
    // environment nor the previous case leaks in.
    EnvOverride xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    auto folder = FileSecretStore::default_folder();
    if (c.expected) {
      ASSERT_TRUE(folder) << folder.error().text;
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      EXPECT_FALSE(folder);
    }
  }
}

TEST(SecretStoreFactory, ChoosesTheStoreFromTheVariable) {
  qs::test::TempDir data;
  // Points the data folder at a temporary one, so the file store chosen below doesn't refer to the
  // user's real data.
  EnvOverride xdg("XDG_DATA_HOME", data.path().string());
  {
    EnvOverride choice("QUILLSTAVE_SECRET_STORE", std::nullopt);
    auto store = make_secret_store_from_env();
    ASSERT_TRUE(store) << store.error();
    // The cast gives null if the factory made another kind of store, so this checks the type and
    // not just that there is one.
    EXPECT_NE(dynamic_cast<LibsecretSecretStore*>(store->get()), nullptr);
  }
  {
    EnvOverride choice("QUILLSTAVE_SECRET_STORE", "");
    auto store = make_secret_store_from_env();
    ASSERT_TRUE(store) << store.error();
    // An empty value counts as unset and doesn't lead to an error.
    EXPECT_NE(dynamic_cast<LibsecretSecretStore*>(store->get()), nullptr);
  }
  {
    EnvOverride choice("QUILLSTAVE_SECRET_STORE", "file");
    auto store = make_secret_store_from_env();
    ASSERT_TRUE(store) << store.error();
    auto* file = dynamic_cast<FileSecretStore*>(store->get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->folder(), data.path() / "quillstave" / "secrets");
    EXPECT_FALSE(fs::exists(file->folder())) << "made before the first store";
  }
  // The value must match exactly: another case or a leading space is refused. An unknown value is
  // an error and doesn't fall back to the default store, so a typing mistake can't silently change
  // where secrets go.
  for (const char* unknown : {"File", "memory", "keyring", " file"}) {
    EnvOverride choice("QUILLSTAVE_SECRET_STORE", unknown);
    auto store = make_secret_store_from_env();
    ASSERT_FALSE(store) << unknown;
    // The message has to name the variable so that the user knows what to correct.
    EXPECT_NE(store.error().find("QUILLSTAVE_SECRET_STORE"), std::string::npos) << store.error();
  }
}

TEST_F(FileSecretStoreTest, StoreMakesPrivateFolderAndFileAndLeavesNoTemporary) {
  ASSERT_TRUE(succeeds(store_.store("PadFekV1_00", key_.span())));
  ASSERT_TRUE(succeeds(store_.store("PadFekV1_00", key_.span())));  // a replacement leaves nothing either
  EXPECT_EQ(mode_of(folder_), 0700u);
  // The parent folder was created by the store as well and gets the same private mode.
  EXPECT_EQ(mode_of(folder_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(folder_ / "PadFekV1_00"), 0600u);
  // Exactly one entry after two stores means that both temporaries were renamed or removed.
  EXPECT_EQ(store_entries(folder_), std::vector<std::string>{"PadFekV1_00"});
}

TEST_F(FileSecretStoreTest, LoadAndRemoveDoNotMakeTheFolder) {
  EXPECT_TRUE(fails_with(store_.load("absent"), Kind::NotFound));
  // Removing an absent value succeeds, while loading one is NotFound.
  EXPECT_TRUE(succeeds(store_.remove("absent")));
  // Checks the topmost folder of the chain, so not even a parent was created by the load or the
  // removal.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(FileSecretStoreTest, OthersLoseAccessToAnExistingFolder) {
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  // Storing tightens a folder that was already there with mode 0755, instead of accepting it as it
  // is.
  ASSERT_TRUE(succeeds(store_.store("v", key_.span())));
  EXPECT_EQ(mode_of(folder_), 0700u);
}

TEST_F(FileSecretStoreTest, RefusesASymlinkedFolder) {
  const fs::path real = dir_ / "elsewhere";
  fs::create_directories(real);
  fs::create_directories(folder_.parent_path());
  fs::create_directory_symlink(real, folder_);
  // Gives the link's target a file under the value's name, which a store that followed the link
  // would load, overwrite or delete.
  write_text(real / "v", "planted");

  // Storing and removing must both refuse and say why. The checks after the loop show that the
  // target folder is untouched.
  for (const auto& result : {store_.store("v", key_.span()), store_.remove("v")}) {
    ASSERT_TRUE(fails_with(result, Kind::Unavailable));
    EXPECT_NE(result.error().text.find("symbolic link"), std::string::npos) << result.error().text;
  }
  EXPECT_TRUE(fails_with(store_.load("v"), Kind::Unavailable));
  EXPECT_EQ(store_entries(real), std::vector<std::string>{"v"});
  EXPECT_EQ(read_text(real / "v"), "planted");
}

TEST_F(FileSecretStoreTest, RefusesAFolderOfAnotherUser) {
  // Changing a file's owner needs root, so the test is skipped for an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
  const auto stored = store_.store("v", key_.span());
  ASSERT_TRUE(fails_with(stored, Kind::Unavailable));
  EXPECT_NE(stored.error().text.find("another user"), std::string::npos) << stored.error().text;
  EXPECT_TRUE(fails_with(store_.load("v"), Kind::Unavailable));
  // The refusal comes before anything is written, so no temporary is left in the foreign folder
  // either.
  EXPECT_TRUE(store_entries(folder_).empty());
}

TEST_F(FileSecretStoreTest, ValuesThatAreNotRegularFilesAreOfTheWrongType) {
  fs::create_directories(folder_);
  fs::create_directory(folder_ / "dir");
  write_text(dir_ / "target", "text");
  fs::create_symlink(dir_ / "target", folder_ / "link");
  // A link to nothing would look like an absent value if it were followed. It has to be WrongType,
  // like the link that does resolve.
  fs::create_symlink(dir_ / "nowhere", folder_ / "dangling");
  // Opening a fifo for reading normally waits for a writer. There is none here, so a load that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"dir", "link", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fails_with(store_.load(name), Kind::WrongType));
  }
  // Storing over the link replaces the link, not what it points to.
  ASSERT_TRUE(succeeds(store_.store("link", key_.span())));
  // The value now sits in a regular file of its own, and the old target keeps its text.
  EXPECT_TRUE(holds(store_, "link", key_));
  EXPECT_EQ(read_text(dir_ / "target"), "text");
}

TEST_F(FileSecretStoreTest, FailedReplaceRemovesItsTemporary) {
  // A folder under the value's name can't be renamed over: the write fails late.
  fs::create_directories(folder_ / "v");
  const auto stored = store_.store("v", key_.span());
  // The temporary is already written when the rename onto the folder fails, so the store has to
  // clean it up. The single entry checked below shows that it did.
  ASSERT_TRUE(fails_with(stored, Kind::Other));
  EXPECT_NE(stored.error().text.find("replace"), std::string::npos) << stored.error().text;
  EXPECT_EQ(store_entries(folder_), std::vector<std::string>{"v"});
  EXPECT_TRUE(fs::is_directory(folder_ / "v"));
}

TEST_F(FileSecretStoreTest, StoreIntoAnUnwritableFolderFailsAndKeepsTheOldValue) {
  ASSERT_TRUE(succeeds(store_.store("v", key_.span())));
  // Without write permission on the folder no temporary can be created, although the value's own
  // file is still writable. The store leaves this mode as it is, since 0500 gives others no
  // access.
  ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
  const SecretBytes other = qs::test::bytes_of({7, 7, 7});
  {
    // Root would pass the permission check through CAP_DAC_OVERRIDE and the store would succeed.
    // The block ends before the old value is read back, so the capability is dropped only for the
    // failing call.
    WithoutDacOverride as_plain_user;
    const auto stored = store_.store("v", other.span());
    ASSERT_TRUE(fails_with(stored, Kind::Other));
    EXPECT_NE(stored.error().text.find("create temporary: Permission denied"), std::string::npos)
        << stored.error().text;
    // The message names the full path of the value, not just the folder.
    EXPECT_NE(stored.error().text.find((folder_ / "v").string()), std::string::npos) << stored.error().text;
  }
  // The old file was never opened for writing, so the first key is still complete.
  EXPECT_TRUE(holds(store_, "v", key_));
  EXPECT_EQ(store_entries(folder_), std::vector<std::string>{"v"});
}

TEST_F(FileSecretStoreTest, NamesCannotReachOutsideTheFolder) {
  ASSERT_TRUE(succeeds(store_.store("inside", key_.span())));
  // Covers a step up, an absolute path, the parent itself and a subfolder. All four are refused,
  // even the last, which would stay inside the folder.
  for (const char* name : {"../escape", "/tmp/escape", "..", "sub/escape"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fails_with(store_.store(name, key_.span()), Kind::Other));
  }
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "escape"));
  EXPECT_EQ(store_entries(folder_), std::vector<std::string>{"inside"});
  // The parent still holds just the store's folder, so nothing was written next to it.
  EXPECT_EQ(store_entries(folder_.parent_path()), std::vector<std::string>{"secrets"});
}

TEST_F(FileSecretStoreTest, RemoveZeroesTheBytesBeforeUnlinking) {
  ASSERT_TRUE(succeeds(store_.store("v", key_.span())));
  // A descriptor opened before the removal still reaches the file's bytes.
  const int fd = ::open((folder_ / "v").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(succeeds(store_.remove("v")));
  // Filled with 0xaa so that bytes the read didn't deliver can't pass for zeroes.
  std::vector<std::uint8_t> after(key_.size(), 0xaa);
  // The full count shows that the file kept its length: the bytes were overwritten, not cut off.
  EXPECT_EQ(::pread(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
  ::close(fd);
  EXPECT_EQ(after, std::vector<std::uint8_t>(key_.size(), 0));
  EXPECT_TRUE(store_entries(folder_).empty());
}

TEST_F(FileSecretStoreTest, RemoveLeavesAFileWithAnotherNameAlone) {
  ASSERT_TRUE(succeeds(store_.store("v", key_.span())));
  fs::create_hard_link(folder_ / "v", dir_ / "second-name");
  // Zeroing would also wipe the content under the second name, since both names share one file.
  // With another name present, removal drops just this name and leaves the bytes.
  ASSERT_TRUE(succeeds(store_.remove("v")));
  EXPECT_FALSE(fs::exists(folder_ / "v"));
  EXPECT_EQ(fs::file_size(dir_ / "second-name"), key_.size());
  EXPECT_NE(read_text(dir_ / "second-name"), std::string(key_.size(), '\0'));
}

// The warning comes once per process, however many stores are made.
TEST(FileSecretStoreChild, DISABLED_WarnsOnce) {
  // The DISABLED_ prefix keeps the test out of normal runs, and this check skips it if disabled
  // tests are run without the parent.
  if (!qs::test::is_child("warn-once")) GTEST_SKIP() << "runs as a child of FileSecretStoreWarning.SaysItIsWeakerOnce";
  qs::test::TempDir dir;
  // Creating the first store prints the warning; the second, in the same process, must stay
  // silent.
  FileSecretStore first(dir / "a");
  FileSecretStore second(dir / "b");
}

TEST(FileSecretStoreWarning, SaysItIsWeakerOnce) {
  // Needs a fresh process, because stores created by other tests in this one may already have used
  // up the single warning.
  const auto run = qs::test::run_child_test("FileSecretStoreChild.DISABLED_WarnsOnce", "warn-once");
  ASSERT_TRUE(qs::test::child_passed(run, "FileSecretStoreChild.DISABLED_WarnsOnce"));
  std::size_t lines = 0, at = 0;
  // Steps from one warning to the next and checks the wording of each. The search resumes at the
  // end of the line just read, so no line is counted twice; if that line has no newline, the next
  // search finds nothing and the loop ends.
  while ((at = run.output.find("[secret_store] warn: ", at)) != std::string::npos) {
    ++lines;
    const auto end = run.output.find('\n', at);
    const std::string line = run.output.substr(at, end - at);
    EXPECT_NE(line.find("file permissions alone"), std::string::npos) << line;
    at = end;
  }
  EXPECT_EQ(lines, 1u) << run.output;
}

}  // namespace
}  // namespace qs
