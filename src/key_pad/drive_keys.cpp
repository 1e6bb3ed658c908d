#include "key_pad/drive_keys.hpp"

#include <algorithm>
#include <vector>

#include "key_pad/pad_reader.hpp"

namespace qs {

std::expected<KeySet, std::string> keys_of_key_file(const std::filesystem::path& key_path) {
  auto tail = read_pad_tail32(key_path);
  if (!tail) return std::unexpected(tail.error());
  auto keys = current_integrity_keys() ? keys_for_tail(tail->span()) : set_integrity_keys_from_tail(tail->span());
  if (!keys) return std::unexpected(keys.error().text);
  return std::move(*keys);
}

}  // namespace qs
