/*
 * Converts the plain prefix between its struct and its 40 stored bytes, and reads those bytes from
 * an open file. One field table serves both directions, so writing and parsing cannot disagree on
 * an offset. Values are not checked here.
 */
#include "formats/file_prefix.hpp"

#include "base/byte_fields.hpp"
#include "base/fail.hpp"
#include "base/fd.hpp"
#include "formats/format_texts.hpp"

namespace qs {

namespace {
// The record type is deduced and f decides whether a field is stored or loaded. A field missing
// from this list would be neither written nor read.
template <class P, class F>
void prefix_fields(P& p, F&& f) {
  f(prefix_at::kMagic, p.magic);
  f(prefix_at::kVersion, p.version);
  f(prefix_at::kReserved, p.reserved);
  f(prefix_at::kKeyUid, p.key_uid);
  f(prefix_at::kPrefixReserved, p.prefix_reserved);
  f(prefix_at::kFileObjectId, p.file_object_id);
}
}  // namespace

std::array<std::uint8_t, kFilePrefixLen> build_file_prefix(const FilePrefix& p) {
  return write_fields<kFilePrefixLen>(p, [](auto& r, auto&& f) { prefix_fields(r, f); });
}

FilePrefix parse_file_prefix(std::span<const std::uint8_t, kFilePrefixLen> b) {
  return read_fields<FilePrefix>(b, [](auto& r, auto&& f) { prefix_fields(r, f); });
}

std::expected<FilePrefixBytes, std::string> read_file_prefix(int fd) {
  FilePrefixBytes bytes{};
  if (auto ok = pread_exact(fd, bytes, 0); !ok) return fail(kStepReadPrefix, ok.error());
  return bytes;
}

}  // namespace qs
