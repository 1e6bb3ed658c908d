// The folder and file nodes of a vault's store. The first input byte chooses
// the form of the rest:
//   even: the rest is a whole node file, read as a folder and as a file node;
//   odd:  kind (1 byte: even folder, odd file), vault_id (8), node id (8),
//         then the node's plaintext, which the target seals under the fixed
//         key, so that it reaches the plaintext's parser.
// A node that opens seals again and opens to the same node.

#include <vector>

#include "base/le_bytes.hpp"
#include "support/fuzz_support.hpp"
#include "vault/objects/stage1_nodes.hpp"

using namespace qs;

namespace {

std::vector<std::uint8_t> sealed_node(fuzz::Input& in, std::uint8_t kind) {
  const std::uint64_t vault_id = in.u64();
  const std::uint64_t node_id = in.u64();
  const auto& key = fuzz::fuzz_key();
  std::vector<std::uint8_t> file(kNodeHeaderLen, 0);
  const std::uint8_t magic[] = {'O', 'N', 'O', 'D'};
  std::copy(std::begin(magic), std::end(magic), file.begin());
  file[4] = kNodeVersion;
  file[5] = kind;
  put_u64le(file, 8, vault_id);
  put_u64le(file, 16, node_id);
  const auto sealed = fuzz::seal(key.keys->header_key(), node_aad(vault_id, node_id, kind, key.uid), in.rest());
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

void open_dir(std::span<const std::uint8_t> bytes) {
  const auto& key = fuzz::fuzz_key();
  const auto node = decrypt_dir_node(*key.keys, key.uid, bytes);
  if (!node) return;
  const auto sealed = encrypt_dir_node(*key.keys, key.uid, *node);
  if (!sealed) return;  // id 0 opens, but is never written
  const auto again = decrypt_dir_node(*key.keys, key.uid, *sealed);
  fuzz::check(again.has_value() && *again == *node, "a folder node reads back as sealed");
}

void open_file(std::span<const std::uint8_t> bytes) {
  const auto& key = fuzz::fuzz_key();
  const auto node = decrypt_file_node(*key.keys, key.uid, bytes);
  if (!node) return;
  const auto sealed = encrypt_file_node(*key.keys, key.uid, *node);
  if (!sealed) return;  // id 0 or a seed inside the key header opens, but is never written
  const auto again = decrypt_file_node(*key.keys, key.uid, *sealed);
  fuzz::check(again.has_value() && *again == *node, "a file node reads back as sealed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if ((in.u8() & 1) == 0) {
    const auto rest = in.rest();
    open_dir(rest);
    open_file(rest);
    return 0;
  }
  const bool file_kind = (in.u8() & 1) != 0;
  const auto bytes = sealed_node(in, file_kind ? kNodeKindFile : kNodeKindDir);
  if (file_kind)
    open_file(bytes);
  else
    open_dir(bytes);
  return 0;
}
