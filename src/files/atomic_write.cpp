/*
 * Replaces files whole: the content goes to a temporary in the target's folder, is flushed, and
 * only then takes the target's name. PreparedWrite takes one complete buffer, AtomicStreamWrite
 * takes pieces, and atomic_write_file runs the steps of PreparedWrite in a row. Both commits call
 * flush() themselves, and flushed_ turns a repeated flush into a no-op, so a batch can flush early
 * and commit later. An injected fault is reported with the same step text as a real one. Until the
 * commit the TempFile member owns the temporary, so an early return drops it.
 */
#include "files/atomic_write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "files/temp_file.hpp"
#include "files/write_faults.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> step_failed(std::string_view step, const fs::path& p, const IoError& e) {
  return std::unexpected(fmt::format("{} '{}': {}", step, path_display(p), e.text));
}

// The folder and its missing ancestors, each one made recorded in `made`:
// one mkdir(2) for a folder that is there, a few for a new one.
std::error_code make_folder(const fs::path& folder, DeferredFolderFlushes& made) {
  // Trying mkdir before any check shows whether this very call made the folder, and only such
  // folders are recorded.
  if (::mkdir(to_long_path(folder).c_str(), 0777) == 0) {
    made.add(folder.native());
    return {};
  }
  int err = errno;
  // ENOENT means an ancestor is missing. With only "a" there, "a/b/c" recurses to "a/b", which is
  // made and recorded first, then "a/b/c" is tried again. The path tests end the recursion at a
  // root or a single relative name.
  if (err == ENOENT && folder.has_relative_path() && folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto ec = make_folder(folder.parent_path(), made)) return ec;
    if (::mkdir(to_long_path(folder).c_str(), 0777) == 0) {
      made.add(folder.native());
      return {};
    }
    // Another writer may have made the folder since the first try; EEXIST is then settled below
    // like any other.
    err = errno;
  }
  struct stat st {};
  // stat(2) follows links, so a link to a folder is accepted as the folder. Nothing is recorded,
  // as nothing was made here.
  if (err == EEXIST && ::stat(to_long_path(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // EEXIST without a folder behind it, such as a regular file or a link that leads nowhere,
  // becomes ENOTDIR, which names the real obstacle.
  return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
}

// The checks and the folder of every writer.
std::expected<fs::path, std::string> checked_folder(const fs::path& target) {
  // A root (or an empty path) has no folder to hold the temporary file.
  if (!target.has_relative_path()) return std::unexpected("invalid path (no parent)");
  // The system calls would cut the path at the NUL and write somewhere else.
  if (target.native().find('\0') != std::string::npos) return std::unexpected("invalid path (contains NUL)");
  // A bare name such as "a.txt" has an empty parent, for which folder_of gives ".".
  return folder_of(target);
}

std::expected<void, std::string> make_folders(const fs::path& folder, DeferredFolderFlushes* made) {
  std::error_code ec;
  if (made)
    ec = make_folder(folder, *made);
  else
    fs::create_directories(to_long_path(folder), ec);
  if (ec) return step_failed("create dir", folder, IoError::from_errno(ec.value()));
  return {};
}

std::expected<fs::path, std::string> prepare_folder(const fs::path& target, DeferredFolderFlushes* made = nullptr) {
  auto parent = checked_folder(target);
  if (parent)
    if (auto ok = make_folders(*parent, made); !ok) return std::unexpected(std::move(ok.error()));
  return parent;
}

}  // namespace

std::expected<void, std::string> atomic_write_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                   std::string_view tag, DeferredFolderFlushes* later) {
  auto prepared = PreparedWrite::prepare(target, bytes, tag);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto ok = prepared->flush(); !ok) return ok;
  return prepared->commit(later);
}

std::expected<PreparedWrite, std::string> PreparedWrite::prepare(const fs::path& target,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::string_view tag, DeferredFolderFlushes* made) {
  auto parent = prepare_folder(target, made);
  if (!parent) return std::unexpected(parent.error());
  // The cast keeps the low 32 bits and the format pads them to eight digits, so 0x1f becomes
  // "0000001f". has_own_temp_naming recognises this form, so the two must change together.
  const fs::path tmp_path =
      *parent / fmt::format(".tmp.{}.{:08x}.part", tag, static_cast<std::uint32_t>(unpredictable_u64()));
  if (auto f = injected_write_fault(WriteStep::TmpCreate); !f) return step_failed("create tmp", tmp_path, f.error());
  // Removed again on every path that does not commit it, and locked until
  // then: a sweep of a killed writer's leftovers leaves it alone.
  auto tmp = TempFile::create_locked(tmp_path);
  if (!tmp) return step_failed("create tmp", tmp_path, tmp.error());

  if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return step_failed("write tmp", tmp_path, f.error());
  if (auto w = write_all(tmp->fd(), bytes); !w) return step_failed("write tmp", tmp_path, w.error());
  return PreparedWrite(target, std::move(*tmp));
}

