/*
 * Expands chosen paths into lists of files, builds quick zips and deletes temporary files, all by
 * handing the work to the quick functions. Their results carry an I/O error, which is cut down
 * here to its text, the only form of failure a command replies with.
 */
#include "commands/quick_cmds.hpp"

#include "base/io_error.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "quick/path_expand.hpp"
#include "quick/quick_zip.hpp"

namespace qs {

namespace {

using Json = nlohmann::ordered_json;

// Keeps the value and moves only the text out of the error, so any other detail the error holds is
// dropped.
template <class T>
std::expected<T, std::string> as_text(IoResult<T>&& r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  // A void result has no value to move out, so success is returned as an empty expected.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace

Json to_json(const FileEntry& e) {
  Json j = Json::object();
  j["path"] = e.path;
  j["size"] = e.size;
  return j;
}

std::expected<std::vector<FileEntry>, std::string> expand_path_to_files(const std::optional<std::string>& path,
                                                                        const std::optional<std::string>& file_path) {
  // The test is whether path was given, not whether it has text: a path of "" is expanded even
  // when filePath names a real file.
  const std::optional<std::string>& chosen = path ? path : file_path;
  if (!chosen) return missing_parameter("filePath");
  return as_text(expand_path(*chosen, EncryptedFiles::Drop));
}

void register_quick_commands(Dispatcher& d) {
  d.add("expand_path_to_files", keys(opt_path("path"), opt_path("filePath")),
        [](App&, std::optional<std::string> path, std::optional<std::string> file_path) {
          return expand_path_to_files(path, file_path);
        });
  d.add("expand_paths_to_files", keys(req_paths("paths")),
        [](App&, std::vector<std::string> paths) { return as_text(expand_paths(paths, EncryptedFiles::Drop)); });
  // The counterpart of the command above: it keeps the encrypted files that the other leaves out.
  d.add("expand_enc_paths_to_files", keys(req_paths("paths")),
        [](App&, std::vector<std::string> paths) { return as_text(expand_paths(paths, EncryptedFiles::Only)); });
  d.add("create_quick_zip", keys(req_paths("paths"), opt_path("destDir"), opt_name("zipName")),
        [](App&, std::vector<std::string> paths, std::optional<std::string> dest_dir,
           std::optional<std::string> zip_name) { return as_text(create_quick_zip(paths, dest_dir, zip_name)); });
  d.add("delete_temp_file", keys(req_path("path")),
        [](App&, std::string path) { return as_text(delete_temp_file(path)); });
}

}  // namespace qs
