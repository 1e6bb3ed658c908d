#include "files/atomic_write.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "files/temp_file.hpp"
#include "files/write_faults.hpp"

namespace qs {

namespace fs = std::filesystem;

std::expected<void, std::string> atomic_write_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                   std::string_view tag) {
  // A root (or an empty path) has no folder to hold the temporary file.
  if (!target.has_relative_path()) return std::unexpected("invalid path (no parent)");
  // The system calls would cut the path at the NUL and write somewhere else.
  if (target.native().find('\0') != std::string::npos) return std::unexpected("invalid path (contains NUL)");
  const fs::path parent = folder_of(target);
  auto fail = [](std::string_view step, const fs::path& p, const IoError& e) {
    return std::unexpected(fmt::format("{} '{}': {}", step, path_display(p), e.text));
  };

  std::error_code ec;
  fs::create_directories(to_long_path(parent), ec);
  if (ec) return fail("create dir", parent, IoError::from_errno(ec.value()));

  const fs::path tmp_path =
      parent / fmt::format(".tmp.{}.{:08x}.part", tag, static_cast<std::uint32_t>(unpredictable_u64()));
  if (auto f = injected_write_fault(WriteStep::TmpCreate); !f) return fail("create tmp", tmp_path, f.error());
  // Removed again on every path that does not commit it.
  auto tmp = TempFile::create(tmp_path);
  if (!tmp) return fail("create tmp", tmp_path, tmp.error());

  if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return fail("write tmp", tmp_path, f.error());
  if (auto w = write_all(tmp->fd(), bytes); !w) return fail("write tmp", tmp_path, w.error());

  if (auto f = injected_write_fault(WriteStep::TmpFlush); !f) return fail("flush tmp", tmp_path, f.error());
  if (auto c = tmp->flush(); !c) return fail("flush tmp", tmp_path, c.error());

  if (auto f = injected_write_fault(WriteStep::TmpRename); !f) return fail("replace", target, f.error());
  if (auto r = tmp->commit(target); !r) return fail("replace", target, r.error());
  return {};
}

}  // namespace qs
