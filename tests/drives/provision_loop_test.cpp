// The whole migration onto a real, loop-mounted drive image, through the
// command runner: the drive is listed, provisioned from the local pad, the
// local vault moves onto it, the rescan finds it, the finalisation erases the
// local pad, and the vault's files open from the drive. A FAT image when this
// kernel and mkfs.vfat offer one (then the files must carry the hidden and
// system attributes), else ext4. Needs root and a free loop device; skipped,
// with the reason, without them. Unmounts and detaches on every path.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/pad_fek.hpp"
#include "key_pad/pad_reader.hpp"
#include "loop_commands.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/hidden_file.hpp"
#include "platform/volume_mount_table.hpp"
#include "support/invoke_client.hpp"
#include "support/key_files.hpp"
#include "support/local_pad_len.hpp"
#include "support/temp_dir.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::Undo;

// Each line of /proc/filesystems is an optional "nodev", a tab, then the name, so the name is cut
// from the first tab on and trimmed: "nodev\ttmpfs" gives "tmpfs", and "\tvfat" gives "vfat". A
// line without a tab is compared whole. If the file cannot be read, the loop never runs and the
// answer is false.
bool kernel_has(std::string_view fs_type) {
  std::ifstream in("/proc/filesystems");
  for (std::string line; std::getline(in, line);)
    if (trim_ws(line.substr(line.find('\t') == std::string::npos ? 0 : line.find('\t'))) == fs_type) return true;
  return false;
}

// The plaintext of a vault file, opened with the key file at key_path alone.
std::string open_vault_file(const fs::path& key_path, SecretStore& store, const fs::path& vault_dir,
                            const fs::path& node_file) {
  // Each step needs the result of the one before: key file, node, seed, payload key, blob. A
  // failing step returns its name and error as the text, so the caller's EXPECT_EQ prints where
  // the chain broke.
  KeyFile key = KeyFile::open(key_path, store);
  auto keys = keys_of_key_file(key);
  if (!keys) return "keys: " + keys.error();
  auto header = key.header();
  if (!header) return "header: " + header.error().text;
  const auto node_bytes = test::slurp(node_file);
  auto node = decrypt_file_node(**keys, header->key_uid, node_bytes);
  if (!node) return "node: " + node.error();
  // The node records an absolute position in the key file, and the seed is read there. A file
  // encrypted before the move therefore opens from the drive only if the pad bytes sit at the same
  // offsets as in the local pad.
  auto seed = read_file_seed_slice(key, node->file_seed_start_abs);
  if (!seed) return "seed: " + seed.error();
  // The key depends on the key uid, vault id and file id as well as the seed, so the drive must
  // keep all of these unchanged for older files to open.
  auto payload_key = derive_file_payload_key(seed->span(), header->key_uid, node->vault_id, node->file_id);
  if (!payload_key) return "payload key: " + payload_key.error();
  auto blob = decrypt_blob(payload_key->span(), header->key_uid,
                           test::slurp(blob_path(vault_dir, node->file_id, node->blob_id)));
  if (!blob) return "blob: " + blob.error();
  return std::string(blob->plaintext.span().begin(), blob->plaintext.span().end());
}

