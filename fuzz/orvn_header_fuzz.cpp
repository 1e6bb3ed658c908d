// The 96-byte clear header of an ORVN file. The first input byte chooses the
// form of the rest: even, the file as it is; odd, the file with the header's
// checksum put right by the target, so that inputs reach the checks behind it.
// A header that parses holds the fields stored at their offsets.

#include <algorithm>
#include <vector>

#include "base/le_bytes.hpp"
#include "formats/pad_stream_file.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::vector<std::uint8_t> file = fuzz::checksummed_file(in, kOrvnHeaderLen, kOrvnChecksumOffset);
  const fuzz::MemFile mem(file);
  const EncryptedFile opened = mem.reopen();
  const auto header = read_orvn_header(opened.get());
  if (!header) {
    (void)header.error().display();
    return 0;
  }
  fuzz::check(std::ranges::equal(header->key_uid, std::span(file).subspan(8, 16)) &&
                  header->file_id == get_u64le(file, 24) && header->file_size == get_u64le(file, 32) &&
                  header->file_start == get_u64le(file, 40) && header->file_end == get_u64le(file, 48),
              "an ORVN header holds the fields stored at their offsets");
  return 0;
}
