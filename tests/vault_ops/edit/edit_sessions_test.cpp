// Edit sessions in this process with a recording opener and shortened
// intervals: the start and its refusals, write-backs after quiet, the
// editor's ways of saving, a MASTER drive that goes and comes back, the end
// of a session by the stop command and by the editor's exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crypto/base32.hpp"
#include "crypto/totp.hpp"
#include "support/test_ids.hpp"
#include "vault/objects/vault_lock.hpp"
#include "vault_ops/edit/edit_folders.hpp"
#include "vault_ops/edit/edit_registry.hpp"
#include "vault_ops/edit/edit_session_fixture.hpp"

namespace qs {
namespace {

using test::id_hex;

namespace fs = std::filesystem;
using test::eventually;
using test::save_as;

// The keys come in the order the object iterates them. The tests compare the result with an
// ordered list, so they hold the order of the reply's fields as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Sets or clears the file's immutable flag (chattr +i / -i); whether the
// file system took it.
bool set_immutable(const fs::path& p, bool on) {
  // A read-only descriptor is enough for the flag requests, and a symbolic link in the last place
  // is refused, so the flag cannot land on another file.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first because the later request replaces the whole set; starting
  // from zero would drop the file's other flags.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the immutable bit changes here, and the rest goes back as it was read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // False when the open, the reading or the setting of the flags failed. A caller that sets the
  // flag can then skip its test on a file system without support.
  return ok;
}

// Folders under the root, three levels down: the session folders.
std::vector<fs::path> session_folders(const fs::path& root) {
  // The iterator counts depth from zero: vault folders are at 0, file folders at 1 and session
  // folders at 2. Vault and file folders that were left empty are therefore not reported.
  std::vector<fs::path> out;
  // The iterator throws on a root that does not exist, which is the state before a first session
  // made it.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it.depth() == 2 && it->is_directory()) out.push_back(it->path());
  return out;
}

// Each test starts with one vault at two locations that holds one file, and drives the sessions
// through the application's commands. The base class ends whatever session a test leaves open, so
// a test that makes the final write-back impossible shortens its limit first.
class EditSessionsTest : public test::EditSessionTest {
 protected:
  // `a` is handed over first and is the primary, `b` is its mirror. Tests damage one or the other
  // to see which copy is used.
  fs::path a = location("a"), b = location("b");
  // Zero means no vault yet; `SetUp` stores the real id and refuses to go on with zero.
  std::uint64_t vault = 0;
  static constexpr std::uint64_t kFile = 0x1234;

  // The order matters: the drive comes before the vault, and the file is sealed last because its
  // key and its place depend on the vault's id. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    plug_key();
    vault = create_vault({a, b});
    ASSERT_NE(vault, 0u);
    seal_file({a, b}, vault, kFile, "report.TXT", "first draft");
  }

  Json started() { return start(vault, id_hex(kFile)); }
  fs::path working_of(const Json& s) { return fs::path(s["working_path"].get<std::string>()); }
  // Gives the whole answer and not just the parsed reply, because many tests expect the stop to be
  // refused and compare its text.
  Answer stop(std::uint64_t file = kFile) {
    return call("stop_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(file)}});
  }
  // Zero stands for a node that could not be read. A comparison of two of these values can
  // therefore also match when both reads failed, so the tests check the content besides.
  std::uint64_t blob_at(const fs::path& loc) {
    auto n = file_node(loc, vault, kFile);
    return n ? n->blob_id : 0;
  }
  // The count covers the whole test so far and not the lines since the last call: the second save
  // of a test has to wait for 2.
  bool synced(std::size_t count) { return wait_for_line("EDIT_WATCH_SYNC_OK", count); }
  // The file's row of list_edit_sessions as it was once it showed the status
  // (null when it never did). A watcher that retries clears the error while
  // it tries, so the row is read whole, at once.
  Json row_in_status(const std::string& status) {
    // The lambda fills this variable on each poll, so the row returned is the very one that
    // matched. A fresh request after the wait could already show another status.
    Json row;
    if (!eventually([&] {
          row = session_of(kFile);
          // `session_of` gives null while the file has no session, and the check for an object
          // comes first so that the status is looked up in a real row only.
          return row.is_object() && row["status"] == status;
        }))
      return Json();
    return row;
  }
};

TEST_F(EditSessionsTest, StartWritesThePlaintextIntoAPrivateFolderAndRegistersTheSession) {
  const Json s = started();
  ASSERT_TRUE(s.is_object());
  // The reply to a start has no status and no times; those fields belong to the list, whose keys
  // are checked further down.
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"vault_id", "vault_id_hex", "file_id", "file_id_hex", "session_id",
                                                  "original_name", "working_path"}));
  EXPECT_EQ(s["vault_id_hex"], id_hex(vault));
  EXPECT_EQ(s["file_id"], kFile);
  EXPECT_EQ(s["file_id_hex"], "0000000000001234");
  EXPECT_EQ(s["original_name"], "report.TXT");

  const fs::path working = working_of(s);
  EXPECT_EQ(test::slurp(working), test::bytes_of("first draft"));
  // The plaintext is readable and writable by its owner alone, and the folder around it can be
  // entered by its owner alone.
  EXPECT_EQ(test::mode_of(working), 0600u);
  EXPECT_EQ(test::mode_of(working.parent_path()), 0700u);
  // The three levels are the vault, the file and the session, each id in sixteen digits.
  // `session_folders` relies on this depth.
  EXPECT_EQ(working.parent_path(),
            sessions_root() / id_hex(vault) / id_hex(kFile) / s["session_id"].get<std::string>());
  // The extension keeps its capitals while the rest of the name is replaced, so the vault's file
  // name does not show in the path.
  EXPECT_TRUE(working.filename().string().starts_with("work-") && working.extension() == ".TXT") << working;
  EXPECT_EQ(opener_->files(), std::vector<fs::path>{working});

  const Json list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"session_id", "vault_id", "vault_id_hex", "file_id",
                                                        "file_id_hex", "original_name", "working_path", "created_unix",
                                                        "last_sync_unix", "status", "last_error"}));
  EXPECT_EQ(list[0]["status"], "opened");
  // Null until a first write-back, so a session that has stored nothing can be told from one that
  // has.
  EXPECT_TRUE(list[0]["last_sync_unix"].is_null());
  EXPECT_TRUE(list[0]["last_error"].is_null());
  EXPECT_EQ(list[0]["working_path"], s["working_path"]);

  // The watcher runs on its own thread, so its first line may come after the start has replied.
  // The comparisons below need it to be there.
  ASSERT_TRUE(wait_for_line("EDIT_WATCH_START"));
  const std::string ids = fmt::format("vault_id={} file_id={}", id_hex(vault), id_hex(kFile));
  EXPECT_EQ(tagged("EDIT_SESSION_START"), std::vector<std::string>{"EDIT_SESSION_START " + ids});
  EXPECT_EQ(tagged("EDIT_SESSION_DECRYPTED"),
            std::vector<std::string>{fmt::format("EDIT_SESSION_DECRYPTED {} working='{}'", ids, working.string())});
  EXPECT_EQ(tagged("EDIT_PROC_HANDLE_NONE"), std::vector<std::string>{"EDIT_PROC_HANDLE_NONE " + ids});
  EXPECT_EQ(tagged("EDIT_SESSION_OPENED"), std::vector<std::string>{"EDIT_SESSION_OPENED " + ids});
  EXPECT_EQ(tagged("EDIT_WATCH_START"),
            std::vector<std::string>{fmt::format("EDIT_WATCH_START {} path='{}'", ids, working.string())});
  // A start without trouble leaves standard error empty, and this holds for each line captured so
  // far.
  for (const auto& l : lines()) EXPECT_EQ(l.stream, EditLogStream::Out) << l.text;
  EXPECT_TRUE(tagged("EDIT_SYNC_START").empty()) << "nothing changed, nothing written back";
}

