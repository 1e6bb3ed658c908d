/*
 * Loads, replaces and removes small secret values, one file each, inside a single private folder.
 * Every operation checks the name first, then has open_folder open and check the folder, and from
 * there reaches files only relative to that descriptor, so a later swap of the folder's path
 * cannot redirect it. Errors carry the text made by step_for, which names the operation and the
 * file. No lock is taken: a reader relies on the rename in store to see either the old value or
 * the new one.
 */
#include "platform/file_secret_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/hex.hpp"
#include "base/paths.hpp"

namespace qs {

namespace {

constexpr mode_t kFolderMode = 0700;
// Given at creation, so the file is closed to others before its first byte is written; the umask
// can only take bits away.
constexpr mode_t kFileMode = 0600;
// Temporaries are tried under this many random names before the store gives up.
constexpr int kTempNameAttempts = 8;
constexpr std::size_t kTempRandomBytes = 8;

// Returns -1 with errno left as openat set it, which the callers go on to examine.
int openat_retry(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

SecretStoreError fault(SecretStoreErrorKind kind, std::string_view step, std::string_view cause) {
  return {kind, fmt::format("{}: {}", step, cause)};
}

SecretStoreError errno_fault(SecretStoreErrorKind kind, std::string_view step, std::string_view what, int err) {
  return fault(kind, step, fmt::format("{}: {}", what, errno_text(err)));
}

// Creates every missing folder of the path with mode 0700.
std::optional<int> make_folders(const fs::path& folder) {
  fs::path partial;
  // For /a/b the loop tries /, /a and /a/b. Folders that exist answer EEXIST and keep their mode;
  // EEXIST also covers a file or link of that name, which the open that follows has to judge.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
  }
  return std::nullopt;
}

// A name for the temporary: never a valid value name, since it holds dots.
SecretStoreResult<std::string> temp_name_for(std::string_view name, std::string_view step) {
  std::array<std::uint8_t, kTempRandomBytes> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
    return std::unexpected(errno_fault(SecretStoreErrorKind::Other, step, "draw a temporary name", errno));
  return fmt::format(".{}.{}.tmp", name, bytes_to_hex(random));
}

// Overwrites a regular file of a value's size that has no other name with
// zeros and flushes it.
std::optional<SecretStoreError> zero_file(int dirfd, const std::string& name, std::string_view step) {
  // Neither a link nor a FIFO may divert this write: O_NOFOLLOW refuses the first, and O_NONBLOCK
  // makes a FIFO without a reader fail at once instead of waiting.
  UniqueFd fd(openat_retry(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;  // absent, or not a file we would write into: unlink decides
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_fault(SecretStoreErrorKind::Other, step, "stat", errno);
  // A second hard link means the zeros would also destroy the content under the other name. The
  // size limit bounds the buffer allocated below.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > kMaxSecretValueSize)
    return std::nullopt;
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(st.st_size));
  if (auto w = pwrite_all(fd.get(), zeros, 0); !w)
    return fault(SecretStoreErrorKind::Other, step, "overwrite: " + w.error().text);
  // Flushed before the caller unlinks the file: the kernel may drop unwritten pages of a deleted
  // file, and the zeros would then never reach the disk.
  if (::fsync(fd.get()) != 0) return errno_fault(SecretStoreErrorKind::Other, step, "flush", errno);
  return std::nullopt;
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {
  // Shared by all instances, so the warning names the folder of the first store made in the
  // process.
  static std::once_flag warned;
  std::call_once(warned, [this] {
    std::fprintf(stderr,
                 "[secret_store] warn: QUILLSTAVE_SECRET_STORE=file: keys are kept in files under '%s', protected by "
                 "file permissions alone; the desktop keyring protects them better\n",
                 path_display(folder_).c_str());
  });
}

IoResult<std::filesystem::path> FileSecretStore::default_folder() {
  auto base = user_data_folder();
  if (!base) return io_fail(IoError::other("neither XDG_DATA_HOME nor HOME is set"));
  return *base / "secrets";
}

std::string FileSecretStore::step_for(std::string_view verb, std::string_view name) const {
  // Joined as text: a name that is refused must not change the path shown.
  return fmt::format("{} secret file '{}/{}'", verb, path_display(folder_), name);
}

// Creates if asked, opens, then checks owner and mode on the open descriptor rather than on the
// path, so what was checked is what gets used. Ownership comes before the mode change, so that a
// privileged process does not alter another user's folder. A folder of mode 0755 has 055 in common
// with 077 and is therefore set to 0700.
SecretStoreResult<UniqueFd> FileSecretStore::open_folder(std::string_view step, bool create) const {
  constexpr auto kind = SecretStoreErrorKind::Unavailable;
  if (create) {
    if (auto err = make_folders(folder_))
      return std::unexpected(errno_fault(kind, step, fmt::format("create folder '{}'", path_display(folder_)), *err));
  }
  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    // An absent folder is no error for load and remove: they receive an empty descriptor and treat
    // it as an absent value.
    if (err == ENOENT && !create) return UniqueFd();
    struct stat st {};
    // The error from open does not reliably tell a link from another non-folder, so lstat picks
    // the message; err was saved because this call may overwrite errno.
    if (::lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(fault(kind, step, "the secret folder is a symbolic link, which is refused"));
    return std::unexpected(errno_fault(kind, step, "open the secret folder", err));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(errno_fault(kind, step, "stat the secret folder", errno));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fault(kind, step, "the secret folder belongs to another user, which is refused"));
  // Others lose any access they were given; the owner's own bits stay as they are.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), st.st_mode & 07700) != 0)
    return std::unexpected(errno_fault(kind, step, "make the secret folder private", errno));
  return dir;
}

SecretStoreResult<SecretBytes> FileSecretStore::load(std::string_view name) {
  const std::string step = step_for("read", name);
  if (auto ok = check_secret_name(step, name); !ok) return std::unexpected(ok.error());
  auto dir = open_folder(step, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::unexpected(fault(SecretStoreErrorKind::NotFound, step, errno_text(ENOENT)));

  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  UniqueFd fd(openat_retry(dir->get(), std::string(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(fault(SecretStoreErrorKind::NotFound, step, errno_text(err)));
    // O_NOFOLLOW turns a link under the name into ELOOP, and opening a socket gives ENXIO. A FIFO
    // or a folder opens without error here and is caught by the S_ISREG test below.
    if (err == ELOOP)
      return std::unexpected(fault(SecretStoreErrorKind::WrongType, step, "a symbolic link, not a file"));
    if (err == ENXIO) return std::unexpected(fault(SecretStoreErrorKind::WrongType, step, "not a regular file"));
    return std::unexpected(fault(SecretStoreErrorKind::Other, step, errno_text(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno_fault(SecretStoreErrorKind::Other, step, "stat", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fault(SecretStoreErrorKind::WrongType, step, "not a regular file"));
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSecretValueSize)
    return std::unexpected(fault(SecretStoreErrorKind::Other, step, fmt::format("too large ({} bytes)", st.st_size)));
  SecretBytes bytes(static_cast<std::size_t>(st.st_size));
  if (auto r = read_exact(fd.get(), bytes.span()); !r)
    return std::unexpected(fault(SecretStoreErrorKind::Other, step, r.error().text));
  return bytes;
}

// Writes the whole value to a temporary and renames it into place, so a failure before the rename
// leaves the old value untouched.
SecretStoreResult<void> FileSecretStore::store(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string step = step_for("write", name);
  if (auto ok = check_secret_name(step, name); !ok) return ok;
  if (bytes.size() > kMaxSecretValueSize)
    return std::unexpected(fault(SecretStoreErrorKind::Other, step, "value too large"));
  auto dir = open_folder(step, true);
  if (!dir) return std::unexpected(dir.error());
  const int dirfd = dir->get();

  std::string temp;
  UniqueFd fd;
  // Only a name collision is tried again, with a fresh random name; O_EXCL ensures that an
  // existing file is never opened and reused.
  for (int attempt = 0; attempt < kTempNameAttempts && !fd; ++attempt) {
    auto candidate = temp_name_for(name, step);
    if (!candidate) return std::unexpected(candidate.error());
    temp = std::move(*candidate);
    fd.reset(openat_retry(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, kFileMode));
    if (!fd && errno != EEXIST)
      return std::unexpected(errno_fault(SecretStoreErrorKind::Other, step, "create temporary", errno));
  }
  if (!fd) return std::unexpected(errno_fault(SecretStoreErrorKind::Other, step, "create temporary", EEXIST));

  // For failures up to and including the rename, while the temporary still has its own name.
  // Callers turn errno into text before the call, so the cleanup here cannot change the reported
  // cause.
  auto fail = [&](std::string_view what, const std::string& cause) -> SecretStoreResult<void> {
    fd.reset();
    ::unlinkat(dirfd, temp.c_str(), 0);
    return std::unexpected(fault(SecretStoreErrorKind::Other, step, fmt::format("{}: {}", what, cause)));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail("write temporary", w.error().text);
  // The data must be on disk before the rename, or a crash could leave the value's name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("flush temporary", errno_text(errno));
  if (auto c = fd.close(); !c) return fail("close temporary", c.error().text);
  if (::renameat(dirfd, temp.c_str(), dirfd, std::string(name).c_str()) != 0) return fail("replace", errno_text(errno));
  // Makes the rename itself durable. On failure the new value is already in place and no temporary
  // is left, so the error is returned without cleanup.
  if (::fsync(dirfd) != 0)
    return std::unexpected(errno_fault(SecretStoreErrorKind::Other, step, "flush the secret folder", errno));
  return {};
}

// Removing an absent value succeeds, whether the folder or just the file is missing, so a repeated
// call does no harm.
SecretStoreResult<void> FileSecretStore::remove(std::string_view name) {
  const std::string step = step_for("remove", name);
  if (auto ok = check_secret_name(step, name); !ok) return ok;
  auto dir = open_folder(step, false);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return {};
  const std::string file(name);
  // A failed overwrite stops here with the file still in place, so the removal can be tried again.
  if (auto err = zero_file(dir->get(), file, step)) return std::unexpected(*err);
  if (::unlinkat(dir->get(), file.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(fault(SecretStoreErrorKind::Other, step, errno_text(errno)));
  }
  if (::fsync(dir->get()) != 0)
    return std::unexpected(errno_fault(SecretStoreErrorKind::Other, step, "flush the secret folder", errno));
  return {};
}

}  // namespace qs
