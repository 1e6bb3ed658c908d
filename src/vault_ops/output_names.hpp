#pragma once
// Names of files decrypted out of a vault. Every name comes from the vault's
// data, so it is made safe to stand as one component of a path below the
// destination, and a decrypted file never takes the place of a file that
// is already there: when its name is taken, the next clash name is tried.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/io_error.hpp"

namespace qs {

// "/" and "\" become "_", white space and then "." are trimmed at both ends,
// NUL and every other control character becomes "_"; an empty result is the
// fallback, unchanged.
std::string sanitize_output_name(std::string_view stored, std::string_view fallback);

// The names a file called `name` may take in one folder, in the order they
// are tried: the name itself, then "{stem} ({n}).{ext}" (or "{stem} ({n})"
// for a name without extension) for n = 1 to 99. A name whose only "." is its
// first character has no extension.
std::vector<std::string> clash_names(std::string_view name);
// The last resort: "{stem}-{8 random lower-case hex digits}", no extension.
std::string clash_fallback_name(std::string_view name);

// Puts a finished file into the folder under the first free name of
// clash_names, then under fallback names: `put` places it at a path unless
// something stands there (EEXIST). Returns the path that took the file, or
// the first error that is not EEXIST (EEXIST when every name was taken).
IoResult<std::filesystem::path> place_without_replacing(
    const std::filesystem::path& folder, std::string_view name,
    const std::function<IoResult<void>(const std::filesystem::path&)>& put);

// Whether the path, taken apart lexically ("." and ".." resolved), lies
// below the destination folder.
bool stays_below(const std::filesystem::path& destination, const std::filesystem::path& path);

// A folder of decrypted output, opened beneath the destination.
struct OutputFolder {
  UniqueFd fd;
  // The destination joined with the names the folders took, for display.
  std::filesystem::path shown;
  // The folders this call made, deepest first: each by its parent's
  // descriptor and its name, so that a file that fails can take them away
  // again (remove_created_folders) without a path that could be swapped.
  struct Made {
    UniqueFd parent;
    std::string name;
  };
  std::vector<Made> created;
  // The path through which files are made in the folder itself (the open
  // descriptor, never the names it was reached by).
  std::filesystem::path by_descriptor() const;
};

// Enters, or makes, each folder of `relative` (plain components) beneath the
// destination open at `destination_fd`, one component at a time and never
// through a link. Where something other than a folder stands under a name
// (a link, a file), the name is taken, as for a file: the next name of
// clash_names that is a folder, or free, is used instead; EEXIST when every
// one is taken.
IoResult<OutputFolder> open_output_folder(int destination_fd, const std::filesystem::path& destination,
                                          const std::filesystem::path& relative);
// Removes each of the folders when it is empty, in order.
void remove_created_folders(const std::vector<OutputFolder::Made>& created);

}  // namespace qs
