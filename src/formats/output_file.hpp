#pragma once
// Output files of the formats. Every writer and every decryption writes into
// a new temporary file in the output's folder (created exclusively, not
// following links, mode 0600, under a name nobody can predict) and gives it
// the output's name with one rename(2) only once everything succeeded. On
// any failure the temporary file is removed, so no partial output, and no
// plaintext, is left under any name.

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/io_error.hpp"

namespace qs {

inline constexpr std::string_view kSameFileRefused = "output is the same file as the input";

class TempOutput {
 public:
  // Creates the file; fails when the name exists.
  static IoResult<TempOutput> create(const std::filesystem::path& path);
  // ".tmp.<tag>-<16 random hex digits>.part" in the folder.
  static IoResult<TempOutput> create_in(const std::filesystem::path& folder, std::string_view tag);

  TempOutput(TempOutput&& other) noexcept;
  TempOutput& operator=(TempOutput&&) = delete;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  // Removes the file unless it was committed.
  ~TempOutput();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Closes the file, reporting the error of close(2).
  IoResult<void> close();
  // Renames the closed file over the target (replace_output); afterwards the
  // temporary name no longer exists.
  IoResult<void> commit(const std::filesystem::path& target);

 private:
  TempOutput(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  bool committed_ = false;
};

// Moves the temporary file over the target with one rename(2), which
// replaces an existing target atomically.
IoResult<void> replace_output(const std::filesystem::path& tmp, const std::filesystem::path& target);

// kSameFileRefused when the output exists and is the same file (device and
// inode) as one of the given files; an output that does not exist passes.
IoResult<void> refuse_same_file(const std::filesystem::path& output, std::initializer_list<const struct stat*> inputs);

// stat(2) or fstat(2) as an IoResult.
IoResult<struct stat> stat_path(const std::filesystem::path& path);
IoResult<struct stat> stat_fd(int fd);

// Creates the folder with every missing parent.
IoResult<void> create_folders(const std::filesystem::path& folder);

// The folder an output file goes in: its parent, or "." when it has none.
std::filesystem::path output_folder_of(const std::filesystem::path& output);

}  // namespace qs