TEST_F(EditSessionsTest, ArgumentsAreReadBeforeAnythingElse) {
  // File 0xff is sealed so that the well-formed spellings at the end of the test find something to
  // open. Its name has no dot, which also covers a working copy without an extension.
  seal_file({a}, vault, 0xff, "notes", "n");
  struct Case {
    Json args;
    std::string text;
  };
  // The texts follow the steps of the reading. "0X1F" keeps its capital X, which is no digit; "0x"
  // loses its prefix and leaves nothing; blanks alone have a message of their own; a 1 with
  // sixteen zeros is 2^64, one more than 64 bits hold.
  const Case cases[] = {
      {{{"fileObjectIdHex", "ff"}}, "missing parameter: vaultId"},
      {{{"vaultId", vault}}, "missing parameter: fileObjectIdHex"},
      {{{"vaultId", vault}, {"fileObjectIdHex", nullptr}}, "missing parameter: fileObjectIdHex"},
      {{{"vaultId", vault}, {"fileObjectIdHex", "0X1F"}},
       "invalid fileObjectIdHex '0X1F': invalid digit found in string"},
      {{{"vaultId", vault}, {"fileObjectIdHex", "0x"}},
       "invalid fileObjectIdHex '0x': cannot parse integer from empty string"},
      {{{"vaultId", vault}, {"fileObjectIdHex", "   "}}, "fileObjectIdHex: empty hex string"},
      {{{"vaultId", vault}, {"fileObjectIdHex", "10000000000000000"}},
       "invalid fileObjectIdHex '10000000000000000': number too large to fit in target type"},
  };
  // Both commands have to refuse in the same words, so each row runs twice.
  for (const char* cmd : {"start_edit_session", "stop_edit_session"})
    for (const Case& c : cases) {
      Answer r = call(cmd, c.args);
      EXPECT_FALSE(r.ok) << cmd << " " << c.args.dump();
      EXPECT_EQ(r.text, c.text) << cmd << " " << c.args.dump();
    }
  // The refused starts printed no EDIT_SESSION_START and the refused stops no
  // EDIT_SESSION_STOP_REQUEST, so the reading of the arguments comes before the trace begins.
  EXPECT_TRUE(lines().empty()) << "no line before the arguments were read";
  EXPECT_TRUE(session_folders(sessions_root()).empty());

  // " 0x00ff ", "+ff" and 17 digits with a leading zero all name file 255.
  const Json s = start(vault, " 0x00ff ");
  // Trimmed to "0x00ff", then without its prefix "00ff", which is 255.
  EXPECT_EQ(s["file_id"], 0xffu);
  EXPECT_EQ(fs::path(s["working_path"].get<std::string>()).extension(), "") << "'notes' has no extension";
  // The refusal is the proof here: "+ff" was read as 255, the file whose session is already open.
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", "+ff"}}).text,
            "edit session already exists for this file");
  // A stop also succeeds when the file has no session, so this answer alone shows little. The
  // empty list after it shows that the 17 digits did reach file 255.
  EXPECT_TRUE(call("stop_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", "000000000000000ff"}}).ok);
  EXPECT_TRUE(sessions().empty());
}

TEST_F(EditSessionsTest, ASecondStartForTheSameFileLeavesOneSessionFolder) {
  const Json first = started();
  // Called directly and not through `started`, because the refusal's text is wanted.
  Answer again = call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "edit session already exists for this file");
  // Equal to the one folder of the first session, so the refused start either made no folder or
  // took its own away again, and left the first one alone.
  EXPECT_EQ(session_folders(sessions_root()), std::vector<fs::path>{working_of(first).parent_path()});
  EXPECT_EQ(sessions().size(), 1u);
  // The opener was asked once, so the refused start did not bring up a second editor.
  EXPECT_EQ(opener_->files().size(), 1u);
}

TEST_F(EditSessionsTest, NoMasterDriveAndLockedVaultsAreRefusedBeforeAnyFolderIsMade) {
  // Only a backup drive.
  plug_key(kRoleSlave);
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "Requires MASTER key dongle.");
  plug_key();
  // The drive is back, so this start gets past the first check and fails on the vault. An unknown
  // vault is reported as locked, with the reason behind it.
  EXPECT_EQ(call("start_edit_session", {{"vaultId", 99}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "Vault is locked: vault id not found");

  // A vault with a second factor that was not unlocked in this run.
  const Json setup = reply("setup_2fa_start", {{"vaultId", vault}});
  auto secret = base32_decode(setup["secret_base32"].get<std::string>());
  ASSERT_TRUE(secret);
  // A function and not a value, because the code depends on the time: it is used twice, and a code
  // computed once could have expired by the second use.
  const auto code = [&] { return totp_code_at(*secret, static_cast<std::uint64_t>(system_unix_seconds())); };
  // Confirming the second factor leaves the vault usable in this run, so the list of unlocked
  // vaults is emptied next to bring about the locked state.
  ASSERT_TRUE(call("setup_2fa_confirm", {{"vaultId", vault}, {"code", code()}}).ok);
  (void)state().unlocked_vaults.write([](UnlockedVaults& u) { u.clear(); });
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "Vault is locked (2FA required). Unlock it first.");
  // Not even the root exists, which shows that all three refusals came before any folder was made.
  EXPECT_FALSE(fs::exists(sessions_root())) << "no folder of any session";
  EXPECT_TRUE(opener_->files().empty());

  // The same start now passes, so the missing unlock was the one thing that stood in its way.
  ASSERT_TRUE(call("complete_unlock", {{"vaultId", vault}, {"code", code()}}).ok);
  EXPECT_EQ(started()["file_id"], kFile);
}

