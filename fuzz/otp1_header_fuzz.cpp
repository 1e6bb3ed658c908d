// The 44-byte clear header of an OTP1 file. The first input byte chooses the
// form of the rest: even, the file as it is; odd, the file with the header's
// checksum put right by the target, so that inputs reach the checks behind it.
// A header that parses serialises to the bytes it was read from.

#include <algorithm>
#include <vector>

#include "formats/pad_stream_file.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::vector<std::uint8_t> file = fuzz::checksummed_file(in, kOtpStreamHeaderLen, kOtpChecksumOffset);
  const fuzz::MemFile mem(file);
  const EncryptedFile opened = mem.reopen();
  const auto header = read_otp_stream_header(opened.get());
  if (!header) return 0;
  fuzz::check(std::ranges::equal(serialize_otp_stream_header(*header), std::span(file).first(kOtpStreamHeaderLen)),
              "an OTP1 header serialises to the bytes it was read from");
  return 0;
}
