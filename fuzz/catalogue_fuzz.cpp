// The vault catalogue behind the pad-usage log's header. The input is the
// catalogue body; the target puts it into a log with a valid tag under the
// fixed key, so that every input passes the tag and reaches the parser, and
// loads it as the program does. A catalogue that loads saves (serialises) and
// reads back the same, as every later change of it does.

#include <vector>

#include "support/fuzz_support.hpp"
#include "vault/catalogue/vdir_file.hpp"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& key = fuzz::fuzz_key();
  const std::span<const std::uint8_t> body(data, size);
  std::vector<std::uint8_t> log(kVdirOffset, 0);
  log.insert(log.end(), body.begin(), body.end());
  const auto tag = vdir_hmac(key.vdir_key.span(), body);
  log.insert(log.end(), tag.begin(), tag.end());
  const fuzz::MemFile file(log);

  const auto loaded = load_vdir(file.path(), key.vdir_key.span());
  if (!loaded) return 0;
  const auto saved = serialize_vdir(*loaded);
  fuzz::check(saved.has_value(), "a loaded catalogue serialises");
  const auto again = parse_vdir_body(*saved);
  fuzz::check(again.has_value(), "a saved catalogue parses");
  VaultDirectory expected = *loaded;
  expected.version = kVdirVersion2;  // every save writes version 2
  fuzz::check(*again == expected, "a catalogue reads back as saved");
  return 0;
}
