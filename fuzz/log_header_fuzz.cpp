// The pad-usage log's 96-byte header, as reservations and the catalogue read it.
// A header that parses builds back into one that parses to the same fields.

#include "key_pad/pad_log.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parse_otpl_header({data, size});
  if (!parsed) {
    (void)parsed.error().display();
    (void)parsed.error().debug();
    return 0;
  }
  const LogHeader& h = *parsed;
  const auto again = parse_otpl_header(build_otpl_header(h));
  fuzz::check(again.has_value(), "a parsed log header builds into one that parses");
  fuzz::check(again->key_uid == h.key_uid && again->key_name == h.key_name && again->dongle_name == h.dongle_name &&
                  again->key_start == h.key_start && again->used == h.used && again->reserved == h.reserved &&
                  again->reserved_u32 == h.reserved_u32 && again->version == h.version,
              "a log header reads back as built");
  return 0;
}
