/*
 * Picks the local pad's folder from the environment and guards what is done in it. Paths are built
 * on demo_root(), which reads the environment afresh on each call, so a change of those variables
 * moves the files. The folder check and the file check share one lstat helper, which sees a
 * symbolic link as itself and not as its target.
 */
#include "demo_mode/demo_root.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "key_pad/pad_log.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDirMode = 0700;

fs::path app_subfolder(const fs::path& base) { return base / "quillstave" / "demo"; }

// getenv needs a terminating zero, which a string_view does not promise, hence the copy.
const char* env_value(std::string_view name) { return std::getenv(std::string(name).c_str()); }

fs::path temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec || tmp.empty() ? fs::path("/tmp") : tmp;
}

// The metadata of the path itself (a link is not followed); nothing when it
// is absent, and nothing else counts as absent.
IoResult<std::optional<struct stat>> own_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(to_long_path(path).c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return io_fail(IoError::from_errno(errno));
}

}  // namespace

fs::path demo_root() {
  if (const char* v = env_value(kDemoRootVariable); v && is_valid_utf8(v)) {
    std::string_view trimmed = trim_ws(v);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  // A value that is empty or not UTF-8 falls through to the next name: with LOCALAPPDATA empty and
  // PROGRAMDATA=/data the result is /data/quillstave/demo.
  for (std::string_view name : {"LOCALAPPDATA", "PROGRAMDATA"})
    if (const char* v = env_value(name); v && *v && is_valid_utf8(v)) return app_subfolder(v);
  if (const char* xdg = env_value("XDG_DATA_HOME"); xdg && *xdg) return app_subfolder(xdg);
  if (const char* home = env_value("HOME"); home && *home) return app_subfolder(fs::path(home) / ".local" / "share");
  return app_subfolder(temp_folder());
}

DemoFiles demo_file_paths(const KeyUid& key_uid) {
  const fs::path root = demo_root();
  return DemoFiles{root / kDemoKeyFile, root / otpl_file_name(key_uid)};
}

fs::path demo_log_temp_path(const KeyUid& key_uid) {
  return demo_root() / (".tmp." + key_uid_to_hex_upper(key_uid) + ".otpl");
}

IoResult<bool> check_demo_dir(const fs::path& dir) {
  auto found = own_metadata(dir);
  if (!found) return io_fail(found.error());
  // Two layers: the outer one holds a failure of lstat, the inner one is empty when the path is
  // absent.
  if (!*found) return false;
  const struct stat& st = **found;
  if (S_ISLNK(st.st_mode))
    return io_fail(IoError::invalid_input("the local pad folder is a symbolic link; refusing to use it"));
  if (!S_ISDIR(st.st_mode)) return io_fail(IoError::invalid_input("the local pad folder is not a folder"));
  // A new folder belongs to the effective uid, so that is the one to compare with.
  if (st.st_uid != ::geteuid())
    return io_fail(IoError::invalid_input(
        fmt::format("the local pad folder belongs to another user (uid {}); refusing to use it", st.st_uid)));
  return true;
}

IoResult<void> prepare_demo_dir(const fs::path& dir) {
  const fs::path target = to_long_path(dir);
  // Every missing component, outermost first, is made private to the user.
  fs::path partial;
  // For /a/b the parts are "/", "a" and "b": the root is skipped, then /a and /a/b are made in
  // turn.
  for (const fs::path& part : target) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    // EEXIST also comes back for a plain file or a link of that name, so it proves nothing about
    // the last component; check_demo_dir below decides that. Ancestors that already exist keep
    // their mode.
    if (::mkdir(partial.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return io_fail(IoError::from_errno(errno));
  }
  auto present = check_demo_dir(dir);
  if (!present) return io_fail(present.error());
  // The folder was there a moment ago, so absence now means it was removed in between, and that is
  // a failure here.
  if (!*present) return io_fail(IoError::from_errno(ENOENT));
  return {};
}

IoResult<bool> file_exists_nofollow(const fs::path& path) {
  auto found = own_metadata(path);
  if (!found) return io_fail(found.error());
  return found->has_value();
}

void demo_diag(std::string_view line) { fmt::print(stderr, "{}\n", line); }

}  // namespace qs
