// Writes the seed corpus of every fuzzing target from the frozen files of
// tests/vectors, read with the project's own readers:
//   build/fuzz/fuzz/quillstave-fuzz-seeds fuzz/corpus
// Each seed is small and has the form its target's comment describes: a
// stored file as it is, and the plaintext form that the target seals itself.
// The output is committed; running it again writes the same files.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/le_bytes.hpp"
#include "crypto/hmac.hpp"
#include "formats/file_prefix.hpp"
#include "formats/name_token.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/pad_stream_file.hpp"
#include "formats/sealed_record.hpp"
#include "support/fuzz_support.hpp"
#include "vault/catalogue/vdir_format.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"

using namespace qs;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Inputs are located from the build-time QS_SOURCE_DIR, so the output directory is the only path
// the caller gives.
const fs::path kVectors = fs::path(QS_SOURCE_DIR) / "tests/vectors";
const fs::path kStore = kVectors / "store/orvune/vault-b4494afd304030de";
// This file and kOcv2 must keep their names: token_of reads the token from the name, not from the
// contents. kPlainOcv3 is used with an empty token instead.
const fs::path kTokenOcv3 =
    kVectors / "loose/bbJCbHUC1S25n-NKl-Nw2Zpt5JScssfi2u0r2Q3RSPIYzuwdnIg5JKJ02BkOkV5Ml1fj.orvx";
const fs::path kPlainOcv3 = kVectors / "loose/holiday-plan.md.orvx";
const fs::path kOcv2 = kVectors / "loose/AWcIAoXB3s6Q7L8u58zdRLEz7gJfKiz3MWEFWyQc4wLQIuZz1qQ.orvx";

// Ends the whole run with status 1. Seeds written before the failure stay on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quillstave-fuzz-seeds: %s\n", what.c_str());
  std::exit(1);
}

Bytes read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(f), {}};
}

// The bounds check comes before the iterators are formed, so a vector that is too short ends the
// run instead of being read past its end.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  if (from + n > b.size()) die("vector shorter than expected");
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Concatenates byte runs.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u8(std::uint8_t v) { return {v}; }
// Eight bytes, lowest first: 7 becomes 07 and then seven zero bytes.
Bytes u64(std::uint64_t v) {
  Bytes b(8);
  put_u64le(b, 0, v);
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Key and associated data must be those the record was sealed with. A record that does not open
// ends the run, so no seed is made from it.
Bytes opened(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ad,
             std::span<const std::uint8_t> sealed) {
  auto plain = open_record(key, ad, sealed);
  if (!plain) die("a vector does not open: " + plain.error().text);
  return Bytes(plain->span().begin(), plain->span().end());
}

Bytes token_of(const fs::path& p) {
  auto t = token_from_file_name(p);
  if (!t) die("no token in " + p.string());
  return *t;
}

// Puts each seed at root/target/name, creating the directory when needed. Truncation makes a rerun
// replace a seed of the same name; files under other names are left alone.
struct Writer {
  fs::path root;
  void operator()(const std::string& target, const std::string& name, const Bytes& bytes) const {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) die("cannot write " + (dir / name).string());
  }
};

