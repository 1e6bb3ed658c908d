// The name tokens that encrypted files carry in their names. The first input
// byte chooses the form of the rest:
//   even: the rest is the encrypted file's name, read for its token, which is
//         then opened under the fixed key;
//   odd:  prefix_reserved (8 bytes), then a plain file name, which the target
//         turns into a token and reads back from the name it gives.
// A token read from a name is the bytes that name was made from; a full-form
// token opens to its name exactly when the name is UTF-8; a token that opens
// is the one its name seals to again.

#include <algorithm>
#include <string>

#include "crypto/aes_siv.hpp"
#include "formats/name_token.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

namespace {

void read_name(std::span<const std::uint8_t> rest) {
  const auto& key = fuzz::fuzz_key();
  const std::string name(rest.begin(), rest.end());
  const auto token = token_from_file_name(name);
  if (!token) return;
  const auto opened = decrypt_name_token(*token, *key.keys, name_aad(key.uid, 0, kAadKindName));
  if (!opened) return;
  const auto made = make_name_token(*key.keys, key.uid, 0, *opened);
  fuzz::check(made.has_value(), "an opened name seals again");
  fuzz::check(made->bytes == *token, "a token that opens is the one its name seals to");
}

void make_name(fuzz::Input& in) {
  const auto& key = fuzz::fuzz_key();
  const std::uint64_t prefix_reserved = in.u64();
  const auto rest = in.rest();
  const std::string name(rest.begin(), rest.end());
  const auto token = make_name_token(*key.keys, key.uid, prefix_reserved, name);
  fuzz::check(token.has_value(), "every name makes a token");
  const auto read = token_from_file_name(token->text + ".orvx");
  fuzz::check(read.has_value() && *read == token->bytes, "a token reads back from the name it gives");
  // The full form seals the name with a 16-byte tag; the compact form cannot be opened.
  if (token->bytes.size() != name.size() + kAesSivTagBytes) {
    fuzz::check(token->bytes.size() == kCompactTokenLen && token->bytes[0] == kCompactTokenMarker,
                "a token is the full form or the compact one");
    return;
  }
  const auto opened = decrypt_name_token(token->bytes, *key.keys, name_aad(key.uid, prefix_reserved, kAadKindName));
  const bool utf8 = utf8_fault(name).empty();
  fuzz::check(opened.has_value() == utf8, "a full-form token opens exactly when its name is UTF-8");
  if (opened) fuzz::check(*opened == name, "a full-form token opens to its name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if ((in.u8() & 1) == 0)
    read_name(in.rest());
  else
    make_name(in);
  return 0;
}
