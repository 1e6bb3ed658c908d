/*
 * Holds the first and last steps that format code shares: naming the input, choosing the folder,
 * opening for reading, and putting a finished output in place. Failures come back as texts or
 * IoResult values.
 */
#include "formats/format_common.hpp"
#include "files/temp_file.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "formats/format_texts.hpp"

namespace qs::formats {

std::expected<std::string, std::string> input_file_name(const std::filesystem::path& input) {
  std::string name = input.filename().native();
  if (!is_valid_utf8(name)) return std::unexpected("input file name not utf8");
  return name;
}

std::filesystem::path writer_folder(const std::optional<std::filesystem::path>& out_dir,
                                    const std::filesystem::path& input) {
  if (out_dir) return *out_dir;
  return folder_of(input);
}

std::expected<void, std::string> finish_output(FdSink& sink, TempFile& tmp, const std::filesystem::path& target) {
  // The order matters: the sink's buffer must reach the temporary file before that file is
  // flushed, and the rename comes last, so a failed flush leaves the target untouched.
  if (auto ok = sink.flush(); !ok) return fail(kStepFlushOutput, ok.error());
  if (auto ok = tmp.flush(); !ok) return fail(kStepFlushOutput, ok.error());
  if (auto ok = tmp.commit(target); !ok) return fail("replace output", target, ok.error());
  return {};
}

IoResult<UniqueFd> open_read(const std::filesystem::path& path) {
  return open_regular_fd(to_long_path(path), O_RDONLY);
}

}  // namespace qs::formats

namespace qs {

IoResult<EncryptedFile> EncryptedFile::open(const std::filesystem::path& path) {
  auto fd = formats::open_read(path);
  if (!fd) return io_fail(fd.error());
  // Ownership of the descriptor moves into the result, and the path is kept as the caller gave it,
  // without the long-path form used for opening.
  return EncryptedFile{std::move(*fd), path};
}

}  // namespace qs