std::expected<void, std::string> PreparedWrite::flush() {
  if (flushed_) return {};
  if (auto f = injected_write_fault(WriteStep::TmpFlush); !f) return step_failed("flush tmp", tmp_.path(), f.error());
  if (auto c = tmp_.flush(); !c) return step_failed("flush tmp", tmp_.path(), c.error());
  // Set only on success: after a failed flush, commit() tries again instead of renaming unflushed
  // content.
  flushed_ = true;
  return {};
}

std::expected<void, std::string> PreparedWrite::commit(DeferredFolderFlushes* later) {
  // The content must be on the device before the rename, or a crash could leave the target's name
  // on incomplete data.
  if (auto ok = flush(); !ok) return ok;
  if (auto f = injected_write_fault(WriteStep::TmpRename); !f) return step_failed("replace", target_, f.error());
  if (auto r = tmp_.commit(target_, later); !r) return step_failed("replace", target_, r.error());
  return {};
}

std::expected<AtomicStreamWrite, std::string> AtomicStreamWrite::begin(const fs::path& target, std::string_view tag,
                                                                       DeferredFolderFlushes* made) {
  // Folders to record are made first (they are new, as a rule); any other
  // only once the file could not be made in it.
  auto parent = made ? prepare_folder(target, made) : checked_folder(target);
  if (!parent) return std::unexpected(parent.error());
  // The folder stands in the text because create_in picks the temporary's name itself.
  if (auto f = injected_write_fault(WriteStep::TmpCreate); !f) return step_failed("create tmp", *parent, f.error());
  auto tmp = TempFile::create_in(*parent, tag);
  // Any failure leads here, not just a missing folder. If the cause was another one, the folders
  // are already there and the second try reports it.
  if (!tmp && !made) {
    if (auto ok = make_folders(*parent, nullptr); !ok) return std::unexpected(std::move(ok.error()));
    auto again = TempFile::create_in(*parent, tag);
    if (!again) return step_failed("create tmp", *parent, again.error());
    return AtomicStreamWrite(target, std::move(*again));
  }
  if (!tmp) return step_failed("create tmp", *parent, tmp.error());
  return AtomicStreamWrite(target, std::move(*tmp));
}

std::expected<void, std::string> AtomicStreamWrite::write(std::span<const std::uint8_t> bytes) {
  // wrote_ records that the fault hook was asked, not that bytes arrived; it is set first so that
  // a failed first write does not ask again.
  if (!wrote_) {
    wrote_ = true;
    if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return step_failed("write tmp", tmp_.path(), f.error());
  }
  if (auto w = write_all(tmp_.fd(), bytes); !w) return step_failed("write tmp", tmp_.path(), w.error());
  return {};
}

std::expected<void, std::string> AtomicStreamWrite::flush() {
  if (flushed_) return {};
  // Empty content may never pass through write(), so its write step is asked for here; the commit
  // then gives an empty target.
  if (!wrote_) {
    wrote_ = true;
    if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return step_failed("write tmp", tmp_.path(), f.error());
  }
  if (auto f = injected_write_fault(WriteStep::TmpFlush); !f) return step_failed("flush tmp", tmp_.path(), f.error());
  if (auto c = tmp_.flush(); !c) return step_failed("flush tmp", tmp_.path(), c.error());
  // Every write() has to come before this point: commit() skips the flush from now on.
  flushed_ = true;
  return {};
}

std::expected<void, std::string> AtomicStreamWrite::commit(DeferredFolderFlushes* later) {
  if (auto ok = flush(); !ok) return ok;
  if (auto f = injected_write_fault(WriteStep::TmpRename); !f) return step_failed("replace", target_, f.error());
  if (auto r = tmp_.commit(target_, later); !r) return step_failed("replace", target_, r.error());
  return {};
}

}  // namespace qs