TEST_F(EditSessionsTest, AFileThatCannotBeOpenedLeavesNoSessionAndNoFolder) {
  // No node; a node of another file copied to this file's place; a folder.
  std::filesystem::copy_file(node_path(vault_folder(a, vault), kFile), node_path(vault_folder(a, vault), 0x2222));
  // A node that opens properly but describes a folder, so the refusal has to come from its kind
  // and not from its seal.
  put_node(a, vault, DirNode{vault, 0x3333, kRootDirId, "dir"});
  struct Case {
    std::uint64_t id;
    std::string prefix;
  };
  // The first prefix ends where the reason begins, since the reason comes from the failed read.
  // 0x2222 holds the copied node of 0x1234, whose ids do not match the place it lies in.
  const Case cases[] = {
      {0x9999, "read file node '0000000000009999': "},
      {0x2222, "File node belongs to a different vault/file id"},
      {0x3333, "open FileNode '0000000000003333': FileNode kind mismatch"},
  };
  for (const Case& c : cases) {
    Answer r = call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(c.id)}});
    EXPECT_FALSE(r.ok);
    // Compared by its beginning, because the rest of the text depends on why the read failed.
    EXPECT_TRUE(r.text.starts_with(c.prefix)) << r.text;
  }
  // A blob that does not open at any location: the working copy is removed
  // with its folder.
  for (const fs::path& loc : {a, b}) {
    auto blob = blob_path(vault_folder(loc, vault), kFile, 0x55);
    auto bytes = test::slurp(blob);
    // One changed bit is enough for the blob to be refused. Both locations are damaged, as the
    // start would otherwise fall back to the mirror.
    bytes.back() ^= 1;
    test::spit(blob, bytes);
  }
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "blob decrypt failed (wrong key/nonce/aad or tampered)");
  // The whole list is empty, so none of the four failed starts left a folder behind, whichever
  // step it had reached.
  EXPECT_TRUE(session_folders(sessions_root()).empty());
  EXPECT_TRUE(sessions().empty());
  EXPECT_TRUE(opener_->files().empty());
}

TEST_F(EditSessionsTest, APrimaryCopyThatFailsIsReadFromTheMirror) {
  // The primary's node sealed for another file, and its blob with a flipped
  // bit: the mirror's copies open, and the session starts from them.
  const fs::path node = node_path(vault_folder(a, vault), kFile);
  // Sealed under 0x2222 first and then copied over the place of 0x1234: the primary's node is
  // there, but it is not this file's.
  put_node(a, vault, test::test_file(vault, 0x2222, kRootDirId, "other"));
  std::filesystem::copy_file(node_path(vault_folder(a, vault), 0x2222), node, fs::copy_options::overwrite_existing);
  const fs::path blob = blob_path(vault_folder(a, vault), kFile, 0x55);
  auto bytes = test::slurp(blob);
  // The index needs a blob of at least 71 bytes; the content has only 11, so the sealed form
  // around it has to make up the rest.
  bytes[70] ^= 1;
  test::spit(blob, bytes);

  // Node and blob both fail at the primary, so this start needs the fallback twice.
  const Json s = started();
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s["original_name"], "report.TXT");
  EXPECT_EQ(test::slurp(working_of(s)), test::bytes_of("first draft"));
  // A file missing at the primary is not taken from the mirror.
  seal_file({b}, vault, 0x4444, "mirror only.txt", "x");
  // The mirror stands in for a copy that is present but fails. With no node at the primary the
  // file counts as absent, and the start is refused.
  EXPECT_TRUE(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", "4444"}})
                  .text.starts_with("read file node '0000000000004444': "));
}

TEST_F(EditSessionsTest, AnOpenerOrAThreadThatFailsTakesTheSessionAway) {
  // The opener runs after the plaintext was written, so this failure has a working copy and a
  // folder to take away.
  opener_->fail_files("no application for text/plain");
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "open failed: no application for text/plain");
  EXPECT_TRUE(session_folders(sessions_root()).empty());
  EXPECT_TRUE(sessions().empty());

  // A new recorder without the failure set above. It has to go into `opener_` and into the
  // services: the application calls the one, while the checks and the teardown ask the other.
  opener_ = std::make_shared<RecordingOpener>();
  app_->services().opener = opener_;
  // Stays in force until it is set to nothing again, so it covers both of the next starts.
  set_edit_thread_start_failure("Resource temporarily unavailable");
  // The opener has succeeded by now, and the session is still taken back when its watcher cannot
  // start, since nobody would write its edits back.
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "failed to spawn edit watcher thread: Resource temporarily unavailable");
  EXPECT_TRUE(session_folders(sessions_root()).empty());
  EXPECT_TRUE(sessions().empty());
  // With an editor's process its waiter is the first thread to start.
  opener_->hand_out_processes(true);
  // The message names the waiter this time, so the order of the two threads is held by the test.
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "failed to spawn edit process waiter thread: Resource temporarily unavailable");
  EXPECT_TRUE(session_folders(sessions_root()).empty());
  EXPECT_TRUE(sessions().empty());
  opener_->hand_out_processes(false);
  // Both switches have to be off before the last start: it would fail with the one, and have a
  // process to wait for with the other.
  set_edit_thread_start_failure(std::nullopt);
  EXPECT_EQ(started()["file_id"], kFile) << "the file can be edited again";
  // An undone start removes the working copy without the final write-back that a stop performs.
  EXPECT_TRUE(tagged("EDIT_SYNC_START").empty()) << "no failed start wrote anything back";
}

