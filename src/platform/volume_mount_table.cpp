/*
 * Turns the text of the kernel's mount table into volumes, and finds mounts and unmounts by
 * comparing successive readings of it. Listing and watching both pass through local_disk_mounts,
 * so they agree on which mounts count. Listing then asks udev's links, the file system and sysfs
 * for each volume's details, while a watch keeps just mount ids and mount points. Subscribing
 * opens the table and takes the first snapshot; the watch's run() polls that same descriptor,
 * rereads it and replaces the snapshot after reporting the differences.
 */
#include "platform/volume_mount_table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io_error.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/folder_walk.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMountTable = "/proc/self/mountinfo";
constexpr std::string_view kSysRoot = "/sys";
constexpr std::string_view kByLabel = "/dev/disk/by-label";

// File systems of local disks, fixed or removable. Optical (iso9660, udf),
// network, FUSE network mounts, RAM and pseudo file systems are not here.
constexpr std::string_view kDiskFileSystems[] = {
    "ext2", "ext3",  "ext4",  "xfs",  "btrfs", "bcachefs", "f2fs",    "jfs", "reiserfs", "nilfs2",
    "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",  "hfsplus", "hfs", "apfs",
};

// Block devices that are RAM disks or optical drives: a prefix and a number.
constexpr std::string_view kNonDiskDevices[] = {"ram", "zram", "sr", "scd"};

// The fields are views into the line, which must outlive them. Splitting comes before decoding,
// since a blank inside a path is still written as "\040" here.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    // Trailing blanks end with j equal to i and add no empty field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only when the whole text is a number that fits T: "8x", an empty field and an
// overflowing value all fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::optional<MountEntry> parse_line(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  const auto f = split_fields(line);
  // Six fields before the optional ones, the dash and three after it make ten at least.
  if (f.size() < 10) return std::nullopt;
  // The number of optional fields varies, so the type and source are found relative to the dash.
  // In "36 25 8:17 / /mnt/usb rw shared:1 - vfat /dev/sdb1 rw" the dash has index 7, the type 8
  // and the source 9.
  const auto dash = std::find(f.begin() + 6, f.end(), std::string_view("-"));
  // Guards the reads of dash[1] and dash[2] below.
  if (dash == f.end() || f.end() - dash < 3) return std::nullopt;
  MountEntry m;
  const auto colon = f[2].find(':');
  if (colon == std::string_view::npos || !parse_number(f[0], m.mount_id) ||
      !parse_number(f[2].substr(0, colon), m.major) || !parse_number(f[2].substr(colon + 1), m.minor))
    return std::nullopt;
  m.root = decode_mount_escapes(f[3]);
  m.mount_point = decode_mount_escapes(f[4]);
  m.fs_type = decode_mount_escapes(dash[1]);
  m.source = decode_mount_escapes(dash[2]);
  return m;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The caller must have checked that c is a hex digit; anything outside 0-9 and a-f is taken as an
