/*
 * Finds, reads and replaces the key files and logs at a key drive's root. Reading goes through
 * key_header_at, which also decides what counts as a key file in a listing. Both writers follow
 * one order: create a temporary sibling, write it, flush it, then commit it over the target.
 */
#include "key_pad/drive_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/secret_bytes.hpp"
#include "base/text.hpp"
#include "files/temp_file.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/folder_walk.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

bool ends_with_dat(std::string_view name) {
  // The length is tested first, because size() - 4 would wrap for a shorter name. The bare name
  // ".dat" passes.
  return name.size() >= 4 && iequals_ascii(name.substr(name.size() - 4), ".dat");
}

std::string fail_text(std::string_view step, const IoError& e) { return fmt::format("{}: {}", step, e.text); }

// A new temporary sibling of `target` under a name nobody can predict;
// "Create {its path}: {}" when it can't be made.
std::expected<TempFile, std::string> create_beside(const fs::path& target, std::string_view tag) {
  // The sibling sits in the target's own folder, so the final rename stays within one file system.
  const fs::path tmp = folder_of(target) / fmt::format(".tmp.{}-{:016x}.part", tag, unpredictable_u64());
  auto file = TempFile::create(tmp);
  if (!file) return std::unexpected(fmt::format("Create {}: {}", path_display(tmp), file.error().text));
  return std::move(*file);
}

}  // namespace

fs::path drive_key_path(const fs::path& root) { return root / kDriveKeyFileName; }

fs::path otpl_log_path(const fs::path& root, const KeyUid& key_uid) { return root / otpl_file_name(key_uid); }

std::optional<KeyHeader> key_header_at(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  auto fd = open_fd(to_long_path(path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto header = read_key_header(fd->get());
  if (!header) return std::nullopt;
  return *header;
}

bool is_key_file(const fs::path& path) { return key_header_at(path).has_value(); }

std::expected<std::vector<fs::path>, std::string> key_files_at_root(const fs::path& root) {
  // The root itself may be a link; links among its entries are dropped by the kind test below.
  auto entries = list_folder(root, {.follow_top = true});
  if (!entries) return std::unexpected(errno_text(entries.error()));
  std::vector<fs::path> found;
  for (const FolderEntry& e : *entries) {
    // The tests on kind and name come first, so only likely candidates are opened for their
    // header.
    if (e.kind != FolderEntryKind::File || !is_valid_utf8(e.name) || !ends_with_dat(e.name)) continue;
    if (fs::path path = root / e.name; is_key_file(path)) found.push_back(std::move(path));
  }
  // The drive key needs a rule of its own, as byte order alone would put a name such as "-a.dat"
  // before the leading dot of ".USBKEY01.dat".
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    const bool a_first = a.filename() == kDriveKeyFileName;
    const bool b_first = b.filename() == kDriveKeyFileName;
    if (a_first != b_first) return a_first;
    return a.filename().native() < b.filename().native();
  });
  return found;
}

std::expected<void, std::string> write_drive_key_file(const fs::path& key_path, const KeyHeader& header,
                                                      const PadSource& pad) {
  auto tmp = create_beside(key_path, "USBKEY01.dat");
  if (!tmp) return std::unexpected(tmp.error());
  const auto head = build_key_header(header);
  if (auto w = write_all(tmp->fd(), head); !w) return std::unexpected(fail_text("Write header", w.error()));
  // A short pad gets a buffer of just its own length. With key_len 0 the buffer is empty and the
  // loop is skipped, leaving a file of the header alone.
  SecretBytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kPadCopyBufferLen, header.key_len)));
  // A pad of 2.5 MiB takes three steps: 1 MiB, 1 MiB and 0.5 MiB.
  for (std::uint64_t left = header.key_len; left > 0;) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    const auto piece = buffer.span().first(step);
    if (auto r = pad(piece); !r) return std::unexpected(fail_text("Read pad", r.error()));
    if (auto w = write_all(tmp->fd(), piece); !w) return std::unexpected(fail_text("Write pad", w.error()));
    left -= step;
  }
  // Flushed before the rename, so that the target's name can't come to stand for bytes that never
  // reached the device.
  if (auto f = tmp->flush(); !f) return std::unexpected(fail_text("Sync pad", f.error()));
  if (auto c = tmp->commit(key_path); !c) return std::unexpected(fail_text("Rename pad into place", c.error()));
  return {};
}

std::expected<void, std::string> write_drive_log_file(const fs::path& log_path, std::span<const std::uint8_t> bytes,
                                                      std::string_view write_step) {
  auto tmp = create_beside(log_path, "otpl");
  if (!tmp) return std::unexpected(tmp.error());
  // The caller's text names this step in the error, while the flush and rename texts are fixed.
  if (auto w = write_all(tmp->fd(), bytes); !w) return std::unexpected(fail_text(write_step, w.error()));
  if (auto f = tmp->flush(); !f) return std::unexpected(fail_text("Sync otpl", f.error()));
  if (auto c = tmp->commit(log_path); !c) return std::unexpected(fail_text("Rename otpl into place", c.error()));
  return {};
}

}  // namespace qs