TEST_F(EditSessionsTest, AnEditIsWrittenBackOnceAsANewVersionAtEveryLocation) {
  const fs::path working = working_of(started());
  // Read before the save, because the watcher may replace the version at any moment after it.
  const std::uint64_t old_blob = blob_at(a);
  save_as(working, "second draft, longer");
  ASSERT_TRUE(synced(1));
  const Json s = session_of(kFile);
  EXPECT_EQ(s["status"], "opened");
  EXPECT_FALSE(s["last_sync_unix"].is_null());
  EXPECT_TRUE(s["last_error"].is_null());

  // Read at the primary and then expected at both locations: a write-back gives its new version
  // one id, not one for each location.
  const std::uint64_t new_blob = blob_at(a);
  EXPECT_NE(new_blob, old_blob);
  for (const fs::path& loc : {a, b}) {
    auto node = file_node(loc, vault, kFile);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->blob_id, new_blob);
    // "second draft, longer" has 20 bytes, the same number that the trace and the vault's tree
    // show further down.
    EXPECT_EQ(node->data_len, 20u);
    EXPECT_EQ(node->name, "report.TXT");
    // The start of the seed slice is unchanged, and `open_vault_file` derives the key from it, so
    // old and new blobs open with one key.
    EXPECT_EQ(node->file_seed_start_abs, test::kEditSeedAt) << "the same payload key";
    EXPECT_EQ(content_at(loc, vault, kFile), "second draft, longer");
    EXPECT_TRUE(fs::exists(blob_path(vault_folder(loc, vault), kFile, old_blob))) << "the old version stays";
  }
  const Json tree = reply("get_vault_tree", {{"vaultId", vault}});
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["data"]["data_len"], 20u);
  // Decrypted out of the vault, checked against the mirror: the new content.
  const fs::path out = dir_ / "out";
  // Goes through the ordinary command for taking files out, which knows nothing of sessions, so
  // the new version is proved to be a normal one.
  const Json decrypted = reply("decrypt_vault_objects",
                               {{"vaultId", vault}, {"fileObjectIdsHex", {id_hex(kFile)}}, {"destPath", out.string()}});
  ASSERT_EQ(decrypted.size(), 1u) << decrypted.dump();
  EXPECT_EQ(decrypted[0]["ok"], true) << decrypted.dump();
  EXPECT_EQ(test::slurp(out / "report.TXT"), test::bytes_of("second draft, longer"));

  // Compared as a whole list: one line for the change, however many polls passed during the quiet
  // time.
  EXPECT_EQ(tagged("EDIT_WATCH_PENDING"),
            std::vector<std::string>{
                fmt::format("EDIT_WATCH_PENDING vault_id={} file_id={} reason=changed", id_hex(vault), id_hex(kFile))});
  EXPECT_EQ(tagged("EDIT_SYNC_START"),
            std::vector<std::string>{
                fmt::format("EDIT_SYNC_START vault_id={} file_id={} bytes=20", id_hex(vault), id_hex(kFile))});
  EXPECT_EQ(tagged("EDIT_SYNC_ALLOC"),
            std::vector<std::string>{fmt::format("EDIT_SYNC_ALLOC vault_id={} file_id={} object_id={}", id_hex(vault),
                                                 id_hex(kFile), id_hex(new_blob))});
  const auto ok = tagged("EDIT_SYNC_OK");
  ASSERT_EQ(ok.size(), 1u);
  // The time in the trace is the time shown in the list, so both come from one value and not from
  // two looks at the clock.
  EXPECT_EQ(ok[0], fmt::format("EDIT_SYNC_OK vault_id={} file_id={} object_id={} ts={}", id_hex(vault), id_hex(kFile),
                               id_hex(new_blob), s["last_sync_unix"].get<std::uint64_t>()));

  // Nothing more without a further change.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms before this are some thirty polls of 10 ms and five times the quiet time of 60 ms,
  // enough for a mistaken second write-back to show.
  EXPECT_EQ(tagged("EDIT_SYNC_START").size(), 1u);
}

// A mirror where the new blob cannot be written keeps its old node, which
// names a blob it still holds: that location keeps the earlier version,
// readable, until a repair brings it up to date.
TEST_F(EditSessionsTest, AMirrorThatCannotTakeTheNewVersionKeepsTheOldOneReadable) {
  const fs::path working = working_of(started());
  const std::uint64_t old_blob = blob_at(a);
  // The folder that holds all of the file's blobs at the mirror, taken from the path of one of
  // them.
  const fs::path file_blobs = blob_path(vault_folder(b, vault), kFile, old_blob).parent_path();
  const fs::path moved = file_blobs.string() + ".aside";
  // Moved and not deleted, because the old blob is needed again to show that the old node still
  // opens.
  fs::rename(file_blobs, moved);
  test::spit(file_blobs, std::vector<std::uint8_t>{1});  // a file where the file's blob folder was
  save_as(working, "second draft");
  // The write-back counts as done although the mirror could not take it; the primary has the new
  // version.
  ASSERT_TRUE(synced(1));
  EXPECT_EQ(content_at(a, vault, kFile), "second draft");
  auto at_b = file_node(b, vault, kFile);
  ASSERT_TRUE(at_b);
  // The node changes only where its blob was written. A node naming the new blob here would leave
  // the mirror with a file it cannot open.
  EXPECT_EQ(at_b->blob_id, old_blob);
  // The plain file has to go first, since a folder cannot be renamed onto it.
  fs::remove(file_blobs);
  fs::rename(moved, file_blobs);
  EXPECT_EQ(content_at(b, vault, kFile), "first draft");
}

TEST_F(EditSessionsTest, SavesCloserThanTheQuietTimeAreWrittenBackOnce) {
  auto t = test::fast_edit_timings();
  // 1500 ms instead of 60, so that five saves in a row fall into one quiet time even on a slow
  // machine.
  t.quiet = std::chrono::milliseconds(1500);
  set_edit_timings(t);
  const fs::path working = working_of(started());
  std::string text = "v";
  // Each save appends one more plus sign, so the length grows from 2 to 6 and no save can pass for
  // the one before it.
  for (int i = 0; i < 5; ++i) save_as(working, text += "+");
  ASSERT_TRUE(synced(1));
  EXPECT_EQ(content_at(a, vault, kFile), "v+++++");
  // One line for the whole burst: a further change while one is pending restarts the waiting
  // without being reported again.
  EXPECT_EQ(tagged("EDIT_WATCH_PENDING").size(), 1u);
  EXPECT_EQ(tagged("EDIT_SYNC_START").size(), 1u);
}

