/*
 * Chooses names for decrypted output and creates the folders that hold it, without overwriting
 * what is there. Files and folders share one candidate list from clash_names:
 * place_without_replacing offers each name to a callback, and open_output_folder walks down by
 * descriptor, trying the same names for each component. The OutputFolder carries the current
 * descriptor, the displayed path and the folders made so far, so that a later failure can undo
 * them.
 */
#include "vault_ops/output_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "formats/output_name.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr int kLastClashNumber = 99;
// Random names tried once every numbered one is taken.
constexpr int kFallbackDraws = 32;

struct SplitName {
  std::string_view stem;
  std::string_view ext;  // without its dot
  bool has_ext = false;
};

// The match is on the error's text, so a put callback must pass on the plain errno text; with
// words added to it, a taken name would end the search as a failure.
bool name_taken(const IoError& e) { return e.text == errno_text(EEXIST); }

SplitName split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The last dot splits, so "a.tar.gz" gives "a.tar" and "gz", while ".profile" is all stem. The
  // parts are views into the caller's name and must not outlive it.
  if (dot == std::string_view::npos || dot == 0) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

}  // namespace

std::string sanitize_output_name(std::string_view stored, std::string_view fallback) {
  const std::string separated = replace_path_separators(stored);
  // Trimming runs before control characters are replaced, so a newline at the end is dropped
  // instead of becoming "_". The names "." and ".." trim to nothing and take the fallback, which
  // is not cleaned and so must already be a plain component.
  std::string cleaned = replace_control_chars(trim_dots(trim_ws(separated)));
  if (cleaned.empty()) return std::string(fallback);
  return cleaned;
}

std::vector<std::string> clash_names(std::string_view name) {
  const SplitName s = split_name(name);
  std::vector<std::string> out{std::string(name)};
  out.reserve(kLastClashNumber + 1);
  for (int n = 1; n <= kLastClashNumber; ++n)
    out.push_back(s.has_ext ? fmt::format("{} ({}).{}", s.stem, n, s.ext) : fmt::format("{} ({})", s.stem, n));
  return out;
}

std::string clash_fallback_name(std::string_view name) {
  return fmt::format("{}-{:08x}", split_name(name).stem, static_cast<std::uint32_t>(random_u64()));
}

IoResult<fs::path> place_without_replacing(const fs::path& folder, std::string_view name,
                                           const std::function<IoResult<void>(const fs::path&)>& put) {
  // True means placed, false means taken and worth another name, and an error ends the search. The
  // put call is itself the test for a free name; a separate check beforehand would leave a gap in
  // which another process could take it.
  const auto try_name = [&](const std::string& candidate) -> IoResult<bool> {
    auto placed = put(folder / candidate);
    if (placed) return true;
    if (name_taken(placed.error())) return false;
    return io_fail(placed.error());
  };
  for (const std::string& candidate : clash_names(name)) {
    auto placed = try_name(candidate);
    if (!placed) return io_fail(placed.error());
    if (*placed) return folder / candidate;
  }
  for (int i = 0; i < kFallbackDraws; ++i) {
    const std::string candidate = clash_fallback_name(name);
    auto placed = try_name(candidate);
    if (!placed) return io_fail(placed.error());
    if (*placed) return folder / candidate;
  }
  return io_fail(IoError::from_errno(EEXIST));
}

bool stays_below(const fs::path& destination, const fs::path& path) {
  const fs::path base = destination.lexically_normal();
  // For the destination "/out", "/out/a/../b" gives "b" and passes, "/out/../x" gives "../x" and
  // fails, and "/out" itself gives "." and fails. Only the text is compared; links on disk are not
  // followed.
  const fs::path rel = path.lexically_normal().lexically_relative(base);
  if (rel.empty()) return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return rel != ".";
}

// The path is good only while this descriptor stays open.
fs::path OutputFolder::by_descriptor() const { return fs::path(fmt::format("/proc/self/fd/{}", fd.get())); }

namespace {

// O_NOFOLLOW guards just the last component of a path, which is enough here because each open
// names a single component relative to its parent.
constexpr int kEnterFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kMadeFolderMode = 0777;  // less the umask, as any folder made for the user

int enter_at(int parent, const std::string& name) {
  for (;;) {
    const int fd = ::openat(parent, name.c_str(), kEnterFolder);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// One component: the folder under the first name of clash_names that is a
// folder already or can be made.
IoResult<std::string> enter_component(OutputFolder& out, const std::string& component) {
  for (const std::string& candidate : clash_names(component)) {
    // A name that vanishes or appears between the calls is tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = enter_at(out.fd.get(), candidate);
      if (fd >= 0) {
        out.fd = UniqueFd(fd);
        return candidate;
      }
      // Leaves the attempt loop only, so the search goes on with the next clash name.
      if (errno == ELOOP || errno == ENOTDIR) break;  // a link or a file: taken
      if (errno != ENOENT) return io_fail(IoError::from_errno(errno));
      if (::mkdirat(out.fd.get(), candidate.c_str(), kMadeFolderMode) != 0) {
        // Another process made the name after the open missed it; the second attempt enters it if
        // it is a folder.
        if (errno == EEXIST) continue;
        return io_fail(IoError::from_errno(errno));
      }
      const int made = enter_at(out.fd.get(), candidate);
      if (made < 0) {
        if (errno == ELOOP || errno == ENOTDIR) break;
        return io_fail(IoError::from_errno(errno));
      }
      // out.fd is about to move to the new folder, so the record for removal needs its own
      // descriptor of the parent. The new folder's descriptor is still a bare int here and has to
      // be closed by hand on failure.
      const int parent = ::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0);
      if (parent < 0) {
        ::close(made);
        return io_fail(IoError::from_errno(errno));
      }
      // Inserting at the front keeps the deepest folder first: after making a and then a/b, b is
      // removed before a, which must be empty by then.
      out.created.insert(out.created.begin(), OutputFolder::Made{UniqueFd(parent), candidate});
      out.fd = UniqueFd(made);
      return candidate;
    }
  }
  return io_fail(IoError::from_errno(EEXIST));
}

}  // namespace

IoResult<OutputFolder> open_output_folder(int destination_fd, const fs::path& destination, const fs::path& relative) {
  OutputFolder out;
  out.shown = destination;
  // Works on a duplicate, so the caller keeps its own descriptor. With an empty relative path the
  // result is the destination itself.
  const int fd = ::fcntl(destination_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io_fail(IoError::from_errno(errno));
  out.fd = UniqueFd(fd);
  for (const fs::path& part : relative) {
    const std::string component = part.string();
    // Such a part could step out of the destination or name no folder. A trailing slash also
    // yields an empty part and is refused; folders made for earlier parts are taken away first.
    if (component.empty() || component == "." || component == ".." || part.has_root_directory()) {
      remove_created_folders(out.created);
      return io_fail(IoError::from_errno(EXDEV));
    }
    auto name = enter_component(out, component);
    if (!name) {
      remove_created_folders(out.created);
      return io_fail(name.error());
    }
    // Uses the name really taken, so if "docs" is a file the shown path continues with "docs (1)".
    out.shown /= *name;
  }
  return out;
}

void remove_created_folders(const std::vector<OutputFolder::Made>& created) {
  // Failures are ignored on purpose: a folder that something else has filled stays, and so do the
  // made folders above it.
  for (const OutputFolder::Made& f : created) (void)::unlinkat(f.parent.get(), f.name.c_str(), AT_REMOVEDIR);
}

}  // namespace qs