// The prefix and the opened header plaintext of a sealed-header file.
std::pair<Bytes, Bytes> prefix_and_header(const Bytes& file, std::size_t block_len, std::uint8_t kind) {
  // The prefix is parsed first because its fields form the associated data that the header block
  // right behind it is opened with. `kind` and `block_len` must both belong to the same header
  // format.
  const Bytes prefix = slice(file, 0, kFilePrefixLen);
  const FilePrefix p = parse_file_prefix(std::span(prefix).first<kFilePrefixLen>());
  const auto ad = header_aad(p.key_uid, p.prefix_reserved, p.file_object_id, kind);
  return {prefix, opened(fuzz::fuzz_key().keys->header_key(), ad, slice(file, kFilePrefixLen, block_len))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: quillstave-fuzz-seeds CORPUS_DIR");
  const Writer put{argv[1]};
  // The vectors have to be sealed under this fixed key, or opening them below ends the run.
  const auto& key = fuzz::fuzz_key();

  put("key_header_fuzz", "plain", slice(read(kVectors / "drive/key_plain.dat"), 0, kKeyHeaderLen));
  put("key_header_fuzz", "encrypted", slice(read(kVectors / "drive/key_encrypted.dat"), 0, kKeyHeaderLen));

  const Bytes log = read(kVectors / "drive/.4F278F2531662BCF6B377AAD363E4B78.otpl");
  put("log_header_fuzz", "vector", slice(log, 0, LogHeader::SIZE));
  // Only the body between kVdirOffset and the trailing tag is kept, since the target puts its own
  // filler in front and computes its own tag.
  put("catalogue_fuzz", "two_vaults", slice(log, kVdirOffset, log.size() - kVdirOffset - kVdirTagLen));

  const fs::path metadata_path = kStore / "sys/metadata.dat";
  const Bytes metadata = read(metadata_path);
  put("metadata_fuzz", "file", cat({u8(0), metadata}));
  auto meta = read_metadata_dat(metadata_path, key.tail.span());
  if (!meta) die(meta.error());
  // The payload is encoded anew from the decoded metadata, not cut out of the file, and the seed
  // labels it as version 2.
  auto payload = encode_metadata_payload(meta->metadata);
  if (!payload) die(payload.error());
  put("metadata_fuzz", "payload", cat({u8(1), u8(kMetadataVersion2), u64(meta->metadata.vault_id), *payload}));

  for (const auto& [name, kind] : {std::pair{std::string("08/08af052a90fc4229.node"), kNodeKindDir},
                                   std::pair{std::string("7a/7a5cf877c4a709d0.node"), kNodeKindFile}}) {
    const Bytes node = read(kStore / "n" / name);
    // Both ids are read from the node's unsealed header, because the associated data needs them
    // before the rest can be opened.
    const std::uint64_t vault_id = get_u64le(node, 8), node_id = get_u64le(node, 16);
    const std::string label = kind == kNodeKindDir ? "dir" : "file";
    put("nodes_fuzz", label + "_file", cat({u8(0), node}));
    const Bytes plain = opened(key.keys->header_key(), node_aad(vault_id, node_id, kind, key.uid),
                               std::span(node).subspan(kNodeHeaderLen));
    // The target gets the kind as a plain 0 for a directory or 1 for a file, not as the kNodeKind
    // constant.
    put("nodes_fuzz", label + "_plaintext",
        cat({u8(1), u8(kind == kNodeKindDir ? 0 : 1), u64(vault_id), u64(node_id), plain}));
  }

  const Bytes blob = read(kStore / "o/7a/5c/7a5cf877c4a709d0/7c5c1c93790486f9.blob");
  // Parsed only for the ids in its head; the payload stays sealed.
  auto parsed = parse_blob_object(blob);
  if (!parsed) die(parsed.error());
  const BlobHead& h = parsed->head;
  put("blobs_fuzz", "file", cat({u8(0), blob}));
  // The plaintext form with a short payload: the first bytes of the vector's file.
  const Bytes part = slice(read(kVectors / "plain/vault_file.bin"), 0, 64);
  // The order is the one the target reads. payload_len is the size of the shortened part, 64, not
  // the vector's own length, so it agrees with the plaintext that follows: 1 + 4 * 8 + 64 = 97
  // bytes.
  put("blobs_fuzz", "plaintext", cat({u8(1), u64(h.vault_id), u64(h.file_id), u64(h.blob_id), u64(part.size()), part}));

  for (const auto& p : fs::directory_iterator(kVectors / "loose")) {
    const std::string name = p.path().filename().string();
    // Seed names keep the first 12 characters of the file name, so two vectors that share those
    // would write to the same seed.
    put("name_token_fuzz", "name_" + name.substr(0, 12), cat({u8(0), text(name)}));
  }
  put("name_token_fuzz", "make_full", cat({u8(1), u64(0), text("Überweisung März.pdf")}));
  // A name of 174 bytes, 170 letters and the extension, against the short non-ASCII one above.
  put("name_token_fuzz", "make_compact", cat({u8(1), u64(7), text(std::string(170, 'n') + ".txt")}));

  for (const auto& [label, path] :
       {std::pair{std::string("token"), kTokenOcv3}, std::pair{std::string("plain_name"), kPlainOcv3}}) {
    const Bytes file = read(path);
    const Bytes token = label == "token" ? token_of(path) : Bytes{};
    // The length byte marks where the token ends and the file begins; a plain name gives length 0
    // and no token bytes. It holds at most 255. The file is cut where its payload would start.
    put("ocv3_header_fuzz", label + "_file",
        cat({u8(0), u8(static_cast<std::uint8_t>(token.size())), token, slice(file, 0, kOcv3PayloadOffset)}));
    auto [prefix, header] = prefix_and_header(file, kHeaderV3BlockLen, kAadKindV3);
    // The token needs no length here: it comes last, after the prefix and header.
    put("ocv3_header_fuzz", label + "_plaintext", cat({u8(1), prefix, header, token}));
  }

  {
    const Bytes file = read(kOcv2);
    const Bytes token = token_of(kOcv2);
    auto [prefix, plain] = prefix_and_header(file, kHeaderV2BlockLen, kAadKindV2);
    // The vector's header over the first 16 bytes of its payload, sealed and
    // tagged again as the writer does, so that the seeds stay small.
    HeaderV2 header = parse_header_v2(std::span(plain).first<kHeaderV2Len>());
    // Must match the 16 payload bytes taken below, and must be set before the header is serialized
    // and sealed, since both seeds carry it.
    header.plaintext_len = 16;
    const auto short_plain = serialize_header_v2(header);
    const Bytes payload = slice(file, kOcv2PayloadOffset, 16);
    const FilePrefix p = parse_file_prefix(std::span(prefix).first<kFilePrefixLen>());
    auto block =
        seal_header_v2(header, *key.keys, header_aad(p.key_uid, p.prefix_reserved, p.file_object_id, kAadKindV2));
    if (!block) die(block.error());
    // The tag covers prefix, sealed block and payload, then the token, which is stored in the file
    // name and not in the body. Another order would give another tag.
    HmacSha256 mac(key.keys->file_mac_key());
    const Bytes body = cat({prefix, *block, payload});
    mac.update(body);
    mac.update(token);
    const auto tag = mac.finish();
    put("ocv2_header_fuzz", "file",
        cat({u8(0), u8(static_cast<std::uint8_t>(token.size())), token, body, Bytes(tag.begin(), tag.end())}));
    // The target's own form: the header unsealed and no tag. The token has its length in front
    // because the payload follows it.
    put("ocv2_header_fuzz", "plaintext",
        cat({u8(1), prefix, Bytes(short_plain.begin(), short_plain.end()), u8(static_cast<std::uint8_t>(token.size())),
             token, payload}));
  }

  const Bytes otp1 = read(kVectors / "loose/notes.txt.orvx");
  // The header and the 16 bytes behind it, enough to keep some data after the header without the
  // whole file.
  put("otp1_header_fuzz", "header", cat({u8(0), slice(otp1, 0, kOtpStreamHeaderLen + 16)}));
  const Bytes orvn = read(kVectors / "loose/ledger.csv.orvx");
  put("orvn_header_fuzz", "header", cat({u8(0), slice(orvn, 0, kOrvnHeaderLen + 16)}));
  return 0;
}