TEST_F(EditSessionsTest, AnEditorThatDeletesAndRecreatesTheFileIsFollowed) {
  const fs::path working = working_of(started());
  fs::remove(working);
  // The watcher has to see the gap before the file comes back. Without the wait the new file could
  // be there by the next poll, and the reason would be `changed`.
  ASSERT_TRUE(eventually([&] { return !tagged("EDIT_WATCH_PENDING").empty(); }));
  save_as(working, "rewritten from scratch");
  ASSERT_TRUE(synced(1));
  EXPECT_EQ(content_at(b, vault, kFile), "rewritten from scratch");
  // The file's return adds no second line with `reason=changed`; it belongs to the change already
  // pending.
  EXPECT_EQ(tagged("EDIT_WATCH_PENDING"),
            std::vector<std::string>{
                fmt::format("EDIT_WATCH_PENDING vault_id={} file_id={} reason=missing", id_hex(vault), id_hex(kFile))});
}

// Editors that write the new content into a file beside the working copy
// and rename it over: at once, or after removing the working copy first.
TEST_F(EditSessionsTest, ASaveWrittenBesideAndRenamedOverIsWrittenBack) {
  const fs::path working = working_of(started());
  // In the same folder, so the rename stays within one file system and replaces the working copy
  // in one step. The session has to ignore this extra file.
  const fs::path beside = working.parent_path() / (".~" + working.filename().string() + ".part");
  struct Case {
    bool unlink_first;
    std::string content;
  };
  const Case cases[] = {{false, "renamed over the working copy"}, {true, "renamed in after the copy was removed"}};
  // The saves finished so far, which also gives the number of pending lines to wait for: the
  // second case starts at 1 and waits for the second line.
  std::size_t saves = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    test::spit(beside, test::bytes_of(c.content));
    if (c.unlink_first) {
      fs::remove(working);
      // Long enough for the watcher to find the working copy missing.
      ASSERT_TRUE(wait_for_line("EDIT_WATCH_PENDING", saves + 1));
    }
    fs::rename(beside, working);
    // The count goes up before the call, so the first round waits for one write-back and the
    // second for two.
    ASSERT_TRUE(synced(++saves));
    for (const fs::path& loc : {a, b}) EXPECT_EQ(content_at(loc, vault, kFile), c.content);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Two saves give two write-backs. The wait before this leaves time for a third, which the
  // renames must not cause.
  EXPECT_EQ(tagged("EDIT_SYNC_START").size(), 2u) << "one write-back a save";
  const std::string ids = fmt::format("vault_id={} file_id={}", id_hex(vault), id_hex(kFile));
  EXPECT_EQ(tagged("EDIT_WATCH_PENDING"), (std::vector<std::string>{"EDIT_WATCH_PENDING " + ids + " reason=changed",
                                                                    "EDIT_WATCH_PENDING " + ids + " reason=missing"}));
}

// A write-back waits for the vault's lock, which a command on the vault's
// nodes holds from its first read to its last write.
TEST_F(EditSessionsTest, AWriteBackWaitsForTheVaultsLock) {
  const fs::path working = working_of(started());
  // On the heap so that the lock can be given back in the middle of the test. When a check ends
  // the test early, the pointer still lets go before the fixture's teardown tries to store the
  // file.
  auto held = std::make_unique<VaultLock>(*VaultLock::take(vault, vault_folder(a, vault)));
  save_as(working, "saved while a command holds the vault");
  // This line is printed before the lock is waited for, which makes it the sign that the
  // write-back has reached the lock.
  ASSERT_TRUE(wait_for_line("EDIT_SYNC_START"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The new version gets its id under the lock. With the id chosen earlier, this line would
  // already be there.
  EXPECT_TRUE(tagged("EDIT_SYNC_ALLOC").empty()) << "no new version while the vault is held";
  // A session that waits for the lock shows as `syncing` and not as an error.
  EXPECT_EQ(session_of(kFile)["status"], "syncing");
  EXPECT_EQ(content_at(a, vault, kFile), "first draft");
  // Nothing is saved again after this: the waiting write-back has to go on by itself.
  held.reset();
  ASSERT_TRUE(synced(1));
  EXPECT_EQ(content_at(a, vault, kFile), "saved while a command holds the vault");
  EXPECT_EQ(session_of(kFile)["status"], "opened");
}

// The primary's vault folder gone (deleted by hand, a drive's content
// replaced): neither a start nor a write-back makes an empty vault there;
// both fail on the file's node.
TEST_F(EditSessionsTest, AVaultFolderGoneFromThePrimaryIsNeverMadeAgain) {
  auto t = test::fast_edit_timings();
  t.final_sync_limit = std::chrono::milliseconds(300);  // the end of the test cannot store the file
  set_edit_timings(t);
  // Sealed at both locations before the folder goes, so the refused start further down concerns a
  // file that the mirror still holds.
  seal_file({a, b}, vault, 0x77, "other.txt", "other");
  const fs::path working = working_of(started());
  const fs::path at_a = vault_folder(a, vault);
  // Renamed within the location, so the drive and the location itself stay reachable and only the
  // vault's folder is missing.
  fs::rename(at_a, a / "moved-away");

  save_as(working, "saved after the vault folder went");
  const Json failed = row_in_status("error");
  ASSERT_TRUE(failed.is_object());
  // The write-back reads the node before it writes, and that read is what stops it.
  EXPECT_TRUE(failed["last_error"].get<std::string>().starts_with("read file node '0000000000001234': "))
      << failed["last_error"];
  EXPECT_FALSE(fs::exists(at_a)) << "no vault folder made at the primary";
  // The failure at the primary ends the write-back before the mirror's turn, so the locations do
  // not drift apart.
  EXPECT_EQ(content_at(b, vault, kFile), "first draft") << "nothing reached the mirror";

  Answer other = call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(0x77)}});
  EXPECT_FALSE(other.ok);
  EXPECT_TRUE(other.text.starts_with("read file node '0000000000000077': ")) << other.text;
  // Checked once more, because a start takes its own way to the vault and could make the folder
  // too.
  EXPECT_FALSE(fs::exists(at_a));
  EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(EditSessionsTest, WithoutTheMasterDriveWriteBacksFailUntilItReturns) {
  const fs::path working = working_of(started());
  // The lambda returns the list by value, which gives a copy that outlasts the clearing and can be
  // put back later.
  auto drives = state().dongles.read([](const std::vector<DongleRecord>& l) { return l; });
  ASSERT_TRUE(drives);
  (void)state().dongles.write([](std::vector<DongleRecord>& l) { l.clear(); });
  save_as(working, "written while the key was away");
  const Json failed = row_in_status("error");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["last_error"], "Requires MASTER key dongle to sync edits.");
  // There was one save but two failures, so the watcher keeps the change pending after an error
  // and comes back to it by itself.
  ASSERT_TRUE(wait_for_line("EDIT_WATCH_SYNC_ERR", 2)) << "tried again";
  for (const auto& l : lines()) {
    if (l.text.starts_with("EDIT_WATCH_SYNC_ERR")) {
      EXPECT_EQ(l.stream, EditLogStream::Err);
    }
  }
  EXPECT_EQ(content_at(a, vault, kFile), "first draft");

  (void)state().dongles.write([&](std::vector<DongleRecord>& l) { l = *drives; });
  ASSERT_TRUE(synced(1));
  ASSERT_TRUE(eventually([&] { return session_of(kFile)["status"] == "opened"; }));
  // A success wipes the earlier error from the row, so the list does not show a trouble that is
  // over.
  EXPECT_TRUE(session_of(kFile)["last_error"].is_null());
  EXPECT_EQ(content_at(a, vault, kFile), "written while the key was away");
}

