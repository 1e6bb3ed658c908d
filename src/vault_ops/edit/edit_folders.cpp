/*
 * Decides where edit sessions live on disk, creates a locked folder for each session, names the
 * working copies and removes folders that no session holds. create_session_dir computes the root,
 * makes each level from the outside in and keeps a flock on the innermost folder through the
 * returned handle. purge_stale_edit_sessions walks the same tree and tries that same lock to tell
 * a dead session from a living one. Both apply not_private, so a root that another user could
 * write to is neither used nor purged.
 */
#include "vault_ops/edit/edit_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "files/remove_tree.hpp"
#include "platform/folder_io.hpp"
#include "platform/folder_walk.hpp"
#include "vault/catalogue/vdir_file.hpp"

namespace qs {

namespace {

// The name is copied because getenv needs a terminating NUL, which a view does not promise. The
// result points into the environment itself, so it must be used before the variable is changed.
std::optional<std::string_view> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// Why a folder that exists is not private to this user, or nothing.
std::optional<std::string> not_private(const struct stat& st) {
  // The caller must fill st with lstat or fstat, since stat would follow a link and hide it. Only
  // the write bits count: mode 0755 passes, 0775 is refused.
  if (!S_ISDIR(st.st_mode)) return std::string("not a real folder (a link or another kind of file)");
  if (st.st_uid != ::geteuid()) return std::string("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("writable by group or others");
  return std::nullopt;
}

// An exclusive flock without waiting: false when another holder has it (or
// the call fails).
bool lock_now(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A signal may interrupt the call, which says nothing about the lock, so it is tried again.
    if (errno != EINTR) return false;
  }
}

// Whether no running session holds the session folder locked. (A new
// session never takes a folder that exists, so none can take this one after
// the look.)
bool unheld_session(int parent_fd, const std::string& name) {
  auto fd = UniqueFd(::openat(parent_fd, name.c_str(), kOpenFolderNoFollow));
  // The descriptor closes on return and drops the lock with it, so this is only a probe. A folder
  // that cannot be opened counts as held and is left alone.
  return fd && lock_now(fd.get());
}

// Expects the outermost folder first, because each call makes a single level. It stops at the
// first failure, and folders already made stay.
std::expected<void, std::string> make_folders(const std::vector<fs::path>& chain) {
  for (const fs::path& folder : chain)
    if (auto made = make_private_folder(folder); !made)
      return std::unexpected(fmt::format("'{}': {}", path_display(folder), made.error()));
  return {};
}

std::expected<void, std::string> make_root(const EditSessionsRoot& r) {
  // The folders above the chain are the user's own (an override's parents):
  // made as usual when missing.
  const fs::path above = r.private_chain.front().parent_path();
  std::error_code ec;
  // A bare relative override such as "edits" has no parent path, so there is nothing to create
  // above it. These parents are not checked for privacy; only the chain is.
  if (!above.empty()) fs::create_directories(to_long_path(above), ec);
  if (ec) return std::unexpected(fmt::format("'{}': {}", path_display(above), errno_text(ec.value())));
  return make_folders(r.private_chain);
}

}  // namespace

EditSessionsRoot edit_sessions_root_from(std::optional<std::string_view> override_root,
                                         std::optional<std::string_view> runtime_dir, const fs::path& tmp,
                                         unsigned uid) {
  // An override that is not UTF-8 or is blank is passed over without an error, and the next source
  // is tried.
  if (override_root && is_valid_utf8(*override_root)) {
    const std::string_view trimmed = trim_ws(*override_root);
    if (!trimmed.empty()) {
      const fs::path root{std::string(trimmed)};
      // The chain holds the root alone, as the folders above an override may rightly belong to
      // others.
      return {root, {root}};
    }
  }
  if (runtime_dir && runtime_dir->starts_with('/')) {
    // Both levels go into the chain, so the intermediate folder is checked as well as the root.
    const fs::path base = fs::path(std::string(*runtime_dir)) / "orvune";
    return {base / "edit-sessions", {base, base / "edit-sessions"}};
  }
  // The uid in the name keeps users who share the temporary folder apart. For uid 1000 the first
  // folder ends in "-1000", and the check of its owner catches one that another user made
  // beforehand.
  const fs::path base = tmp / fmt::format("orvune-{}", uid);
  return {base / "edit-sessions", {base, base / "edit-sessions"}};
}

EditSessionsRoot edit_sessions_root() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return edit_sessions_root_from(env(kEditSessionsRootVariable), env("XDG_RUNTIME_DIR"), tmp, ::geteuid());
}

