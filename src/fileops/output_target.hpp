#pragma once
// What may stand at the path a decrypted file is about to take.

#include <expected>
#include <filesystem>
#include <string>

namespace qs {

// A folder at the output path is refused, never removed: "output path '{}':
// a folder stands there". A link is not followed (a rename replaces the link
// itself); nothing at all passes.
std::expected<void, std::string> refuse_folder_at_output(const std::filesystem::path& output);

}  // namespace qs