TEST_F(EditSessionsTest, ARenameOrADeleteMadeDuringTheSessionIsKept) {
  auto t = test::fast_edit_timings();
  t.final_sync_limit = std::chrono::milliseconds(300);  // the end of the test cannot store a deleted file
  set_edit_timings(t);
  const fs::path working = working_of(started());
  // Made through the ordinary command while the session is open; the session itself is not told of
  // it.
  ASSERT_TRUE(
      call("rename_vault_object", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}, {"newName", "final.txt"}})
          .ok);
  save_as(working, "after the rename");
  ASSERT_TRUE(synced(1));
  // The write-back takes the name from the node as it now stands. With the name from the session's
  // start it would undo the rename.
  for (const fs::path& loc : {a, b}) EXPECT_EQ(file_node(loc, vault, kFile)->name, "final.txt");

  // Nodes and blobs both go, while the working copy and its session stay.
  ASSERT_TRUE(call("delete_vault_objects", {{"vaultId", vault}, {"fileObjectIdsHex", {id_hex(kFile)}}}).ok);
  save_as(working, "after the delete, never stored");
  const Json failed = row_in_status("error");
  ASSERT_TRUE(failed.is_object());
  EXPECT_TRUE(failed["last_error"].get<std::string>().starts_with("read file node '0000000000001234': "));
  for (const fs::path& loc : {a, b}) {
    EXPECT_FALSE(fs::exists(node_path(vault_folder(loc, vault), kFile)));
    // The folder of the blobs is checked as well: a write-back that stored its blob before looking
    // at the node would have made it again.
    EXPECT_FALSE(fs::exists(blob_dir(vault_folder(loc, vault), kFile)));
  }
}

TEST_F(EditSessionsTest, StopStoresAFinalVersionRemovesTheFolderAndEndsTheSession) {
  const Json s = started();
  const fs::path working = working_of(s);
  const std::uint64_t old_blob = blob_at(a);
  Answer stopped = stop();
  ASSERT_TRUE(stopped.ok) << stopped.text;
  // A stop has nothing to report, so its answer is the JSON null.
  EXPECT_EQ(stopped.text, "null");
  EXPECT_NE(blob_at(a), old_blob) << "a new version even when nothing changed";
  // The final version reaches the mirror under the same id before the stop replies.
  EXPECT_EQ(blob_at(b), blob_at(a));
  EXPECT_EQ(content_at(b, vault, kFile), "first draft");
  // The session's own folder goes with all it holds, the plaintext included.
  EXPECT_FALSE(fs::exists(working.parent_path()));
  EXPECT_TRUE(fs::exists(working.parent_path().parent_path())) << "the emptied parents wait for the next start";
  EXPECT_TRUE(sessions().empty());

  const std::string ids = fmt::format("vault_id={} file_id={}", id_hex(vault), id_hex(kFile));
  EXPECT_EQ(tagged("EDIT_SESSION_STOP_REQUEST"),
            std::vector<std::string>{
                fmt::format("EDIT_SESSION_STOP_REQUEST {} reason=manual working='{}'", ids, working.string())});
  EXPECT_EQ(tagged("EDIT_FINAL_SYNC_START"),
            std::vector<std::string>{"EDIT_FINAL_SYNC_START " + ids + " reason=manual"});
  EXPECT_EQ(tagged("EDIT_FINAL_SYNC_OK").size(), 1u);
  EXPECT_EQ(tagged("EDIT_SESSION_CLEANED"), std::vector<std::string>{"EDIT_SESSION_CLEANED " + ids + " reason=manual"});
  // The watcher may notice the end after the stop has replied. Its last line has to be in before
  // the lines are counted below.
  ASSERT_TRUE(wait_for_line("EDIT_WATCH_STOP"));

  // A count and not a comparison of texts: one more line of any kind during the second stop would
  // show.
  const std::size_t before = lines().size();
  EXPECT_TRUE(stop().ok) << "no session: done at once";
  EXPECT_EQ(lines().size(), before) << "and nothing printed";
}

TEST_F(EditSessionsTest, AWorkingCopyGoneForGoodFailsTheStopAndKeepsTheSession) {
  auto t = test::fast_edit_timings();
  // Longer than the 100 ms between two waiting lines, so at least one of them can appear, and far
  // shorter than the 5000 ms that the test would otherwise wait.
  t.final_sync_limit = std::chrono::milliseconds(400);
  set_edit_timings(t);
  const fs::path working = working_of(started());
  fs::remove(working);
  Answer stopped = stop();
  EXPECT_FALSE(stopped.ok);
  // The text behind the colon is the last reason the final write-back met before its limit ran
  // out.
  EXPECT_EQ(stopped.text, "final sync failed (session not cleaned): working copy not stable yet");
  EXPECT_EQ(session_of(kFile)["status"], "error");
  // The list keeps the very text of the answer, so the reason can still be read after the reply is
  // gone.
  EXPECT_EQ(session_of(kFile)["last_error"], stopped.text);
  // The folder stays because the final version was not stored; removing it could destroy the last
  // copy of an edit.
  EXPECT_TRUE(fs::exists(working.parent_path()));
  EXPECT_FALSE(tagged("EDIT_FINAL_SYNC_WAIT").empty());
  for (const auto& l : lines()) {
    if (l.text.starts_with("EDIT_FINAL_SYNC_ERR")) {
      EXPECT_EQ(l.stream, EditLogStream::Err);
    }
  }
  // A missing file is not taken for an empty one, which would have replaced the content in the
  // vault.
  EXPECT_TRUE(tagged("EDIT_SYNC_START").empty()) << "the watcher never wrote the missing copy back";

  // The file is back: a further stop stores it and ends the session.
  save_as(working, "found again");
  // The failed stop did not end the session, so the same command can be given again once the file
  // is back.
  ASSERT_TRUE(stop().ok);
  EXPECT_EQ(content_at(a, vault, kFile), "found again");
  EXPECT_TRUE(sessions().empty());
}

