// metadata.dat, as the metadata scan and the import of a vault read it from a
// storage folder. The first input byte chooses the form of the rest:
//   even: the rest is the whole file, as found on disk;
//   odd:  version (1 byte), vault_id (8), then the payload, which the target
//         seals into a file under the fixed key, so that it reaches the
//         payload's parser.
// A payload that reads and encodes again reads back the same.

#include <vector>

#include "base/le_bytes.hpp"
#include "support/fuzz_support.hpp"
#include "vault/metadata/metadata_file.hpp"

using namespace qs;

namespace {

std::vector<std::uint8_t> sealed_file(fuzz::Input& in) {
  const auto& key = fuzz::fuzz_key();
  const std::uint8_t version = in.u8();
  const std::uint64_t vault_id = in.u64();
  const auto payload = in.rest();
  XChaChaNonce nonce{};
  nonce.fill(0x4E);
  auto sealed = xchacha20poly1305_seal(key.metadata_key.span(), nonce, metadata_aad(vault_id), payload);
  fuzz::check(sealed.has_value(), "the payload seals");

  std::vector<std::uint8_t> file(kMetadataHeaderLen, 0);
  std::copy(kMetadataMagic.begin(), kMetadataMagic.end(), file.begin());
  file[kMetadataVersionOffset] = version;
  put_u64le(file, kMetadataVaultIdOffset, vault_id);
  std::copy(nonce.begin(), nonce.end(), file.begin() + kMetadataNonceOffset);
  put_u32le(file, kMetadataCipherLenOffset, static_cast<std::uint32_t>(sealed->size()));
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool seal = (in.u8() & 1) != 0;
  const std::vector<std::uint8_t> bytes = seal ? sealed_file(in) : in.rest_copy();
  const fuzz::MemFile file(bytes);

  const auto read = read_metadata_dat(file.path(), fuzz::fuzz_key().tail.span());
  if (!read) return 0;
  const VaultMetadata& m = read->metadata;
  const auto encoded = encode_metadata_payload(m);
  if (!encoded) return 0;  // a name that is blank reads, but is never written
  const auto again = decode_metadata_payload(m.key_uid ? kMetadataVersion2 : kMetadataVersion1, *encoded);
  fuzz::check(again.has_value(), "an encoded payload decodes");
  fuzz::check(*again == m, "a payload reads back as encoded");
  return 0;
}
