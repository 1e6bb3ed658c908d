// The prefix, sealed header and tag of an OCV2 file, as decryption checks them
// before it reads any pad. The first input byte chooses the form of the rest:
//   even: the token's length (1 byte) and bytes, then the whole file;
//   odd:  the 40-byte prefix, the 192-byte header plaintext, the token's
//         length and bytes, then the payload: the target seals the header
//         and tags the file under the fixed key, so that every input passes
//         the tag and reaches the header's checks.
// A header that opens is the plaintext it was sealed from, byte for byte.

#include <algorithm>
#include <optional>
#include <vector>

#include "crypto/hmac.hpp"
#include "formats/ocv2.hpp"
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
    plain = in.bytes(kHeaderV2Len);
    token = in.counted();
    const auto payload = in.rest();
    const FilePrefix prefix = parse_file_prefix(std::span(file).first<kFilePrefixLen>());
    const auto ad = header_aad(prefix.key_uid, prefix.prefix_reserved, prefix.file_object_id, kAadKindV2);
    const auto block = fuzz::seal(key.keys->header_key(), ad, *plain);
    file.insert(file.end(), block.begin(), block.end());
    file.insert(file.end(), payload.begin(), payload.end());
    HmacSha256 mac(key.keys->file_mac_key());
    mac.update(file);
    mac.update(token);
    const auto tag = mac.finish();
    file.insert(file.end(), tag.begin(), tag.end());
  }
  const fuzz::MemFile mem(file);
  const auto header = decrypt_ocv2_into(*key.keys, mem.path(), token);
  if (!header) return 0;
  if (plain)
    fuzz::check(std::ranges::equal(serialize_header_v2(*header), *plain),
                "an OCV2 header opens to the plaintext it was sealed from");
  return 0;
}
