// The updater's public-key setting: a minisign public-key file's text
// (comment line and key line), that text in base64, or the key line alone
// (base64 of "Ed", the 8-byte key id and the 32-byte key). A key that reads
// reads the same from each of the three forms written around it.

#include <string>
#include <string_view>

#include "shell/updater/minisign.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = parse_minisign_public_key(text);
  if (!key) return 0;

  std::string line_bytes = "Ed";
  line_bytes.append(key->key_id.begin(), key->key_id.end());
  line_bytes.append(key->key.begin(), key->key.end());
  const std::string line = fuzz::base64(line_bytes);
  const std::string file =
      "untrusted comment: minisign public key " + minisign_key_id_text(key->key_id) + "\n" + line + "\n";
  for (const std::string& form : {line, file, fuzz::base64(file)}) {
    const auto again = parse_minisign_public_key(form);
    fuzz::check(again.has_value(), "a public key written again reads");
    fuzz::check(again->key_id == key->key_id && again->key == key->key, "a public key reads back as written");
  }
  return 0;
}
