/*
 * Refuses an output path only when lstat(2) succeeds and reports a folder; a failed lstat,
 * whatever its errno, passes as well.
 */
#include "fileops/output_target.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/paths.hpp"

namespace qs {

std::expected<void, std::string> refuse_folder_at_output(const std::filesystem::path& output) {
  struct stat st {};
  if (::lstat(to_long_path(output).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("output path '{}': a folder stands there", path_display(output)));
  return {};
}

}  // namespace qs
