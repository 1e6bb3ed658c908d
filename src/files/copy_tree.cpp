/*
 * Copies a folder tree by letting walk_folder drive a TreeCopy visitor. The visitor keeps the
 * target folders of the current branch in a stack, so an entry finds its destination by depth. The
 * first error is kept in `result` and stops the walk; copy_tree returns it unless the walk itself
 * failed.
 */
#include "files/copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "files/temp_file.hpp"
#include "platform/folder_walk.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferLen = 256 * 1024;

IoError at(const fs::path& path, const IoError& e) {
  return IoError{e.kind, fmt::format("'{}': {}", path_display(path), e.text)};
}

IoResult<void> copy_one_file(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW makes the open fail if a link has replaced the file since the walk listed it.
  auto in = open_fd(to_long_path(from), O_RDONLY | O_NOFOLLOW | O_NOCTTY);
  if (!in) return io_fail(at(from, in.error()));
  auto out = TempFile::create_in(folder_of(to), "copy");
  if (!out) return io_fail(at(folder_of(to), out.error()));
  // The whole buffer lies on the stack, so the calling thread needs room for 256 KiB.
  std::array<std::uint8_t, kCopyBufferLen> buf{};
  for (;;) {
    auto n = read_full(in->get(), buf);
    if (!n) return io_fail(at(from, n.error()));
    if (*n == 0) break;
    if (auto w = write_all(out->fd(), std::span(buf).first(*n)); !w) return io_fail(at(out->path(), w.error()));
    // A short read is the end: 300 KiB comes as 262144 and then 45056 bytes, with no further read.
    if (*n < buf.size()) break;
  }
  if (auto c = out->commit(to); !c) return io_fail(at(to, c.error()));
  return {};
}

// Each folder of the source made in the target as the walk enters it, each
// regular file copied as it is met, each target folder flushed once its
// entries are in.
class TreeCopy : public WalkVisitor {
 public:
  explicit TreeCopy(const fs::path& target) : targets_{target} {}
  IoResult<void> result;

  WalkStep entered(const WalkFolder& f) override {
    if (f.depth > 0) {
      // Drops what a finished branch left: entering "x" at depth 1 after "a/b" cuts the stack to
      // the top target, then adds its "x".
      targets_.resize(f.depth);
      targets_.push_back(targets_.back() / f.name);
    }
    std::error_code ec;
    fs::create_directories(targets_.back(), ec);
    if (ec) return fail(at(targets_.back(), IoError::from_errno(ec.value())));
    return WalkStep::Next;
  }

  WalkStep entry(const WalkEntry& e) override {
    if (e.entry.kind == FolderEntryKind::Folder) {
      if (!e.id) return fail(at(e.path(), IoError::from_errno(e.id.error())));
      return WalkStep::Enter;
    }
    // Links, FIFOs, sockets and devices: skipped.
    if (e.entry.kind != FolderEntryKind::File) return WalkStep::Next;
    if (auto r = copy_one_file(e.path(), targets_[e.in.depth] / e.entry.name); !r) return fail(std::move(r.error()));
    return WalkStep::Next;
  }

  WalkStep unreadable(const WalkFolder& in, const FolderEntry& e, int err) override {
    return fail(at(in.path / e.name, IoError::from_errno(err)));
  }

  WalkStep left(const WalkFolder& f) override {
    // flush_folder_of cuts the path at its last slash, so the added "." makes it flush this folder
    // and not its parent.
    if (auto r = flush_folder_of(targets_[f.depth] / "."); !r) return fail(std::move(r.error()));
    return WalkStep::Next;
  }

 private:
  WalkStep fail(IoError e) {
    result = io_fail(std::move(e));
    return WalkStep::Stop;
  }

  // The target folder of each folder on the walk's current branch, by depth.
  std::vector<fs::path> targets_;
};

}  // namespace

IoResult<void> copy_tree(const fs::path& source, const fs::path& target) {
  TreeCopy copy(target);
  // The source itself may be a link to a folder; links below it are skipped.
  if (auto walked = walk_folder(source, copy, {.follow_top = true}); !walked)
    return io_fail(at(source, IoError::from_errno(walked.error())));
  return copy.result;
}

}  // namespace qs
