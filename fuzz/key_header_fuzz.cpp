// The key file's 128-byte header, as the drive scan and every command read it.
// A header that parses builds back into one that parses to the same fields.

#include "key_pad/key_header.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parse_key_header({data, size});
  if (!parsed) {
    (void)parsed.error().display();
    (void)parsed.error().debug();
    return 0;
  }
  const KeyHeader& h = *parsed;
  (void)summary_of(h);
  if (h.is_encrypted()) (void)h.nonce_prefix();

  const auto again = parse_key_header(build_key_header(h));
  fuzz::check(again.has_value(), "a parsed key header builds into one that parses");
  fuzz::check(again->key_uid == h.key_uid && again->key_name == h.key_name && again->dongle_name == h.dongle_name &&
                  again->key_len == h.key_len && again->enc_block == h.enc_block && again->version == h.version &&
                  again->role == h.role,
              "a key header reads back as built");
  return 0;
}