// The folder belongs to the fixture and so outlives every local of the test body, including the
// Undo objects that unmount and detach the image kept inside it.
class ProvisionLoop : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(ProvisionLoop, MigratesTheLocalPadOntoALoopMountedDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop-mounting an image needs root";
  const test::LocalPadLenScope real_length(kDemoPadLen);  // this test checks the real length
  const bool kernel_vfat = kernel_has("vfat");
  // Only whether the program could be started counts, not its exit status for --help. The && keeps
  // it from being run at all when the kernel has no vfat.
  const bool fat = kernel_vfat && run_command({"mkfs.vfat", "--help"}).started;
  const std::string fs_type = fat ? "vfat" : "ext4";
  if (!fat)
    std::fprintf(stderr, "[provision_loop] %s: the image is ext4, and the hidden attributes are not checked\n",
                 kernel_vfat ? "mkfs.vfat is not installed" : "this kernel has no vfat");
  // This only asks for a free device and reserves nothing. Another process may take it before the
  // attach below, which is why that step can skip the test too.
  if (auto free_loop = run_command({"losetup", "-f"}); !free_loop.ok())
    GTEST_SKIP() << "no loop device is available: " << free_loop.output;

  const fs::path image = dir_ / "key.img";
  { std::ofstream(image, std::ios::binary).put('\0'); }
  // resize_file needs an existing file, hence the single byte written first. 64 MiB leaves room
  // for the 20 MiB pad, the log, the vault and the file system's own structures.
  fs::resize_file(image, 64 * 1024 * 1024);
  // Both variants set the label QSKEY, which the mount table check reads back. For ext4, -F makes
  // mkfs accept a regular file without asking.
  auto made = fat ? run_command({"mkfs.vfat", "-n", "QSKEY", image.string()})
                  : run_command({"mkfs.ext4", "-q", "-F", "-L", "QSKEY", image.string()});
  if (!made.ok()) GTEST_SKIP() << "mkfs could not build the image: " << made.output;
  auto attached = run_command({"losetup", "-f", "--show", image.string()});
  if (!attached.ok()) GTEST_SKIP() << "losetup could not attach the image: " << attached.output;
  // --show prints the device path with a newline, which has to go before the path is passed to
  // mount and losetup.
  const std::string device(trim_ws(attached.output));
  // Declared before unmount on purpose: locals are destroyed in reverse order, so the file system
  // is unmounted before its loop device is detached.
  Undo detach({"losetup", "-d", device});
  const fs::path mnt = dir_ / "mnt";
  fs::create_directories(mnt);
  // Left empty until the mount has succeeded, so that skipping on a failed mount does not try to
  // unmount anything.
  Undo unmount;
  if (auto mounted = run_command({"mount", "-t", fs_type, device, mnt.string()}); !mounted.ok())
    GTEST_SKIP() << "mount of a loop device failed: " << mounted.output;
  unmount.arm({"umount", mnt.string()});

  // The kernel's mount table lists it with its file system.
  bool in_table = false;
  for (const auto& v : MountTableVolumeSource().list_volumes())
    if (v.mount_point == mnt) in_table = v.file_system == fs_type && v.label == "QSKEY";
  EXPECT_TRUE(in_table);

  const fs::path demo = dir_ / "demo";
  {
    // A loop device is no removable disk: the mounted folder stands for the
    // USB stick in the runner's volume list.
    test::InvokeClient runner({{"QUILLSTAVE_TEST_VOLUMES", mnt.string()},
                               {"QUILLSTAVE_DEMO_ROOT", demo.string()},
                               {"QUILLSTAVE_SECRET_STORE", "file"}});
    auto folder = FileSecretStore::default_folder();
    ASSERT_TRUE(folder);
    // The test's own view of the file store, used to decrypt the local pad before the move and to
    // check after the finalisation that its key is gone.
    FileSecretStore store(*folder);

    auto enabled = runner.call("enable_demo_mode_cmd");
    ASSERT_TRUE(enabled.ok) << enabled.err.value_or("");
    const std::string uid_hex = (*enabled.ok)["key_uid_hex"];
    // The location is the local pad's own folder, which is what makes the provisioning rewrite it
    // to the drive.
    auto created =
        runner.call("create_vault_cmd",
                    {{"req",
                      {{"name", "Photos"},
                       {"locations",
                        {{{"kind", 0}, {"locator", demo.string()}, {"display_name", "This PC"}, {"active", true}}}}}}});
    ASSERT_TRUE(created.ok) << created.err.value_or("");
    const fs::path plain = dir_ / "letter.txt";
    { std::ofstream(plain) << "Dear drive, keep this."; }
    // Vault 1 is the one just created: it is the first in a new catalogue.
    auto encrypted = runner.call("encrypt_with_reservation",
                                 {{"filePath", plain.string()}, {"vaultId", 1}, {"filenameMode", "ocv3"}});
    ASSERT_TRUE(encrypted.ok) << encrypted.err.value_or("");
    const fs::path node_at_demo = (*encrypted.ok)["output_path"].get<std::string>();
    const fs::path local_key = demo / ".DEMO0001.dat";
    KeyUid uid{};
    auto uid_bytes = hex_decode(uid_hex);
    // Checked before the copy, which would otherwise write past the fixed-size uid if the text
    // were longer.
    ASSERT_TRUE(uid_bytes && uid_bytes->size() == 16);
    std::copy(uid_bytes->begin(), uid_bytes->end(), uid.begin());
    const fs::path local_log = demo / otpl_file_name(uid);
    // Read after the encryption has spent pad bytes and before the provisioning, so this counter
    // is the one the drive has to take over.
    auto local_header = read_otpl_header_at(local_log);
    ASSERT_TRUE(local_header);
    std::vector<std::uint8_t> local_pad(20971520);
    {
      auto reader = open_pad_file(local_key, store);
      ASSERT_TRUE(reader) << reader.error().text;
      // The pad starts right behind the 128-byte key header. The decrypted copy is taken now
      // because the finalisation deletes the local key file.
      ASSERT_TRUE(reader->seek_to(128));
      ASSERT_TRUE(reader->read_exact(local_pad));
    }

    auto listed = runner.call("list_removable_drives");
    ASSERT_TRUE(listed.ok) << listed.err.value_or("");
    ASSERT_EQ(listed.ok->size(), 1u) << listed.ok->dump();
    EXPECT_EQ((*listed.ok)[0]["mount_point"], mnt.string());
    EXPECT_EQ((*listed.ok)[0]["has_existing_key"], false);
    // 16777216 is 16 MiB, a loose lower bound: the 64 MiB image loses some space to the file
    // system, and how much depends on its type.
    EXPECT_GE((*listed.ok)[0]["total_bytes"].get<std::uint64_t>(), 16777216u);

    auto provisioned = runner.call("provision_dongle_to_usb", {{"mountPoint", mnt.string()}});
    ASSERT_TRUE(provisioned.ok) << provisioned.err.value_or("");
    const std::string name_hex = (*provisioned.ok)["dongle_name_hex"];
    const fs::path key_path = mnt / ".USBKEY01.dat";
    const fs::path log_path = mnt / otpl_file_name(uid);
    EXPECT_EQ((*provisioned.ok)["key_path"], key_path.string());

    const auto key_bytes = test::slurp(key_path);
    // 128 + 20971520 = 20971648 bytes: header and pad, with nothing after them.
    ASSERT_EQ(key_bytes.size(), 128u + 20971520u);
    auto header = parse_key_header(std::span(key_bytes).first(128));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->role, kRoleMaster);
    EXPECT_EQ(header->key_uid, uid);
    EXPECT_EQ(std::string(header->key_name.begin(), header->key_name.end()), "USBKEY01");
    EXPECT_EQ(bytes_to_hex(header->dongle_name), name_hex);
    EXPECT_FALSE(header->is_encrypted());
    EXPECT_TRUE(std::equal(key_bytes.begin() + 128, key_bytes.end(), local_pad.begin()));
    // The expected log header is a new one under the drive's names, with the local counter carried
    // over. Starting at zero would hand out pad bytes that the letter has already used.
    LogHeader want_log = fresh_log_header(LogIdentity{uid, header->key_name, header->dongle_name, kKeyHeaderLen});
    want_log.used = local_header->used;
    const auto log_bytes = test::slurp(log_path);
    const auto want_head = build_otpl_header(want_log);
    // Strictly longer than the header, because the migrated catalogue is stored after it.
    ASSERT_GT(log_bytes.size(), want_head.size());
    EXPECT_TRUE(std::equal(want_head.begin(), want_head.end(), log_bytes.begin()));
    if (fat) {
      for (const auto& p : {key_path, log_path}) {
        auto attrs = fat_attributes(p);
        ASSERT_TRUE(attrs) << attrs.error();
        // The mask drops other attribute bits, such as the archive bit, and requires both of these
        // to be set.
        EXPECT_EQ(*attrs & (kFatAttrHidden | kFatAttrSystem), kFatAttrHidden | kFatAttrSystem) << p;
      }
    }
    const fs::path vault_on_drive = vault_folder(mnt, 1);
    EXPECT_TRUE(fs::is_directory(vault_on_drive));
    EXPECT_FALSE(fs::exists(demo / "orvune"));

    auto scanned = runner.call("dongle_scan_now");
    ASSERT_TRUE(scanned.ok) << scanned.err.value_or("");
    ASSERT_FALSE(scanned.events.empty());
    // The scan may emit several events; the last one must carry the list.
    const auto& list = scanned.events.back();
    EXPECT_EQ(list.name, "dongle:list");
    ASSERT_EQ(list.payload.size(), 1u);
    EXPECT_EQ(list.payload[0]["key_path"], key_path.string());
    auto locations = runner.call("list_locations_cmd", {{"vaultId", 1}});
    ASSERT_TRUE(locations.ok) << locations.err.value_or("");
    ASSERT_EQ(locations.ok->size(), 1u);
    EXPECT_EQ((*locations.ok)[0]["locator"], mnt.string());
    EXPECT_EQ((*locations.ok)[0]["online"], true);

    auto finalized = runner.call("finalize_dongle_migration", {{"dongleNameHex", name_hex}});
    ASSERT_TRUE(finalized.ok) << finalized.err.value_or("");
    EXPECT_FALSE(fs::exists(local_key));
    EXPECT_FALSE(fs::exists(local_log));
    EXPECT_FALSE(fs::exists(demo / "demo.json"));
    // Without this stored key, what was encrypted under it can no longer be decrypted, so its
    // absence is checked as well as the deleted files.
    EXPECT_FALSE(load_pad_fek(store, uid));

    // The vault opens from the drive: the moved file and a new one.
    const fs::path second = dir_ / "second.txt";
    { std::ofstream(second) << "written after the move"; }
    auto again = runner.call("encrypt_with_reservation",
                             {{"filePath", second.string()}, {"vaultId", 1}, {"filenameMode", "ocv3"}});
    ASSERT_TRUE(again.ok) << again.err.value_or("");
    const fs::path new_node = (*again.ok)["output_path"].get<std::string>();
    EXPECT_TRUE(new_node.string().starts_with(mnt.string())) << new_node;
    // The file's path inside its old vault folder is put under the new one, since the move keeps
    // the layout within the vault.
    const fs::path moved_node = vault_on_drive / fs::relative(node_at_demo, vault_folder(demo, 1));
    EXPECT_EQ(open_vault_file(key_path, store, vault_on_drive, moved_node), "Dear drive, keep this.");
    EXPECT_EQ(open_vault_file(key_path, store, vault_on_drive, new_node), "written after the move");
    // The runner has to end inside this block: a process that still holds a file open on the drive
    // would make umount fail as busy.
    EXPECT_EQ(runner.finish(), 0);
  }
  // Run explicitly so that its result can be checked; the detach follows when the test body ends.
  const auto unmounted = unmount.now();
  EXPECT_TRUE(unmounted.ok()) << unmounted.output;
}

}  // namespace
}  // namespace qs