// A working copy replaced by a folder is never written back: each attempt
// fails on the read, and so does the stop, until a file is there again.
TEST_F(EditSessionsTest, AWorkingCopyTurnedIntoAFolderIsNotWrittenBack) {
  auto t = test::fast_edit_timings();
  t.final_sync_limit = std::chrono::milliseconds(300);
  set_edit_timings(t);
  const fs::path working = working_of(started());
  fs::remove(working);
  fs::create_directory(working);
  // The same text turns up in three places: as the row's error, behind `err=` in the trace, and
  // with "read failed: " before it in the answer to the stop.
  const std::string read_failed = fmt::format("read working file '{}': not a regular file", working.string());
  const Json failed = row_in_status("error");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["last_error"], read_failed);
  const std::string ids = fmt::format("vault_id={} file_id={}", id_hex(vault), id_hex(kFile));
  for (const auto& l : lines()) {
    // The blank after the tag keeps longer tags with the same beginning out of the comparison.
    if (l.text.starts_with("EDIT_READ_ERR ")) {
      EXPECT_EQ(l.text,
                fmt::format("EDIT_READ_ERR retryable=false path='{}' err=not a regular file", working.string()));
      EXPECT_EQ(l.stream, EditLogStream::Err);
    }
    if (l.text.starts_with("EDIT_WATCH_SYNC_ERR ")) {
      EXPECT_EQ(l.text, "EDIT_WATCH_SYNC_ERR " + ids + " err=" + read_failed);
      EXPECT_EQ(l.stream, EditLogStream::Err);
    }
  }
  // The loop above checks the lines it finds and would pass with none, so this makes sure there
  // was at least one.
  EXPECT_FALSE(tagged("EDIT_READ_ERR").empty());
  EXPECT_TRUE(tagged("EDIT_SYNC_START").empty()) << "nothing was read, nothing written back";

  Answer stopped = stop();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.text, "final sync failed (session not cleaned): read failed: " + read_failed);
  // Exactly one such line, and its text is the answer's, so the trace and the caller report the
  // same failure.
  EXPECT_EQ(tagged("EDIT_FINAL_SYNC_ERR"),
            std::vector<std::string>{"EDIT_FINAL_SYNC_ERR " + ids + " err=" + stopped.text});
  EXPECT_EQ(session_of(kFile)["status"], "error");
  EXPECT_EQ(session_of(kFile)["last_error"], stopped.text);
  EXPECT_EQ(content_at(a, vault, kFile), "first draft");

  // The empty folder has to make room first, since a file cannot be written under the name of a
  // folder.
  fs::remove(working);
  save_as(working, "a file again");
  ASSERT_TRUE(stop().ok);
  EXPECT_EQ(content_at(a, vault, kFile), "a file again");
  EXPECT_TRUE(sessions().empty());
}

// A session folder that cannot be removed (here a working copy made
// immutable, as root) fails the stop after its 12 attempts, and then the end
// of the editor after its 120, and keeps the session, in status `error`,
// until a later stop removes it.
TEST_F(EditSessionsTest, ASessionFolderThatCannotBeRemovedKeepsTheSessionInError) {
  // Setting the flag takes a privilege that root normally has; any other user skips the test.
  if (::geteuid() != 0) GTEST_SKIP() << "the immutable flag needs root";
  // Set before the start, so that the session has an editor's process. The second half of the test
  // needs its exit.
  opener_->hand_out_processes(true);
  const fs::path working = working_of(started());
  if (!set_immutable(working, true)) GTEST_SKIP() << "the file system takes no immutable flag";
  // Takes the flag away however the test ends. It is destroyed before the fixture, whose teardown
  // could not remove the folder otherwise.
  struct Mutable {
    fs::path p;
    ~Mutable() { (void)set_immutable(p, false); }
  } restore{working};
  const fs::path folder = working.parent_path();

  // The final write-back only reads the working copy, which an immutable file allows. The failure
  // comes at the removal after it.
  Answer stopped = stop();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.text, "Failed to delete working copy folder (file may still be open): Operation not permitted");
  // The line names the first attempt and the limit of 12; the other eleven attempts fail without a
  // line.
  EXPECT_EQ(tagged("EDIT_CLEANUP_ERR"),
            std::vector<std::string>{
                fmt::format("EDIT_CLEANUP_ERR attempt=1/12 path='{}' err=Operation not permitted", folder.string())})
      << "one line for the first failed attempt only";
  for (const auto& l : lines()) {
    if (l.text.starts_with("EDIT_CLEANUP_ERR ")) {
      EXPECT_EQ(l.stream, EditLogStream::Err);
    }
  }
  EXPECT_EQ(tagged("EDIT_FINAL_SYNC_OK").size(), 1u) << "the final write-back came first";
  EXPECT_TRUE(tagged("EDIT_SESSION_CLEANED").empty());
  const Json s = session_of(kFile);
  EXPECT_EQ(s["status"], "error");
  // The row holds a shorter text than the answer: here the two are worded differently, though the
  // cause at the end is the same.
  EXPECT_EQ(s["last_error"], "cleanup failed: Operation not permitted");
  // The final version was stored before the removal failed, so the time of the last write-back is
  // set beside the error.
  EXPECT_FALSE(s["last_sync_unix"].is_null());
  EXPECT_TRUE(fs::exists(working));
  ASSERT_TRUE(wait_for_line("EDIT_WATCH_STOP")) << "its watcher has ended";

  // The session is still registered, so the editor's exit finds it and goes through the whole
  // ending again.
  opener_->end_editor(0);
  ASSERT_TRUE(wait_for_line("EDIT_AUTO_CLEANUP_ERR"));
  const std::string ids = fmt::format("vault_id={} file_id={}", id_hex(vault), id_hex(kFile));
  EXPECT_EQ(tagged("EDIT_AUTO_CLEANUP_ERR"),
            std::vector<std::string>{"EDIT_AUTO_CLEANUP_ERR " + ids + " err=" + stopped.text});
  // The last of the lines is taken, since the one from the stop, with its 12, is still in front of
  // it.
  EXPECT_EQ(tagged("EDIT_CLEANUP_ERR").back(),
            fmt::format("EDIT_CLEANUP_ERR attempt=1/120 path='{}' err=Operation not permitted", folder.string()));
  // The second ending stored a version of its own, although the content had not changed since the
  // first.
  EXPECT_EQ(tagged("EDIT_FINAL_SYNC_OK").size(), 2u);
  EXPECT_EQ(row_in_status("error")["last_error"], "cleanup failed: Operation not permitted");
  for (const auto& l : lines()) {
    if (l.text.starts_with("EDIT_AUTO_CLEANUP_ERR ")) {
      EXPECT_EQ(l.stream, EditLogStream::Err);
    }
  }

  ASSERT_TRUE(set_immutable(working, false));
  // The third ending finds the folder removable and takes the session out of the registry.
  Answer again = stop();
  EXPECT_TRUE(again.ok) << again.text;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(sessions().empty());
  // One line after three endings: it is printed when the folder is really gone and not for an
  // attempt.
  EXPECT_EQ(tagged("EDIT_SESSION_CLEANED").size(), 1u);
}

