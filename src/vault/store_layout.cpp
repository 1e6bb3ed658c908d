/*
 * Maps numeric ids to their places in the store and replaces single files as a whole. Each id is
 * written as fixed-width hex, and its leading digits choose the subfolders that spread the files
 * out. The writer fills a temporary file in the target's folder, flushes and closes it, then
 * commits it over the target, so the old contents stay until that last step.
 */
#include "vault/store_layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "crypto/random.hpp"
#include "formats/output_file.hpp"
#include "vault/write_faults.hpp"

namespace qs {

namespace fs = std::filesystem;

// Zero-padded to 16 digits, so 255 gives 00000000000000ff. The fixed width lets the callers cut
// digits without a length check and makes name order equal number order.
std::string object_id_hex(std::uint64_t id) { return fmt::format("{:016x}", id); }

fs::path vault_folder(const fs::path& locator, std::uint64_t vault_id) {
  return locator / kStoreFolderName / (std::string(kVaultFolderPrefix) + object_id_hex(vault_id));
}

fs::path node_folder(const fs::path& vault_folder) { return vault_folder / kNodeFolderName; }
fs::path blob_folder(const fs::path& vault_folder) { return vault_folder / kBlobFolderName; }
fs::path sys_folder(const fs::path& vault_folder) { return vault_folder / kSysFolderName; }

fs::path node_path(const fs::path& vault_folder, std::uint64_t node_id) {
  // Node 0x3fa0000000000001 lies in folder 3f, and its file name still carries all 16 digits.
  const std::string h = object_id_hex(node_id);
  return node_folder(vault_folder) / h.substr(0, 2) / (h + std::string(kNodeExtension));
}

fs::path blob_dir(const fs::path& vault_folder, std::uint64_t file_id) {
  // File 0x3fa0000000000001 gets the folder 3f/a0/3fa0000000000001, which holds the blobs of that
  // one file. Small ids all begin with zeros and so share 00/00.
  const std::string h = object_id_hex(file_id);
  return blob_folder(vault_folder) / h.substr(0, 2) / h.substr(2, 2) / h;
}

fs::path blob_path(const fs::path& vault_folder, std::uint64_t file_id, std::uint64_t blob_id) {
  return blob_dir(vault_folder, file_id) / (object_id_hex(blob_id) + std::string(kBlobExtension));
}

std::expected<void, std::string> atomic_write_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                   std::string_view tag) {
  // A root (or an empty path) has no folder to hold the temporary file.
  if (!target.has_relative_path()) return std::unexpected("invalid path (no parent)");
  // The system calls would cut the path at the NUL and write somewhere else.
  if (target.native().find('\0') != std::string::npos) return std::unexpected("invalid path (contains NUL)");
  const fs::path parent = output_folder_of(target);
  auto fail = [](std::string_view step, const fs::path& p, const IoError& e) {
    return std::unexpected(fmt::format("{} '{}': {}", step, path_display(p), e.text));
  };

  // Folders made here stay even when a later step fails; only the temporary file is cleaned up.
  if (auto made = create_folders(parent); !made) return fail("create dir", parent, made.error());

  // The random part keeps two writers of the same target from sharing a temporary file.
  const fs::path tmp_path = parent / fmt::format(".tmp.{}.{:08x}.part", tag, random_u32());
  if (auto f = injected_write_fault(WriteStep::TmpCreate); !f) return fail("create tmp", tmp_path, f.error());
  // Removed again on every path that does not commit it.
  auto tmp = TempOutput::create(tmp_path);
  if (!tmp) return fail("create tmp", tmp_path, tmp.error());

  if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return fail("write tmp", tmp_path, f.error());
  if (auto w = write_all(tmp->fd(), bytes); !w) return fail("write tmp", tmp_path, w.error());

  if (auto f = injected_write_fault(WriteStep::TmpFlush); !f) return fail("flush tmp", tmp_path, f.error());
  // Flushed before the commit, so that the target's name does not come to stand for data that
  // never reached the disk.
  if (::fdatasync(tmp->fd()) != 0) return fail("flush tmp", tmp_path, IoError::from_errno(errno));
  // Closing can still report a failed write, so it is checked while the target is untouched.
  if (auto c = tmp->close(); !c) return fail("write tmp", tmp_path, c.error());

  if (auto f = injected_write_fault(WriteStep::TmpRename); !f) return fail("replace", target, f.error());
  if (auto r = tmp->commit(target); !r) return fail("replace", target, r.error());
  return {};
}

}  // namespace qs
