// The blobs of a vault's store. The first input byte chooses the form of the rest:
//   even: the rest is a whole blob file;
//   odd:  the head's vault_id, file_id, blob_id and payload_len (8 bytes
//         each), then the plaintext, which the target seals under a fixed
//         payload key, so that every input opens and reaches the length check.
// A blob that opens seals again and opens to the same head and plaintext.

#include <algorithm>
#include <vector>

#include "base/le_bytes.hpp"
#include "support/fuzz_support.hpp"
#include "vault/objects/stage1_blob.hpp"

using namespace qs;

namespace {

constexpr std::array<std::uint8_t, kFilePayloadKeyLen> payload_key() {
  std::array<std::uint8_t, kFilePayloadKeyLen> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}
constexpr auto kPayloadKey = payload_key();

// The head laid out as blob files store it, whatever payload_len claims,
// then the plaintext sealed under that head.
std::vector<std::uint8_t> sealed_blob(fuzz::Input& in) {
  BlobHead head;
  head.vault_id = in.u64();
  head.file_id = in.u64();
  head.blob_id = in.u64();
  head.payload_len = in.u64();
  head.nonce.fill(0x6E);
  std::vector<std::uint8_t> file(kBlobHeadLen, 0);
  const std::uint8_t magic[] = {'O', 'B', 'L', 'O'};
  std::copy(std::begin(magic), std::end(magic), file.begin());
  file[4] = kBlobVersion;
  put_u64le(file, 8, head.vault_id);
  put_u64le(file, 16, head.file_id);
  put_u64le(file, 24, head.blob_id);
  put_u64le(file, 32, head.payload_len);
  std::copy(head.nonce.begin(), head.nonce.end(), file.begin() + 40);
  auto sealed = xchacha20poly1305_seal(kPayloadKey, head.nonce, blob_aad(head, fuzz::fuzz_key().uid), in.rest());
  fuzz::check(sealed.has_value(), "the blob seals");
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool seal = (in.u8() & 1) != 0;
  const std::vector<std::uint8_t> bytes = seal ? sealed_blob(in) : in.rest_copy();

  const auto& uid = fuzz::fuzz_key().uid;
  const auto opened = decrypt_blob(kPayloadKey, uid, bytes);
  if (!opened) return 0;
  const auto sealed = encrypt_blob(kPayloadKey, uid, opened->head, opened->plaintext.span());
  fuzz::check(sealed.has_value(), "an opened blob seals again");
  const auto again = decrypt_blob(kPayloadKey, uid, *sealed);
  fuzz::check(again.has_value() && again->head == opened->head &&
                  std::ranges::equal(again->plaintext.span(), opened->plaintext.span()),
              "a blob reads back as sealed");
  return 0;
}