std::expected<void, std::string> make_private_folder(const fs::path& folder) {
  const fs::path p = to_long_path(folder);
  // The system calls stop at the first NUL and would act on a shorter path than the one given.
  if (p.native().find('\0') != std::string::npos) return std::unexpected(std::string("path contains NUL"));
  // Creating first and looking afterwards covers both cases with one check: a folder just made and
  // one that was there already.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link to a private folder is still
  // refused.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (auto why = not_private(st)) return std::unexpected(std::move(*why));
  return {};
}

std::expected<SessionFolder, std::string> create_session_dir(std::uint64_t vault_id, std::uint64_t file_id) {
  const EditSessionsRoot root = edit_sessions_root();
  if (auto made = make_root(root); !made)
    return std::unexpected(fmt::format("create edit-sessions root '{}': {}", path_display(root.root), made.error()));
  SessionFolder out;
  // The id joins the time and a random number padded to eight digits: at second 1700000000 with
  // the number 0xbeef, it ends in "1700000000-0000beef".
  out.session_id = fmt::format("{}{}-{:08x}", kSessionFolderPrefix, unix_now(), random_u32());
  const fs::path vault = root.root / fmt::format("{:016x}", vault_id);
  const fs::path file = vault / fmt::format("{:016x}", file_id);
  out.path = file / out.session_id;
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("create edit session dir '{}': {}", path_display(out.path), cause));
  };
  // The vault folder must exist before the file folder, and both may be left from earlier
  // sessions, so an existing one is accepted if private.
  if (auto made = make_private_folder(vault); !made) return fail(made.error());
  if (auto made = make_private_folder(file); !made) return fail(made.error());
  // Always a new folder: one that exists already belongs to another session.
  if (::mkdir(to_long_path(out.path).c_str(), 0700) != 0) return fail(errno_text(errno));
  auto held = UniqueFd(::open(to_long_path(out.path).c_str(), kOpenFolderNoFollow));
  if (!held || !lock_now(held.get())) {
    // The cause is taken before rmdir, which could overwrite errno.
    const std::string cause = errno_text(errno);
    (void)::rmdir(to_long_path(out.path).c_str());
    return fail(cause);
  }
  // Copies of the session share this one descriptor, so the lock lasts until the last of them is
  // gone.
  out.hold = std::make_shared<const UniqueFd>(std::move(held));
  return out;
}

std::optional<std::string> working_name_extension(std::string_view original_name) {
  // With separators replaced, the extension cannot lead out of the session folder: "dir.d/notes"
  // becomes "dir.d_notes" and yields "d_notes".
  const std::string name = replace_path_separators(original_name);
  // A name that is empty, "." or ".." has no file name, so no extension.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = trim_ws(std::string_view(name).substr(dot + 1));
  if (ext.empty() || ext.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(ext);
}

std::string working_file_name(std::string_view original_name) {
  // The stored name gives nothing but its extension, so "report.txt" may become
  // "work-0000002a.txt".
  std::string name = fmt::format("work-{:08x}", random_u32());
  if (auto ext = working_name_extension(original_name)) name += "." + *ext;
  return name;
}

void purge_stale_edit_sessions() {
  // The root (private to this user), its vault folders, their file folders
  // and in those the session folders no living session holds; each folder
  // above the sessions goes once empty.
  struct Purge : WalkVisitor {
    bool refused = false;
    WalkStep entered(const WalkFolder& f) override {
      struct stat st {};
      // Only the root is checked, and through its open descriptor, so the folder judged is the one
      // being walked.
      refused = f.depth == 0 && (::fstat(f.fd, &st) != 0 || not_private(st));
      return refused ? WalkStep::Stop : WalkStep::Next;
    }
    WalkStep entry(const WalkEntry& e) override {
      if (e.entry.kind != FolderEntryKind::Folder) return WalkStep::Next;
      // The root has depth 0. Its entries are vault folders and theirs are file folders, so both
      // are entered; entries found at depth 2 are the session folders, which are removed whole
      // instead of being walked.
      if (e.in.depth < 2) return WalkStep::Enter;
      if (e.entry.name.starts_with(kSessionFolderPrefix) && unheld_session(e.in.fd, e.entry.name))
        (void)remove_tree_nofollow(e.path());
      return WalkStep::Next;
    }
    WalkStep left(const WalkFolder& f) override {
      // The root has no parent here and is removed after the walk. Removal fails on a folder that
      // still holds anything, which keeps those with living sessions.
      if (f.parent) (void)::unlinkat(f.parent->fd, f.name.c_str(), AT_REMOVEDIR);  // only when empty
      return WalkStep::Next;
    }
  } purge;
  const fs::path root = to_long_path(edit_sessions_root().root);
  if (!walk_folder(root, purge) || purge.refused) return;
  (void)::rmdir(root.c_str());
}

}  // namespace qs
