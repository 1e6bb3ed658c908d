/*
 * Guards the path a decrypted file will take and owns the staging name it waits under.
 * StagedOutput only picks the name; its destructor unlinks whatever stands there unless move_to
 * succeeded.
 */
#include "formats/output_target.hpp"
#include "files/temp_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "formats/output_file.hpp"

namespace qs {

bool names_existing_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(to_long_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, std::string> refuse_folder_at_output(const std::filesystem::path& output) {
  struct stat st {};
  // lstat keeps a link to a folder from counting as a folder here, whereas names_existing_folder
  // follows it.
  if (::lstat(to_long_path(output).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("output path '{}': a folder stands there", path_display(output)));
  return {};
}

StagedOutput::StagedOutput(const std::filesystem::path& folder, std::string_view tag)
    : path_(folder / fmt::format(".tmp.{}-{:016x}.part", tag, unpredictable_u64())) {}

StagedOutput::~StagedOutput() {
  if (!moved_) ::unlink(to_long_path(path_).c_str());
}

IoResult<void> StagedOutput::move_to(const std::filesystem::path& target) {
  if (auto ok = rename_replacing(path_, target); !ok) return ok;
  // Set only after the rename succeeds, so a failed move still leaves the destructor to remove the
  // plaintext.
  moved_ = true;
  return {};
}

}  // namespace qs