TEST_F(EditSessionsTest, TheEditorsExitEndsTheSession) {
  opener_->hand_out_processes(true);
  const fs::path working = working_of(started());
  // Makes sure the waiter is already at work, so the exit below ends a wait that has begun.
  ASSERT_TRUE(wait_for_line("EDIT_PROC_WAIT_START"));
  EXPECT_TRUE(tagged("EDIT_PROC_HANDLE_NONE").empty());
  save_as(working, "saved just before closing");
  // Right after the save, with no wait for the watcher. Whether or not the quiet time has passed,
  // the ending has to store this content.
  opener_->end_editor(0);
  ASSERT_TRUE(wait_for_line("EDIT_AUTO_CLEANUP_OK"));
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(fs::exists(working.parent_path()));
  EXPECT_EQ(content_at(a, vault, kFile), "saved just before closing");
  const std::string ids = fmt::format("vault_id={} file_id={}", id_hex(vault), id_hex(kFile));
  EXPECT_EQ(tagged("EDIT_PROC_WAIT_END"),
            std::vector<std::string>{"EDIT_PROC_WAIT_END " + ids + " wait_res=WAIT_EVENT(0)"});
  // The reason tells this ending from that of the stop command, which gives `manual`.
  EXPECT_EQ(tagged("EDIT_SESSION_CLEANED"),
            std::vector<std::string>{"EDIT_SESSION_CLEANED " + ids + " reason=process-exit"});
  // A stop that comes after the editor's exit finds no session and still succeeds.
  EXPECT_TRUE(stop().ok);
}

TEST_F(EditSessionsTest, AStopAndTheEditorsExitAtOnceBothSucceed) {
  auto t = test::fast_edit_timings();
  // Without the pause after the exit, the waiter begins its ending at about the time the stop
  // arrives.
  t.exit_pause = std::chrono::milliseconds(0);
  t.stable = std::chrono::milliseconds(200);  // the final write-back lasts long enough for both to meet
  set_edit_timings(t);
  opener_->hand_out_processes(true);
  const fs::path working = working_of(started());
  ASSERT_TRUE(wait_for_line("EDIT_PROC_WAIT_START"));
  // From here the waiter and this thread both want to end the session, and either may come first.
  // The checks below hold for both outcomes.
  opener_->end_editor(0);
  Answer stopped = stop();
  EXPECT_TRUE(stopped.ok) << stopped.text;
  // The waiter reports success even when the stop did the work: a session that is already gone is
  // no failure for it.
  ASSERT_TRUE(wait_for_line("EDIT_AUTO_CLEANUP_OK"));
  EXPECT_TRUE(tagged("EDIT_AUTO_CLEANUP_ERR").empty());
  // Two starts would mean two endings at work on one folder, each storing a version of its own.
  EXPECT_EQ(tagged("EDIT_FINAL_SYNC_START").size(), 1u) << "one of the two ended the session";
  EXPECT_EQ(tagged("EDIT_SESSION_CLEANED").size(), 1u);
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(fs::exists(working.parent_path()));
}

TEST_F(EditSessionsTest, SessionsAreListedOldestFirst) {
  EXPECT_TRUE(sessions().empty());
  // The second session needs a second file, as one file can have only one.
  seal_file({a, b}, vault, 0x77, "later.md", "later");
  (void)started();
  (void)start(vault, id_hex(0x77));
  // Make the first one the youngest.
  (void)state().edit_sessions.write([&](EditSessions& m) { m.at({vault, kFile}).created_unix += 100; });
  const Json list = sessions();
  ASSERT_EQ(list.size(), 2u);
  // The file started second comes first once its partner's time lies 100 seconds later, so the
  // order follows the time of creation and not the order of the starts or the file ids' order in
  // the registry.
  EXPECT_EQ(list[0]["file_id"], 0x77u);
  EXPECT_EQ(list[1]["file_id"], kFile);
  EXPECT_NE(list[0]["session_id"], list[1]["session_id"]);
}

TEST_F(EditSessionsTest, AMarkedRegistryRefusesStartsAndListsNothing) {
  // An exception thrown while the registry is held for writing marks it as damaged. The mark stays
  // after the exception is caught, and it is what the rest of the test works with.
  try {
    (void)state().edit_sessions.write([](EditSessions&) { throw std::runtime_error("fault"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", id_hex(kFile)}}).text,
            "edit_sessions lock poisoned");
  // The start was refused without leaving plaintext behind, although it could not be registered.
  EXPECT_TRUE(session_folders(sessions_root()).empty());
  // The list and the stop do not pass the error on: the one shows no sessions, and the other
  // answers as if the file had none.
  EXPECT_TRUE(sessions().empty());
  EXPECT_TRUE(stop().ok);
}

}  // namespace
}  // namespace qs
