/*
 * Gives the fuzz targets their fixed keys, a reader that cuts the fuzzer's bytes into fields, and
 * in-memory files that code taking a path can open. The keys load once, on first use, and stay the
 * same for the whole run, so an input behaves alike each time. Reads through Input share one
 * position and move it forward, so the order of a target's calls defines its input format. Failed
 * preparation exits with status 2, while a broken property aborts.
 */
#include "support/fuzz_support.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "formats/sealed_record.hpp"
#include "key_pad/key_file.hpp"
#include "platform/memory_secret_store.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/metadata/metadata_file.hpp"

namespace qs::fuzz {
namespace {

// The precision arguments bound each print by the view's length, since a string_view need not end
// in a NUL.
[[noreturn]] void setup_failed(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "fuzz setup: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(cause.size()), cause.data());
  std::exit(2);
}

// The public-key file of the release targets' key.
constexpr std::string_view kReleaseKeyFile =
    "untrusted comment: minisign public key 78BFA1FD44CF080D\n"
    "RWQNCM9E/aG/eMTtS+7KGICVcRFnozQVB2ZIl+qXn5jT8YwrQn2h/VsO\n";

// Each step exits on failure, so the dereferences that follow it hold a value. The integrity keys
// and the metadata key both derive from the pad's tail; the catalogue key derives from the open
// file.
FuzzKey load_key() {
  const std::filesystem::path path = std::filesystem::path(QS_SOURCE_DIR) / "tests/vectors/drive/key_plain.dat";
  MemorySecretStore no_pad_keys;  // the plain pad needs none
  KeyFile file = KeyFile::open(path, no_pad_keys);
  auto header = file.header();
  if (!header) setup_failed(path.string(), header.error().text);
  auto tail = file.tail();
  if (!tail) setup_failed("key tail", tail.error());
  auto keys = IntegrityKeys::derive((*tail)->span());
  if (!keys) setup_failed("integrity keys", keys.error().text);
  auto metadata_key = derive_metadata_key((*tail)->span());
  if (!metadata_key) setup_failed("metadata key", metadata_key.error());
  auto vdir_key = derive_vdir_key(file);
  if (!vdir_key) setup_failed("catalogue key", vdir_key.error().text);
  return FuzzKey{header->key_uid, SecretBytes((*tail)->span()), std::move(*keys), std::move(*metadata_key),
                 std::move(vdir_key->key)};
}

}  // namespace

const FuzzKey& fuzz_key() {
  static const FuzzKey key = load_key();
  return key;
}

const MinisignPublicKey& fuzz_release_key() {
  static const MinisignPublicKey key = [] {
    auto parsed = parse_minisign_public_key(kReleaseKeyFile);
    if (!parsed) setup_failed("release key", parsed.error());
    return *parsed;
  }();
  return key;
}

// The encoded length counts a closing NUL: 3 bytes give 5, and the text returned has 4 characters.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

void broken(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ad,
                               std::span<const std::uint8_t> plaintext) {
  auto sealed = seal_record(key, ad, plaintext);
  if (!sealed) broken("a record seals");
  return std::move(*sealed);
}

// Exhausted input reads as 0, so an empty input takes a target's even form.
std::uint8_t Input::u8() {
  auto b = up_to(1);
  return b.empty() ? 0 : b[0];
}

// Little-endian; missing high bytes are zero, so a remaining 01 02 reads as 0x0201.
std::uint64_t Input::u64() {
  const auto b = bytes(8);
  return get_u64le(b, 0);
}

// The result has exactly n bytes whatever is left: asking for 40 with 10 left gives those 10, then
// 30 zeros. Callers rely on this when they take a fixed-size prefix.
std::vector<std::uint8_t> Input::bytes(std::size_t n) {
  const auto b = up_to(n);
  std::vector<std::uint8_t> out(b.begin(), b.end());
  out.resize(n, 0);
  return out;
}

std::vector<std::uint8_t> Input::rest_copy() {
  const auto b = rest();
  return {b.begin(), b.end()};
}

// The length byte is an upper limit, not a promise: a length of 5 with 3 bytes left gives 3.
std::vector<std::uint8_t> Input::counted() {
  const auto b = up_to(u8());
  return {b.begin(), b.end()};
}

std::vector<std::uint8_t> checksummed_file(Input& in, std::size_t header_len, std::size_t checksum_offset) {
  const bool fix = (in.u8() & 1) != 0;
  std::vector<std::uint8_t> file = in.rest_copy();
  // The checksum covers just the bytes before its own field. A file shorter than the header stays
  // as it is, which keeps the write in bounds as long as the field lies within header_len.
  if (fix && file.size() >= header_len)
    put_u32le(file, checksum_offset, fnv1a32(std::span(file).first(checksum_offset)));
  return file;
}

// at_ never passes the end, so the subtraction cannot wrap. The span views the input's bytes
// without copying them.
std::span<const std::uint8_t> Input::up_to(std::size_t n) {
  const std::size_t k = std::min(n, bytes_.size() - at_);
  auto out = bytes_.subspan(at_, k);
  at_ += k;
  return out;
}

// The path names this process's descriptor, so it works only while fd_ stays open.
MemFile::MemFile(std::span<const std::uint8_t> bytes) {
  fd_ = UniqueFd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  if (!fd_) setup_failed("memfd_create", std::to_string(errno));
  if (auto ok = write_all(fd_.get(), bytes); !ok) setup_failed("write memfd", ok.error().text);
  path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

// Opening through /proc makes a new file description that starts at offset 0, whereas fd_ stands
// at the end after the write.
EncryptedFile MemFile::reopen() const {
  auto file = EncryptedFile::open(path_);
  if (!file) setup_failed("reopen memfd", file.error().text);
  return std::move(*file);
}

}  // namespace qs::fuzz
