#pragma once
// What may stand at the path a decrypted file is about to take, and the
// name a finished plaintext waits under until its final name is known.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace qs {

// The path names an existing folder (links followed); any error is "no".
bool names_existing_folder(const std::filesystem::path& path);

// A folder at the output path is refused, never removed: "output path '{}':
// a folder stands there". A link is not followed (a rename replaces the link
// itself); nothing at all passes.
std::expected<void, std::string> refuse_folder_at_output(const std::filesystem::path& output);

// ".tmp.<tag>-<16 random hex digits>.part" in the output folder: a name
// nobody can predict, which this class does not create. A writer puts its
// finished output there by renaming its own exclusive temporary file to it,
// onto a free name (so no file is replaced twice); move_to() then gives it
// the final name with one more rename(2). Unless moved on, whatever stands
// at the name is removed at the end of scope, so no plaintext stays behind.
class StagedOutput {
 public:
  StagedOutput(const std::filesystem::path& folder, std::string_view tag);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  const std::filesystem::path& path() const { return path_; }
  IoResult<void> move_to(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  bool moved_ = false;
};

}  // namespace qs
