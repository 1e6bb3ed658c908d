#pragma once
// The commands of path expansion and quick zip: expand_path_to_files,
// expand_paths_to_files, expand_enc_paths_to_files, create_quick_zip and
// delete_temp_file. The work is src/quick's; these read the keys and reply.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quick/file_entry.hpp"

namespace qs {

class Dispatcher;

nlohmann::ordered_json to_json(const FileEntry& e);

// The path is `path` when given (even empty), else `filePath`; neither:
// "missing parameter: filePath". Encrypted files are left out.
std::expected<std::vector<FileEntry>, std::string> expand_path_to_files(const std::optional<std::string>& path,
                                                                        const std::optional<std::string>& file_path);

void register_quick_commands(Dispatcher& dispatcher);

}  // namespace qs
