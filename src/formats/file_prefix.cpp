#include "formats/file_prefix.hpp"

#include <algorithm>

#include "base/le_bytes.hpp"

namespace qs {

std::array<std::uint8_t, kFilePrefixLen> build_file_prefix(const FilePrefix& p) {
  std::array<std::uint8_t, kFilePrefixLen> b{};
  std::copy(p.magic.begin(), p.magic.end(), b.begin() + prefix_at::kMagic);
  b[prefix_at::kVersion] = p.version;
  std::copy(p.reserved.begin(), p.reserved.end(), b.begin() + prefix_at::kReserved);
  std::copy(p.key_uid.begin(), p.key_uid.end(), b.begin() + prefix_at::kKeyUid);
  put_u64le(b, prefix_at::kPrefixReserved, p.prefix_reserved);
  put_u64le(b, prefix_at::kFileObjectId, p.file_object_id);
  return b;
}

FilePrefix parse_file_prefix(std::span<const std::uint8_t, kFilePrefixLen> b) {
  FilePrefix p;
  std::copy_n(b.begin() + prefix_at::kMagic, p.magic.size(), p.magic.begin());
  p.version = b[prefix_at::kVersion];
  std::copy_n(b.begin() + prefix_at::kReserved, p.reserved.size(), p.reserved.begin());
  std::copy_n(b.begin() + prefix_at::kKeyUid, p.key_uid.size(), p.key_uid.begin());
  p.prefix_reserved = get_u64le(b, prefix_at::kPrefixReserved);
  p.file_object_id = get_u64le(b, prefix_at::kFileObjectId);
  return p;
}

}  // namespace qs