// upper-case letter.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Digits must fill the rest of the name: with the prefix "sr", "sr0" matches, but "sr" and "sram"
// do not.
bool is_numbered_device(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

bool is_usb_bus_node(std::string_view name) { return is_numbered_device(name, "usb"); }

// The disk's device path (its canonical sysfs folder) passes a USB bus node
// ("usb1") or an MMC host, or the disk is an MMC block device.
bool on_removable_bus(const fs::path& disk) {
  if (disk.filename().string().starts_with("mmcblk")) return true;
  for (const auto& part : disk) {
    const std::string name = part.string();
    if (is_usb_bus_node(name) || name.starts_with("mmc_host") || is_numbered_device(name, "mmc")) return true;
  }
  return false;
}

// The rdev of the mount's block device: the source node when it is one, else
// the device number the mount table gives.
dev_t mount_rdev(const MountEntry& m) {
  struct stat st {};
  // stat follows links, so a source that is a link to a device node yields the number of the node
  // itself.
  if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return st.st_rdev;
  return makedev(m.major, m.minor);
}

// Matches by device number rather than by name, as the links and the mount table may name one
// device differently.
std::string label_from_links(const MountEntry& m) {
  auto entries = list_folder(kByLabel, {.follow_top = true});
  if (!entries) return {};
  const dev_t want = mount_rdev(m);
  for (const FolderEntry& e : *entries) {
    struct stat st {};
    // A dangling link fails the stat and is passed over.
    if (::stat((fs::path(kByLabel) / e.name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != want) continue;
    return decode_label_link(e.name);
  }
  return {};
}

std::string label_from_file_system(const fs::path& mount_point) {
  auto dir = open_fd(mount_point, O_RDONLY | O_DIRECTORY);
  if (!dir) return {};
  std::array<char, FSLABEL_MAX> label{};
  if (::ioctl(dir->get(), FS_IOC_GETFSLABEL, label.data()) != 0) return {};
  // Guarantees a terminator inside the array before it is read as a C string.
  label.back() = '\0';
  return std::string(label.data());
}

std::uint64_t total_size(const fs::path& mount_point) {
  struct statvfs sv {};
  if (::statvfs(mount_point.c_str(), &sv) != 0) return 0;
  // statvfs counts f_blocks in units of f_frsize; the block size stands in when that is 0. For
  // example, 1000000 blocks of 4096 bytes give 4096000000.
  const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  return static_cast<std::uint64_t>(sv.f_blocks) * unit;
}

VolumeInfo volume_of(const MountEntry& m) {
  VolumeInfo v;
  v.mount_point = m.mount_point;
  v.label = label_from_links(m);
  // Opens the mount point only when no link gave a label.
  if (v.label.empty()) v.label = label_from_file_system(m.mount_point);
  // Done after both lookups, because label bytes from either may not be valid UTF-8.
  v.label = utf8_lossy(v.label);
  v.file_system = m.fs_type;
  v.total_bytes = total_size(m.mount_point);
  v.removable = block_device_removable(fs::path(kSysRoot), m);
  return v;
}

// The whole mount table, read from its start on the open descriptor.
IoResult<std::string> read_table(int fd) {
  // A watch reads the same descriptor repeatedly, and the previous reading left its offset at the
  // end.
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_fail(IoError::from_errno(errno));
  std::string text;
  std::array<std::uint8_t, 64 * 1024> buf{};
  while (true) {
    auto n = read_full(fd, buf);
    if (!n) return io_fail(n.error());
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    // A short count marks the end of the table. A length that is an exact multiple of the buffer
    // takes one more read, which returns 0.
    if (*n < buf.size()) return text;
  }
}

// Mount id -> mount point of the local disk mounts.
using MountSet = std::map<std::uint64_t, fs::path>;

MountSet mount_set(std::string_view table) {
  MountSet out;
  for (auto& m : local_disk_mounts(table)) out.emplace(m.mount_id, std::move(m.mount_point));
  return out;
}

// Removals go first, so a volume remounted at the same place ends with its arrival. Going from ids
// {30, 41} to {30, 57} reports 41 as removed, then 57 as arrived, even if both share a mount
// point.
void report_differences(const MountSet& before, const MountSet& after, const VolumeChangeHandler& on_change) {
  for (const auto& [id, point] : before)
    if (!after.contains(id)) on_change({VolumeChangeKind::Removal, point});
  for (const auto& [id, point] : after)
    if (!before.contains(id)) on_change({VolumeChangeKind::Arrival, point});
}

std::unexpected<VolumeWatchError> watch_fail(VolumeWatchFailure kind, std::string text) {
  return std::unexpected(VolumeWatchError{kind, std::move(text)});
}

}  // namespace

std::string decode_mount_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An incomplete or malformed escape is not an error: its backslash is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits can reach 511 ("\777"); what doesn't fit a byte stays literal.
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string decode_label_link(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && is_hex_digit(name[i + 2]) &&
        is_hex_digit(name[i + 3])) {
      // "\x20" gives 2 * 16 + 0 = 32, a blank. The bytes of a multi-byte character are decoded one
      // escape at a time.
      out.push_back(static_cast<char>(hex_value(name[i + 2]) * 16 + hex_value(name[i + 3])));
      i += 3;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    if (auto m = parse_line(line)) out.push_back(std::move(*m));
    // Must come before the removal below: npos + 1 wraps to 0, so an unterminated last line would
    // be parsed forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool is_local_disk_mount(const MountEntry& m) {
  if (m.root != "/") return false;
  if (std::find(std::begin(kDiskFileSystems), std::end(kDiskFileSystems), m.fs_type) == std::end(kDiskFileSystems))
    return false;
  if (!m.source.starts_with("/dev/")) return false;
  // The last path component is what the prefixes are compared with: "/dev/sr0" becomes "sr0" and
  // is refused.
  const std::string device = fs::path(m.source).filename().string();
  return std::none_of(std::begin(kNonDiskDevices), std::end(kNonDiskDevices),
                      [&](std::string_view prefix) { return is_numbered_device(device, prefix); });
}

std::vector<MountEntry> local_disk_mounts(std::string_view mountinfo_text) {
  // The last mount on a mount point hides the earlier ones, whatever its kind.
  std::vector<MountEntry> top;
  for (auto& m : parse_mountinfo(mountinfo_text)) {
    // The later mount also moves to the end, so the result follows the order of the mounts that
    // remain.
    std::erase_if(top, [&](const MountEntry& e) { return e.mount_point == m.mount_point; });
    top.push_back(std::move(m));
  }
  // Filtering has to wait until hiding is settled. If a tmpfs covers a vfat volume on /mnt/usb,
  // the vfat entry is already gone and the tmpfs is dropped here, so nothing is listed there;
  // filtering first would list the hidden volume.
  std::erase_if(top, [](const MountEntry& m) { return !is_local_disk_mount(m); });
  return top;
}

bool block_device_removable(const fs::path& sys_root, const MountEntry& m) {
  std::error_code ec;
  // Major 0 is not a real block device's number, so the device is then looked up by its name.
  fs::path dev = m.major != 0 ? sys_root / "dev/block" / fmt::format("{}:{}", m.major, m.minor)
                              : sys_root / "class/block" / fs::path(m.source).filename();
  // The sysfs entry is a link. It must be resolved before the parent folder can mean the disk and
  // before the path shows the buses it passes.
  dev = fs::canonical(dev, ec);
  if (ec) return false;
  // A partition's flag is its disk's: the folder above it.
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  auto flag = read_first_line(dev / "removable");
  if (flag && trim_ws(*flag) == "1") return true;
  // Many USB sticks and card readers say 0: a disk on the USB bus, or an SD
  // or MMC card, counts as removable too.
  return on_removable_bus(dev);
}

// Opens its own descriptor on each call, so it does not move the read offset of a running watch.
// If the table can't be opened or read, the list is empty.
std::vector<VolumeInfo> MountTableVolumeSource::list_volumes() {
  auto fd = open_fd(fs::path(kMountTable), O_RDONLY);
  if (!fd) return {};
  auto table = read_table(fd->get());
  if (!table) return {};
  std::vector<VolumeInfo> out;
  for (const auto& m : local_disk_mounts(*table)) out.push_back(volume_of(m));
  return out;
}

namespace {

// Owns the polled descriptor and the snapshot that the next reading is compared with.
class MountTableWatch final : public VolumeWatch {
 public:
  MountTableWatch(UniqueFd table, MountSet known) : table_(std::move(table)), known_(std::move(known)) {}

  std::expected<void, VolumeWatchError> run(const VolumeChangeHandler& on_change, std::stop_token stop) override {
    // poll has no timeout, so a stop request needs a descriptor of its own to end the wait.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return watch_fail(VolumeWatchFailure::Stream, fmt::format("eventfd: {}", errno_text(errno)));
    // Declared after wake and so destroyed before it, which keeps the descriptor open for as long
    // as the callback can run. If stop was already requested, the callback runs right here and the
    // first poll returns at once.
    std::stop_callback on_stop(stop, [fd = wake.get()] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    while (true) {
      std::array<pollfd, 2> fds{{{table_.get(), POLLPRI, 0}, {wake.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        // A signal interrupted the wait; nothing is lost by polling again.
        if (errno == EINTR) continue;
        return watch_fail(VolumeWatchFailure::Stream, fmt::format("poll '{}': {}", kMountTable, errno_text(errno)));
      }
      // Checked before the table, so a stop that coincides with a change returns without reporting
      // it.
      if (stop.stop_requested() || (fds[1].revents & POLLIN) != 0) return {};
      if ((fds[0].revents & POLLNVAL) != 0)
        return watch_fail(VolumeWatchFailure::Stream, fmt::format("poll '{}': invalid descriptor", kMountTable));
      // The kernel signals a changed mount table with POLLERR alongside POLLPRI, so POLLERR is no
      // failure here.
      if ((fds[0].revents & (POLLPRI | POLLERR)) == 0) continue;
      auto now = read_table(table_.get());
      if (!now)
        return watch_fail(VolumeWatchFailure::Stream, fmt::format("read '{}': {}", kMountTable, now.error().text));
      MountSet current = mount_set(*now);
      report_differences(known_, current, on_change);
      known_ = std::move(current);
    }
  }

 private:
  UniqueFd table_;
  MountSet known_;
};

}  // namespace

std::expected<std::unique_ptr<VolumeWatch>, VolumeWatchError> MountTableVolumeSource::subscribe() {
  auto table = open_fd(fs::path(kMountTable), O_RDONLY);
  if (!table) {
    // A missing table means that retrying is pointless; other open errors may pass.
    const auto kind =
        table.error().kind == ErrorKind::NotFound ? VolumeWatchFailure::Unsupported : VolumeWatchFailure::Subscribe;
    return watch_fail(kind, fmt::format("open '{}': {}", kMountTable, table.error().text));
  }
  // Read after the open, so a change from here on wakes the poll.
  auto first = read_table(table->get());
  if (!first)
    return watch_fail(VolumeWatchFailure::Subscribe, fmt::format("read '{}': {}", kMountTable, first.error().text));
  // This reading is the baseline: volumes in it are not reported as arrivals, and mounts made
  // before run() appear in its first comparison.
  return std::make_unique<MountTableWatch>(std::move(*table), mount_set(*first));
}

}  // namespace qs
