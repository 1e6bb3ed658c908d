#pragma once
// Steps that the format writers and readers share.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "files/temp_file.hpp"
#include "formats/byte_stream.hpp"
#include "formats/output_file.hpp"

namespace qs::formats {

// The last component of the input's path as UTF-8: "input file name not utf8".
std::expected<std::string, std::string> input_file_name(const std::filesystem::path& input);

// A writer's output folder: the given one, else the input's folder, else ".".
std::filesystem::path writer_folder(const std::optional<std::filesystem::path>& out_dir,
                                    const std::filesystem::path& input);

// Flushes the buffered output and the temporary file to the device and
// closes it ("flush output: <cause>"), then renames it over the target and
// flushes the folder ("replace output '<target>': <cause>").
std::expected<void, std::string> finish_output(FdSink& sink, TempFile& tmp, const std::filesystem::path& target);

// Opens a file for reading.
IoResult<UniqueFd> open_read(const std::filesystem::path& path);

}  // namespace qs::formats

namespace qs {

// An encrypted file as its reader opened it: the format functions read its
// magic, prefix, header and payload from this one descriptor (from offset 0
// on, whatever its position), so the file cannot change between those reads.
// The path names it in texts and its file name may carry the name token.
struct EncryptedFile {
  UniqueFd fd;
  std::filesystem::path path;

  // The open(2) error as it is.
  static IoResult<EncryptedFile> open(const std::filesystem::path& path);
  int get() const { return fd.get(); }
};

}  // namespace qs
