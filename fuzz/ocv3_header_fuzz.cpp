// The prefix and sealed header of an OCV3 file, as decryption and the header
// query read them. The first input byte chooses the form of the rest:
//   even: the token's length (1 byte) and bytes, then the whole file;
//   odd:  the 40-byte prefix, the 256-byte header plaintext, then the token:
//         the target seals the header under the fixed key and the prefix's
//         associated data, so that it reaches the checks behind the seal.
// A header that opens is the plaintext it was sealed from, byte for byte
// (reserved regions included), and seals and opens again to it.

#include <algorithm>
#include <optional>
#include <vector>

#include "formats/ocv3.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& key = fuzz::fuzz_key();
  fuzz::Input in(data, size);
  const bool seal = (in.u8() & 1) != 0;
  std::vector<std::uint8_t> file;
  std::optional<std::vector<std::uint8_t>> plain;
  std::vector<std::uint8_t> token;
  if (!seal) {
    token = in.counted();
    file = in.rest_copy();
  } else {
    file = in.bytes(kFilePrefixLen);
    plain = in.bytes(kHeaderV3Len);
    token = in.rest_copy();
    const FilePrefix prefix = parse_file_prefix(std::span(file).first<kFilePrefixLen>());
    const auto ad = header_aad(prefix.key_uid, prefix.prefix_reserved, prefix.file_object_id, kAadKindV3);
    const auto block = fuzz::seal(key.keys->header_key(), ad, *plain);
    file.insert(file.end(), block.begin(), block.end());
  }
  const fuzz::MemFile mem(file);
  const auto info = open_ocv3_header(*key.keys, mem.reopen(), token);
  if (!info) return 0;

  const auto stored = serialize_header_v3(info->header);
  if (plain)
    fuzz::check(std::ranges::equal(stored, *plain), "an OCV3 header opens to the plaintext it was sealed from");
  const auto ad = header_aad(info->key_uid, info->prefix_reserved, info->file_object_id, kAadKindV3);
  const auto block = seal_header_v3(info->header, *key.keys, ad);
  fuzz::check(block.has_value(), "an opened OCV3 header seals again");
  const auto again = open_header_v3(*block, *key.keys, ad);
  fuzz::check(again.has_value() && serialize_header_v3(*again) == stored, "an OCV3 header reads back as sealed");
  return 0;
}
