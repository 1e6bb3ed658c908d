// The frozen vectors of tests/vectors/: every stored format, written once
// (see README.md there) and read here with today's code.
//
// Each test opens its vectors through the functions the commands use and
// compares what comes out with the committed plaintexts and with the fixed
// inputs recorded in inputs.json; then it writes each vector again from the
// inputs read back from it and compares bytes. Nothing expected is computed
// by the code under test alone: a changed label, offset or field order makes
// these tests fail.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "crypto/sha256.hpp"
#include "formats/format_common.hpp"
#include "formats/orvn_payload.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_fek.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "vault/objects/store_layout.hpp"
#include "vectors/vector_build.hpp"

namespace qs::vectors {
namespace {

// Built on the first call and kept. The relative paths in the manifest are joined to this
// directory by at().
const fs::path& vector_dir() {
  static const fs::path dir = fs::path(QS_SOURCE_DIR) / "tests" / "vectors";
  return dir;
}

// One overload for each error type that reaches unwrap. They stand above the template because its
// ordinary lookup finds only what is declared before it, so a result with a further error type
// needs its overload here too.
std::string error_text(const std::string& e) { return e; }
std::string error_text(const IoError& e) { return e.text; }
std::string error_text(const PadError& e) { return e.display(); }
std::string error_text(const KeyHeaderError& e) { return e.display(); }
std::string error_text(const TokenNameError& e) { return e.text; }

// The value of a result, or an exception that fails the test with the step and the cause.
template <class R>
auto unwrap(R&& r, std::string_view step) {
  // It throws instead of using ASSERT, which works only in functions returning void. GoogleTest
  // reports the exception as a failure of the running test.
  if (!r) throw std::runtime_error(fmt::format("{}: {}", step, error_text(r.error())));
  // The value is moved out, so a result passed in is spent afterwards. A void result returns
  // nothing. When the value is a pointer, only the pointer moves, and callers that bind a
  // reference through it rely on the object outliving this call.
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

Bytes file_bytes(const fs::path& path) { return unwrap(read_file(path), "read vector"); }
// An encrypted vector opened_vector for its reader.
EncryptedFile opened_vector(const fs::path& path) { return unwrap(EncryptedFile::open(path), "open encrypted vector"); }
// Manifest paths are relative to the vector directory, so they are not resolved against the
// working directory.
fs::path at(const Json& rel) { return vector_dir() / rel.get<std::string>(); }

// Equal bytes, or where they first differ (never the bytes themselves).
::testing::AssertionResult same_bytes(std::span<const std::uint8_t> got, std::span<const std::uint8_t> want) {
  // The four-iterator form stops at the end of the shorter range, so different lengths are never
  // read past their end.
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  // Both ends must be reached. If got has 3 bytes and want has the same 3 and 2 more, the first
  // iterator is at its end but the second is not, and the failure reports offset 3.
  if (diff.first == got.end() && diff.second == want.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "bytes differ from offset " << (diff.first - got.begin()) << " (lengths "
                                       << got.size() << " and " << want.size() << ")";
}

std::span<const std::uint8_t> secret_span(const SecretBytes& b) { return b.span(); }

// GoogleTest builds a new fixture for each test, so manifest, pad key store and temporary
// directory are not shared, and no test depends on another having run.
class VectorsTest : public ::testing::Test {
 protected:
  // The order matters: uid is read first because the pad key is stored under a name made from it,
  // and the store is filled before a test opens the encrypted key file through open_key.
  void SetUp() override {
    m = Json::parse(file_bytes(vector_dir() / kManifestName));
    key = m.at("key");
    uid = hex_array<16>(key.at("key_uid"));
    plain_key = at(key.at("plain_file"));
    encrypted_key = at(key.at("encrypted_file"));
    // The encrypted form opens under the fixed pad key, kept in the store this machine's key files are opened_vector
    // with.
    fek = hex_array<kPadFekLen>(key.at("pad_fek"));
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on without the pad
    // key.
    ASSERT_TRUE(pad_keys.store(pad_fek_value_name(uid), fek));
    // The integrity keys come from the plain form alone and then serve the tests with both forms.
    // This handle is gone when SetUp returns, while keys lives as long as the fixture.
    KeyFile plain = open_key(plain_key);
    keys = unwrap(key_set_of(plain), "integrity keys");
  }

  // Every vector opens with either form of the key file.
  std::array<fs::path, 2> key_files() const { return {plain_key, encrypted_key}; }
  // A key file's handle, as a command opens it.
  KeyFile open_key(const fs::path& path) { return KeyFile::open(path, pad_keys); }

  // The plaintext as an input file of the given name, for today's writers.
  fs::path input_file(const Json& v, const std::string& name) {
    // The file gets the caller's name because the OCV writers seal the source's name into their
    // output. The "in" folder keeps it apart from what the tests write elsewhere under tmp.
    const fs::path in = tmp / "in" / name;
    unwrap(write_new_file(in, file_bytes(at(v.at("plaintext")))), "write input");
    return in;
  }

  // A loose-file vector: its manifest entry, path, bytes and plaintext.
  struct Loose {
    // Refers into the fixture's manifest m, so a Loose must not outlive the fixture and m must not
    // be changed while one is in use.
    const Json& v;
    fs::path file;
    Bytes stored;
    Bytes plaintext;
  };
  Loose loose(std::string_view id) const {
    // at() throws for an id the manifest does not hold, which fails the test instead of comparing
    // against nothing.
    const Json& v = m.at("loose").at(id);
    const fs::path file = at(v.at("file"));
    return {v, file, file_bytes(file), file_bytes(at(v.at("plaintext")))};
  }

  // Passed to each KeyFile that open_key makes. As a fixture member it outlives the handles, which
  // are locals of the test bodies.
  MemorySecretStore pad_keys;
  Json m;
  Json key;
  KeyUid uid{};
  std::array<std::uint8_t, kPadFekLen> fek{};
  fs::path plain_key;
  fs::path encrypted_key;
  std::unique_ptr<IntegrityKeys> keys;
  test::TempDir tmp;
};

// Looks at the key files three ways: raw bytes at fixed offsets, the pad reader's view of both
// forms, and the encrypted form written again from the plain one.
TEST_F(VectorsTest, KeyFilesHoldOneHeaderAndOnePadInBothForms) {
  const Bytes plain = file_bytes(plain_key);
  const Bytes encrypted = file_bytes(encrypted_key);
  const auto key_len = key.at("key_len").get<std::uint64_t>();
  const auto chunk = key.at("pad_chunk_size").get<std::uint32_t>();
  // Several chunks, the last one short; each stored with its 16-byte tag.
  const std::uint64_t chunks = (key_len + chunk - 1) / chunk;
  // With a single chunk there would be no boundary for the read across chunks further down.
  ASSERT_GT(chunks, 1u);
  ASSERT_NE(key_len % chunk, 0u);
  ASSERT_EQ(plain.size(), 128 + key_len);
  // The chunk count is rounded up so the short last chunk has its tag counted. For example, 1000
  // pad bytes in chunks of 400 give (1000 + 399) / 400 = 3 chunks, hence 128 + 1000 + 48 = 1176
  // bytes.
  ASSERT_EQ(encrypted.size(), 128 + key_len + 16 * chunks);

  for (const Bytes* file : {&plain, &encrypted}) {
    const auto head = std::span(*file).first(kKeyHeaderLen);
    const KeyHeader h = unwrap(parse_key_header(head), "parse key header");
    EXPECT_EQ(h.key_uid, uid);
    EXPECT_EQ(h.key_name, hex_array<8>(key.at("key_name")));
    EXPECT_EQ(h.dongle_name, hex_array<8>(key.at("dongle_name")));
    EXPECT_EQ(h.key_len, key_len);
    EXPECT_EQ(h.role, key.at("role").get<std::uint8_t>());
    EXPECT_EQ(h.version, 1);
    // The loop walks pointers to the two buffers, so the address tells which form is being
    // checked.
    EXPECT_EQ(h.is_encrypted(), file == &encrypted);
    // Rebuilding from the parsed fields alone shows that parsing drops nothing the header stores,
    // including the bytes the offset checks below leave out.
    EXPECT_TRUE(same_bytes(build_key_header(h), head));
  }
  // In the plain form bytes 48 to 123 are zero. The encrypted form uses the front of that same
  // range for its marker, a number, the chunk size and the nonce prefix, each checked at its
  // offset below.
  EXPECT_TRUE(std::all_of(plain.begin() + 48, plain.begin() + 124, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(same_bytes(std::span(encrypted).subspan(48, 8), as_bytes("QSPADENC")));
  EXPECT_EQ(get_u32le(encrypted, 56), 1u);
  EXPECT_EQ(get_u32le(encrypted, 60), chunk);
  const auto nonce_prefix = hex_array<kNoncePrefixLen>(key.at("pad_nonce_prefix"));
  EXPECT_TRUE(same_bytes(std::span(encrypted).subspan(64, 16), nonce_prefix));

  // Both read, through the pad reader, as the same logical key file.
  const auto pad_bytes = std::span(plain).subspan(kKeyHeaderLen);
  for (const fs::path& path : key_files()) {
    KeyFile handle = open_key(path);
    // The reader is used through the handle, so handle has to stay alive for the whole loop body.
    PadReader& pad = *unwrap(handle.pad(), "open pad");
    EXPECT_EQ(pad.encrypted(), path == encrypted_key);
    // The logical length is header plus pad bytes for both forms: the tags of the encrypted file
    // are not counted and do not shift any offset.
    ASSERT_EQ(pad.logical_len(), plain.size());
    SecretBytes logical(plain.size());
    unwrap(pad.read_exact(logical.span()), "read logical key file");
    EXPECT_TRUE(same_bytes(logical.span().subspan(kKeyHeaderLen), pad_bytes)) << path;
    // The header is returned as each file stores it, not in a common form, so the encrypted file
    // is compared with its own header and not with the plain one.
    EXPECT_TRUE(same_bytes(logical.span().first(kKeyHeaderLen),
                           std::span(path == plain_key ? plain : encrypted).first(kKeyHeaderLen)));
    // One read across the boundary of the first two chunks.
    const std::uint64_t across = kKeyHeaderLen + chunk - 40;
    unwrap(pad.seek_to(across), "seek");
    // Pad byte chunk sits at logical offset 128 + chunk, so the 80 bytes are 40 from each side.
    // With a chunk of 4096, the read covers 4184 to 4263 and the boundary is at 4224.
    SecretBytes piece(80);
    unwrap(pad.read_exact(piece.span()), "read across chunks");
    EXPECT_TRUE(same_bytes(piece.span(), std::span(plain).subspan(across, 80)));
    EXPECT_TRUE(same_bytes(secret_span(*unwrap(handle.tail(), "tail")), std::span(plain).last(32)));
  }

  // The encrypted form again, from the plain one, its nonce prefix and the pad key.
  const KeyHeader h = unwrap(parse_key_header(std::span(encrypted).first(kKeyHeaderLen)), "parse");
  const fs::path again = tmp / "again.dat";
  // The chunk size and nonce prefix are taken from the stored header. With any other prefix the
  // ciphertext would differ and the byte comparison could not hold.
  unwrap(write_encrypted_key(plain_key, again, h.nonce_prefix(), h.chunk_size(), fek), "write encrypted pad");
  EXPECT_TRUE(same_bytes(file_bytes(again), encrypted));
}

TEST_F(VectorsTest, PadLogHoldsItsCounterAndTheCatalogue) {
  const Json& log = m.at("log");
  const fs::path log_path = at(log.at("file"));
  // The name is first spelled out by hand and then compared with otpl_file_name, so a change to
  // the naming function cannot pass by agreeing with itself.
  EXPECT_EQ(log_path.filename().string(), "." + bytes_to_hex_upper(uid) + ".otpl");
  EXPECT_EQ(log_path.filename().string(), otpl_file_name(uid));

  const LogHeader h = unwrap(read_otpl_header_at(log_path), "read log header");
  EXPECT_EQ(h.key_uid, uid);
  EXPECT_EQ(h.key_name, hex_array<8>(key.at("key_name")));
  EXPECT_EQ(h.dongle_name, hex_array<8>(key.at("dongle_name")));
  EXPECT_EQ(h.key_start, 128u);
  // The counter counts pad bytes from 0 and leaves the 128-byte key header out.
  EXPECT_EQ(h.used, log.at("used").get<std::uint64_t>());
  EXPECT_EQ(h.version, 1);

  // The counter covers the ranges of the pad-stream vectors, which follow each other from pad byte 0.
  const Json& loose = m.at("loose");
  // pad_offset is a position in the whole key file, so the 128-byte header is taken off. The ORVN
  // file_start further down already counts from the first pad byte and is used as it is.
  const std::uint64_t ocv2_start = loose.at(kOcv2).at("pad_offset").get<std::uint64_t>() - 128;
  const std::uint64_t otp1_start = loose.at(kOtp1).at("pad_offset").get<std::uint64_t>() - 128;
  const std::uint64_t orvn_start = loose.at(kOrvn).at("file_start").get<std::uint64_t>();
  EXPECT_EQ(ocv2_start, 0u);
  // Each range starts where the previous one ends. If the OCV2 plaintext had 100 bytes, OTP1 would
  // start at pad byte 100, which is pad_offset 228.
  EXPECT_EQ(otp1_start, ocv2_start + file_bytes(at(loose.at(kOcv2).at("plaintext"))).size());
  EXPECT_EQ(orvn_start, otp1_start + file_bytes(at(loose.at(kOtp1).at("plaintext"))).size());
  // file_end is exclusive, so the end of the last range equals the number of bytes used.
  EXPECT_EQ(h.used, loose.at(kOrvn).at("file_end").get<std::uint64_t>());

  const VaultDirectory expected = vdir_from_manifest(log.at("catalogue"));
  // Makes sure the catalogue comparison covers more than one entry.
  ASSERT_EQ(expected.vaults.size(), 2u);
  for (const fs::path& key_path : key_files()) {
    KeyFile handle = open_key(key_path);
    // The catalogue key is derived from the key file itself, and both forms must lead to the same
    // one.
    const VdirKey k = unwrap(derive_vdir_key(handle), "catalogue key");
    EXPECT_EQ(unwrap(load_vdir(log_path, k.key.span()), "load catalogue"), expected) << key_path;
  }

  // The header again, the catalogue saved behind it: the same file.
  const fs::path again = tmp / "again.otpl";
  KeyFile plain = open_key(plain_key);
  // The header is the one read from the vector, so its counter and names carry over. Equal bytes
  // need write_log to depend on these arguments alone.
  unwrap(write_log(again, h, plain, expected), "write log");
  EXPECT_TRUE(same_bytes(file_bytes(again), file_bytes(log_path)));
}

// Follows the store from folder node to file node to blob, then the vault metadata. Paths are
// spelled out by hand beside the layout functions, so an object that moves is noticed as well as
// one whose bytes change.
TEST_F(VectorsTest, VaultStoreObjectsOpenAtTheirPlaces) {
  const Json& s = m.at("store");
  const auto vault_id = s.at("vault_id").get<std::uint64_t>();
  const fs::path root = at(s.at("root"));
  const fs::path vault = vault_folder(root, vault_id);
  // Ids are written as 16 lowercase hex digits with leading zeros: id 0x2a gives
  // vault-000000000000002a.
  EXPECT_EQ(vault, root / "orvune" / fmt::format("vault-{:016x}", vault_id));

  const DirNode dir = dir_node_from_manifest(s.at("dir_node"));
  // The subfolder is the first two digits of the padded id, so a small id such as 0x2a lands in
  // n/00/.
  const fs::path dir_path = node_path(vault, dir.dir_id);
  EXPECT_EQ(dir_path,
            vault / "n" / fmt::format("{:016x}", dir.dir_id).substr(0, 2) / fmt::format("{:016x}.node", dir.dir_id));
  const Bytes dir_bytes = file_bytes(dir_path);
  ASSERT_EQ(dir_bytes.size(), 354u);
  const DirNode opened_dir = unwrap(decrypt_dir_node(*keys, uid, dir_bytes), "open folder node");
  EXPECT_EQ(opened_dir, dir);
  // No nonce is passed, so the bytes can match only while sealing depends on nothing but the keys,
  // the uid and the node.
  EXPECT_TRUE(same_bytes(unwrap(encrypt_dir_node(*keys, uid, opened_dir), "seal folder node"), dir_bytes));

  const FileNode file = file_node_from_manifest(s.at("file_node"));
  EXPECT_EQ(file.parent_object_id, dir.dir_id);
  // File nodes lie under the same "n" tree as folder nodes, found by their file_id.
  const Bytes file_node_bytes = file_bytes(node_path(vault, file.file_id));
  ASSERT_EQ(file_node_bytes.size(), 371u);
  const FileNode opened_file = unwrap(decrypt_file_node(*keys, uid, file_node_bytes), "open file node");
  EXPECT_EQ(opened_file, file);
  EXPECT_TRUE(same_bytes(unwrap(encrypt_file_node(*keys, uid, opened_file), "seal file node"), file_node_bytes));

  const fs::path blob_file = blob_path(vault, file.file_id, file.blob_id);
  const std::string h = fmt::format("{:016x}", file.file_id);
  // Two folder levels come from the first four digits: file_id 0x0123456789abcdef gives
  // o/01/23/0123456789abcdef/, with the blob id as the file name.
  EXPECT_EQ(blob_file, vault / "o" / h.substr(0, 2) / h.substr(2, 2) / h / fmt::format("{:016x}.blob", file.blob_id));
  const Bytes blob = file_bytes(blob_file);
  const Bytes content = file_bytes(at(s.at("blob").at("plaintext")));
  const XChaChaNonce nonce = hex_array<kXChaChaNonceBytes>(s.at("blob").at("nonce"));
  // A 64-byte head, ciphertext as long as the content, and a 16-byte tag.
  ASSERT_EQ(blob.size(), 64 + content.size() + 16);
  ASSERT_EQ(file.data_len, content.size());
  for (const fs::path& key_path : key_files()) {
    KeyFile handle = open_key(key_path);
    // The blob's key depends on the opened file node: the node says where in the key file the seed
    // lies, and the payload key is derived from that seed with the uid, vault id and file id.
    const SecretBytes seed = unwrap(read_file_seed_slice(handle, opened_file.file_seed_start_abs), "seed");
    const SecretBytes payload_key =
        unwrap(derive_file_payload_key(seed.span(), uid, opened_file.vault_id, opened_file.file_id), "payload key");
    const OpenedBlob opened_vector = unwrap(decrypt_blob(payload_key.span(), uid, blob), "open blob");
    // The extra parentheses keep the commas of the braced initializer from splitting the macro's
    // arguments.
    EXPECT_EQ(opened_vector.head, (BlobHead{vault_id, file.file_id, file.blob_id, content.size(), nonce}));
    EXPECT_TRUE(same_bytes(opened_vector.plaintext.span(), content)) << key_path;
  }
  // Sealing again needs the stored nonce, since a different one would change the ciphertext.
  const BlobHead head = unwrap(parse_blob_object(blob), "parse blob").head;
  KeyFile plain = open_key(plain_key);
  EXPECT_TRUE(same_bytes(unwrap(build_blob(plain, uid, opened_file, head.nonce, content), "seal blob"), blob));

  const Json& meta = s.at("metadata");
  const fs::path meta_path = metadata_path(root, vault_id);
  EXPECT_EQ(meta_path, vault / "sys" / "metadata.dat");
  const Bytes meta_bytes = file_bytes(meta_path);
  const VaultMetadata expected = metadata_from_manifest(meta.at("record"));
  for (const fs::path& key_path : key_files()) {
    KeyFile handle = open_key(key_path);
    // metadata.dat is opened with the key file's tail, the last 32 pad bytes, and not with the
    // integrity keys used for the nodes.
    const SecretBytes& tail = *unwrap(handle.tail(), "tail");
    const MetadataFile read = unwrap(read_metadata_dat(meta_path, tail.span()), "read metadata.dat");
    EXPECT_EQ(read.metadata, expected) << key_path;
    EXPECT_EQ(read.written_unix, meta.at("written_unix").get<std::uint64_t>());
  }
  const XChaChaNonce meta_nonce = hex_array<kXChaChaNonceBytes>(meta.at("nonce"));
  EXPECT_TRUE(same_bytes(std::span(meta_bytes).subspan(24, 24), meta_nonce));
  const SecretBytes& tail = *unwrap(plain.tail(), "tail");
  // The eight bytes at offset 16 and the nonce at offset 24 are not part of the record, so they
  // are handed to the builder separately.
  EXPECT_TRUE(same_bytes(
      unwrap(build_metadata_dat(tail.span(), expected, get_u64le(meta_bytes, 16), meta_nonce), "seal metadata.dat"),
      meta_bytes));
}

// The name sealed in a loose file's name token.
std::string token_name(const fs::path& file, const IntegrityKeys& keys, const KeyUid& uid) {
  // The token is in the file's name and not in its contents, so a renamed vector would fail here.
  const auto token = unwrap(token_from_file_name(file), "token from file name");
  // The token opens only with the associated data it was sealed with, so uid, the zero and the
  // kind must match the writer's.
  return unwrap(decrypt_name_token(token, keys, name_aad(uid, 0, kAadKindName)), "open token");
}

// The name field has a fixed size: the first len bytes are the name and the rest must be zero, so
// no stray bytes are stored behind a short name.
void expect_display_name(std::span<const std::uint8_t> buf, std::uint16_t len, const Json& v) {
  const auto want = v.at("display_name").get<std::string>();
  // Stops before len is used as an offset into the buffer. ASSERT leaves only this function; the
  // calling test goes on and is still marked failed.
  ASSERT_EQ(len, want.size());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), want);
  EXPECT_TRUE(std::all_of(buf.begin() + len, buf.end(), [](std::uint8_t b) { return b == 0; }));
}

// Runs the same test for a name sealed in a token and for a name left readable; GetParam() is the
// id of the manifest entry.
class Ocv3VectorTest : public VectorsTest, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(Ocv3VectorTest, OpensAndSealsAgain) {
  const auto [v, file, stored, plaintext] = loose(GetParam());
  const bool plain_name = GetParam() == kOcv3PlainName;
  const auto input = v.at("input_name").get<std::string>();
  // One chunk of the 1 MiB chunk size, shorter than a whole one.
  ASSERT_EQ(stored.size(), 312 + plaintext.size() + 16);

  // Filled in each round and read after the loop, so it holds the header from the last key file.
  // key_files() has two entries, so it is set by then.
  std::optional<Ocv3HeaderInfo> info;
  for (const fs::path& key_path : key_files()) {
    // One output per key file, so the second round does not meet the first one's file.
    const fs::path out = tmp / ("out-" + key_path.filename().string());
    KeyFile handle = open_key(key_path);
    info = unwrap(decrypt_ocv3_file(*keys, handle, opened_vector(file), out, std::nullopt), "decrypt OCV3");
    EXPECT_TRUE(same_bytes(file_bytes(out), plaintext)) << key_path;
  }
  const HeaderV3& h = info->header;
  EXPECT_EQ(info->key_uid, uid);
  EXPECT_EQ(info->prefix_reserved, 0u);
  // The object id and key uid are stored in both the prefix and the sealed header, and the two
  // copies must agree.
  EXPECT_EQ(info->file_object_id, v.at("file_object_id").get<std::uint64_t>());
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.key_uid, uid);
  EXPECT_EQ(h.file_object_id, info->file_object_id);
  EXPECT_EQ(h.flags, plain_name ? 1u : 0u);
  EXPECT_EQ(h.chunk_size, 1u << 20);
  EXPECT_EQ(h.plaintext_len, plaintext.size());
  EXPECT_EQ(h.slice_offset, v.at("slice_offset").get<std::uint64_t>());
  EXPECT_EQ(h.slice_len, 64);
  EXPECT_EQ(h.nonce_prefix, (hex_array<16>(v.at("nonce_prefix"))));
  expect_display_name(h.name, h.name_len, v);
  if (plain_name) {
    EXPECT_EQ(file.filename().string(), input + ".orvx");
    // The hash ties the header to the name on disk: for a plain name it covers the input name
    // without ".orvx", otherwise the token taken from the file name.
    EXPECT_EQ(h.binding_hash, sha256(as_bytes(input)));
  } else {
    EXPECT_EQ(token_name(file, *keys, uid), input);
    EXPECT_EQ(h.binding_hash, sha256(unwrap(token_from_file_name(file), "token")));
  }

  // Sealed again from the inputs read back: the same name and bytes.
  const Ocv3Inputs in{uid, input, plain_name, h.file_object_id, h.slice_offset, h.nonce_prefix};
  KeyFile plain = open_key(plain_key);
  const LooseFile again = unwrap(build_ocv3(*keys, plain, in, plaintext), "seal OCV3");
  EXPECT_EQ(again.name, file.filename().string());
  EXPECT_TRUE(same_bytes(again.bytes, stored));

  // Today's writer: the same name (the token is deterministic) and the same
  // header but for the fields it draws at random.
  const fs::path source = input_file(v, input);
  KeyFile writer_key = open_key(plain_key);
  const auto written = unwrap(plain_name ? encrypt_ocv3_plain_name(*keys, writer_key, source, tmp / "w", uid, 0, 0)
                                         : encrypt_ocv3_file(*keys, writer_key, source, tmp / "w", uid, 0, 0),
                              "encrypt OCV3");
  EXPECT_EQ(written.filename(), file.filename());
  // The contents cannot be compared here because the writer draws its own slice offset and nonce
  // prefix; the size does not depend on them.
  EXPECT_EQ(fs::file_size(written), stored.size());
  // The three randomly drawn fields are set to the vector's values, and the serialized headers are
  // then compared whole, so a difference in any other serialized field still fails.
  HeaderV3 fresh = unwrap(open_ocv3_header(*keys, written, std::nullopt), "open written OCV3").header;
  fresh.file_object_id = h.file_object_id;
  fresh.slice_offset = h.slice_offset;
  fresh.nonce_prefix = h.nonce_prefix;
  EXPECT_EQ(serialize_header_v3(fresh), serialize_header_v3(h));
}

// The id doubles as the test name, so it must be unique and made of letters, digits or
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Names, Ocv3VectorTest, ::testing::Values(kOcv3Token, kOcv3PlainName),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(VectorsTest, Ocv2OpensAndSealsAgain) {
  const auto [v, file, stored, plaintext] = loose(kOcv2);
  const auto input = v.at("input_name").get<std::string>();
  // The payload starts at byte 248 and is as long as the plaintext, which leaves 32 bytes behind
  // it: 248 + 32 = 280.
  ASSERT_EQ(stored.size(), plaintext.size() + 280);
  const FilePrefix prefix = unwrap(parse_prefix_v2(std::span(stored).first(kFilePrefixLen)), "prefix");
  EXPECT_EQ(prefix.key_uid, uid);
  EXPECT_EQ(prefix.prefix_reserved, 0u);
  EXPECT_EQ(prefix.file_object_id, v.at("file_object_id").get<std::uint64_t>());

  std::optional<HeaderV2> h;
  for (const fs::path& key_path : key_files()) {
    const fs::path out = tmp / ("out-" + key_path.filename().string());
    KeyFile handle = open_key(key_path);
    h = unwrap(decrypt_ocv2_file(*keys, handle, opened_vector(file), out, std::nullopt), "decrypt OCV2");
    EXPECT_TRUE(same_bytes(file_bytes(out), plaintext)) << key_path;
  }
  EXPECT_EQ(h->header_version, 2);
  EXPECT_EQ(h->key_uid, uid);
  EXPECT_EQ(h->file_object_id, prefix.file_object_id);
  EXPECT_EQ(h->pad_offset, v.at("pad_offset").get<std::uint64_t>());
  EXPECT_EQ(h->plaintext_len, plaintext.size());
  // Flag bits 1 and 4 together, so the stored value is 5.
  EXPECT_EQ(h->flags, 1u | 4u);
  EXPECT_EQ(h->header_reserved, 0u);
  expect_display_name(h->name, h->name_len, v);
  EXPECT_EQ(token_name(file, *keys, uid), input);

  // The pad offset takes the place that slice offset and nonce prefix have in the OCV3 inputs.
  const Ocv2Inputs in{uid, input, prefix.file_object_id, h->pad_offset};
  KeyFile plain = open_key(plain_key);
  const LooseFile again = unwrap(build_ocv2(*keys, plain, in, plaintext), "seal OCV2");
  EXPECT_EQ(again.name, file.filename().string());
  EXPECT_TRUE(same_bytes(again.bytes, stored));

  // Today's writer draws only the object id: name, payload and header agree.
  const fs::path source = input_file(v, input);
  KeyFile writer_key = open_key(plain_key);
  // Pad offset and length are arguments here, so the writer works on the same pad range as the
  // vector.
  const auto written =
      unwrap(encrypt_ocv2_file(*keys, writer_key, source, tmp / "w", uid, h->pad_offset, plaintext.size(), 0, 0),
             "encrypt OCV2");
  EXPECT_EQ(written.filename(), file.filename());
  const Bytes fresh_bytes = file_bytes(written);
  ASSERT_EQ(fresh_bytes.size(), stored.size());
  // The same plaintext on the same pad range gives the same payload. The bytes before and behind
  // it are left out because the new object id differs.
  EXPECT_TRUE(same_bytes(std::span(fresh_bytes).subspan(248, plaintext.size()),
                         std::span(stored).subspan(248, plaintext.size())));
  HeaderV2 fresh = unwrap(decrypt_ocv2_into(*keys, written, std::nullopt), "open written OCV2");
  // With the one random field set back, the two headers must serialize to the same bytes.
  fresh.file_object_id = h->file_object_id;
  EXPECT_EQ(serialize_header_v2(fresh), serialize_header_v2(*h));
}

TEST_F(VectorsTest, Otp1OpensAndIsWrittenAgain) {
  const auto [v, file, stored, plaintext] = loose(kOtp1);
  ASSERT_EQ(stored.size(), 44 + plaintext.size());
  EXPECT_EQ(file.filename().string(), v.at("input_name").get<std::string>() + ".orvx");

  std::optional<OtpStreamHeader> h;
  for (const fs::path& key_path : key_files()) {
    const fs::path out = tmp / ("out-" + key_path.filename().string());
    KeyFile handle = open_key(key_path);
    // Unlike the OCV formats, this one is opened without the integrity keys; the key file is
    // enough.
    h = unwrap(decrypt_otp1_file(handle, opened_vector(file), out), "decrypt OTP1");
    EXPECT_TRUE(same_bytes(file_bytes(out), plaintext)) << key_path;
  }
  EXPECT_EQ(h->key_uid, uid);
  EXPECT_EQ(h->pad_offset, v.at("pad_offset").get<std::uint64_t>());
  EXPECT_EQ(h->data_length, plaintext.size());
  // The checksum covers the first 40 of the 44 header bytes, which is everything but the checksum
  // itself.
  EXPECT_EQ(h->checksum, fnv1a32(std::span(stored).first(40)));

  // The writer takes every input as an argument: the same bytes.
  const fs::path again = tmp / "again.orvx";
  KeyFile plain = open_key(plain_key);
  // Offset and length come from the header just read, so the writer uses the same pad range. The
  // output path is given by the caller and takes no part in the comparison.
  unwrap(encrypt_otp1_file(plain, input_file(v, "notes"), again, h->key_uid, h->pad_offset, h->data_length),
         "encrypt OTP1");
  EXPECT_TRUE(same_bytes(file_bytes(again), stored));
}

TEST_F(VectorsTest, OrvnOpens) {
  const auto [v, file, stored, plaintext] = loose(kOrvn);
  ASSERT_EQ(stored.size(), 96 + plaintext.size());

  auto fd = unwrap(open_fd(file, O_RDONLY), "open ORVN");
  // The header is read on its own first, because decrypt_orvn_payload takes it as an argument.
  const OrvnHeader h = unwrap(read_orvn_header(fd.get()), "read ORVN header");
  EXPECT_EQ(h.key_uid, uid);
  EXPECT_EQ(h.file_id, v.at("file_id").get<std::uint64_t>());
  EXPECT_EQ(h.file_size, v.at("file_size").get<std::uint64_t>());
  EXPECT_EQ(h.file_size, plaintext.size());
  EXPECT_EQ(h.file_start, v.at("file_start").get<std::uint64_t>());
  EXPECT_EQ(h.file_end, v.at("file_end").get<std::uint64_t>());
  for (const fs::path& key_path : key_files()) {
    const fs::path out = tmp / ("out-" + key_path.filename().string());
    KeyFile handle = open_key(key_path);
    unwrap(decrypt_orvn_payload(handle, opened_vector(file), out, h), "decrypt ORVN");
    EXPECT_TRUE(same_bytes(file_bytes(out), plaintext)) << key_path;
  }
  KeyFile plain = open_key(plain_key);
  // Only uid, file id and start are passed. The size and the end of the range have to follow from
  // the plaintext, and equal bytes show that they do.
  EXPECT_TRUE(same_bytes(unwrap(build_orvn(plain, {h.key_uid, h.file_id, h.file_start}, plaintext), "ORVN"), stored));
}

}  // namespace
}  // namespace qs::vectors
