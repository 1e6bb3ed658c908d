/*
 * Packs the regular files among some paths into one new zip archive, and deletes such an archive
 * later. Creation runs in a fixed order: the sources are checked and the folder settled before the
 * archive file exists, and a guard then removes that file on each failing return until it is told
 * to keep it. ZipWriter is handed the open descriptor, while the path serves for messages, removal
 * and the result.
 */
#include "quick/quick_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "quick/path_text.hpp"
#include "quick/zip_names.hpp"
#include "quick/zip_writer.hpp"

namespace qs {

namespace {

std::unexpected<IoError> fail_text(std::string text) { return io_fail(IoError::other(std::move(text))); }

struct SourceFile {
  std::string path;
  std::uint64_t size = 0;
};

// Step one: the regular files among the given texts, trimmed.
IoResult<std::vector<SourceFile>> source_files(const std::vector<std::string>& paths) {
  std::vector<SourceFile> sources;
  for (const auto& text : paths) {
    const std::string_view trimmed = trim_ws(text);
    if (trimmed.empty()) continue;
    // One source that fails here ends the call, before any folder or archive has been created.
    auto st = stat_text(trimmed);
    if (!st) return fail_text(fmt::format("stat source '{}': {}", trimmed, st.error().text));
    if (S_ISREG(st->st_mode)) sources.push_back({std::string(trimmed), static_cast<std::uint64_t>(st->st_size)});
  }
  return sources;
}

// The destination folder, created when `dest_dir` is given.
IoResult<fs::path> destination(const std::optional<std::string>& dest_dir, const SourceFile& first) {
  if (!dest_dir) {
    fs::path parent = fs::path(first.path).parent_path();
    return parent.empty() ? fs::path(".") : parent;
  }
  const auto failed = [&](const std::string& why) {
    return fail_text(fmt::format("create destination dir '{}': {}", *dest_dir, why));
  };
  // The system calls stop at a NUL, so without this check a folder with a shortened name would be
  // created.
  if (dest_dir->find('\0') != std::string::npos) return failed(errno_text(EINVAL));
  // An empty text names no folder to create; the empty path returned below leaves the archive's
  // bare name, relative to the working directory.
  if (!dest_dir->empty()) {
    std::error_code ec;
    fs::create_directories(to_long_path(fs::path(*dest_dir)), ec);
    if (ec) return failed(ec.message());
  }
  return fs::path(*dest_dir);
}

// The archive file, created exclusively at the first free name.
struct CreatedArchive {
  fs::path path;
  UniqueFd fd;
};

IoResult<CreatedArchive> create_archive(const fs::path& folder, const std::string& name) {
  // For "docs.zip" the names tried are "docs.zip", "docs (2).zip", "docs (3).zip" and so on; a
  // taken name alone moves the loop on, and any other error ends it.
  for (std::uint64_t n = 1;; ++n) {
    fs::path path = folder / (n == 1 ? name : quick_zip_clash_name(name, n));
    if (path.native().find('\0') != std::string::npos)
      return fail_text(fmt::format("create zip '{}': {}", path_display(path), errno_text(EINVAL)));
    int fd;
    do {
      // O_EXCL joins the test for a free name and the creation in one step, so two calls at once
      // cannot get the same file.
      fd = ::open(to_long_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return CreatedArchive{std::move(path), UniqueFd(fd)};
    if (const int err = errno; err != EEXIST)
      return fail_text(fmt::format("create zip '{}': {}", path_display(path), errno_text(err)));
  }
}

// Removes the archive at the end of scope unless kept, and only while the
// name still holds the file this call created.
class RemoveUnlessKept {
 public:
  RemoveUnlessKept(const fs::path& path, int fd) : path_(path) {
    struct stat st {};
    // When this fails, id_ stays empty and the destructor removes nothing, since it could not tell
    // whose file the name holds.
    if (::fstat(fd, &st) == 0) id_ = {st.st_dev, st.st_ino};
  }
  ~RemoveUnlessKept() {
    if (kept_ || !id_) return;
    struct stat st {};
    const fs::path p = to_long_path(path_);
    // lstat looks at the name itself: a link put there has its own inode and is left alone, even
    // if it points to the archive.
    if (::lstat(p.c_str(), &st) == 0 && st.st_dev == id_->first && st.st_ino == id_->second) ::unlink(p.c_str());
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  std::optional<std::pair<dev_t, ino_t>> id_;
  bool kept_ = false;
};

std::string failure_text(const ZipFailure& f, const std::string& archive) {
  switch (f.step) {
    case ZipFailure::Step::StartEntry:
      return fmt::format("zip start_file for '{}': {}", f.source, f.text);
    case ZipFailure::Step::OpenSource:
      return fmt::format("open source '{}': {}", f.source, f.text);
    case ZipFailure::Step::CopySource:
      return fmt::format("zip copy for '{}': {}", f.source, f.text);
    case ZipFailure::Step::Finish:
      break;
  }
  return fmt::format("finalize zip '{}': {}", archive, f.text);
}

}  // namespace

IoResult<FileEntry> create_quick_zip(const std::vector<std::string>& paths, const std::optional<std::string>& dest_dir,
                                     const std::optional<std::string>& zip_name) {
  if (paths.empty()) return io_fail(IoError::invalid_input("create_quick_zip requires at least one source file"));
  auto sources = source_files(paths);
  if (!sources) return io_fail(std::move(sources.error()));
  if (sources->empty())
    return io_fail(IoError::invalid_input("create_quick_zip requires at least one valid source file"));

  auto folder = destination(dest_dir, sources->front());
  if (!folder) return io_fail(std::move(folder.error()));
  std::vector<std::string> source_paths;
  for (const auto& s : *sources) source_paths.push_back(s.path);
  auto archive = create_archive(*folder, quick_zip_name(zip_name, source_paths, unix_now()));
  if (!archive) return io_fail(std::move(archive.error()));
  const std::string shown = path_display(archive->path);
  // Declared after the archive, so it is destroyed first: on a failure before the close below, the
  // descriptor still holds the inode, and its number cannot have passed to another file.
  RemoveUnlessKept guard(archive->path, archive->fd.get());

  auto writer = ZipWriter::open(archive->fd.get());
  if (!writer) return fail_text(fmt::format("create zip '{}': {}", shown, writer.error().text));
  EntryNames names;
  for (const auto& s : *sources)
    if (auto added = writer->add(names.take(s.path), s.path, s.size); !added)
      return fail_text(failure_text(added.error(), shown));
  // The sources are opened and read in here, not in add(), so errors from opening or copying them
  // surface at this call.
  if (auto done = writer->finish(); !done) return fail_text(failure_text(done.error(), shown));

  auto size = fd_size(archive->fd.get());
  if (!size) return fail_text(fmt::format("stat zip '{}': {}", shown, size.error().text));
  // A close can still report a failed write, so the guard lets go only after it.
  if (auto closed = archive->fd.close(); !closed)
    return fail_text(fmt::format("finalize zip '{}': {}", shown, closed.error().text));
  guard.keep();
  return FileEntry{shown, *size};
}

IoResult<void> delete_temp_file(const std::string& path) {
  // Existence comes first: a missing path succeeds whatever its extension.
  if (!stat_text(path)) return {};
  if (name_extension(last_component(path)) != std::optional<std::string_view>("zip"))
    return io_fail(IoError::invalid_input("delete_temp_file only removes .zip files"));
  // unlink refuses a folder, so one named "x.zip" ends in the error below.
  if (::unlink(to_long_path(fs::path(path)).c_str()) != 0) {
    const int err = errno;
    return fail_text(fmt::format("delete '{}': {}", path, errno_text(err)));
  }
  return {};
}

}  // namespace qs
