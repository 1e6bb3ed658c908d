/*
 * Exercises the V3 file format, whose payload is sealed in chunks and not covered by one tag at
 * the end. A file is a 40-byte prefix, a 272-byte sealed header block and then the chunks, each 16
 * bytes longer than its plaintext. The header carries a digest of the name token, which ties the
 * file to its name, or of the plain name when the caller asks for a readable one. Opening goes
 * through prefix, header seal, header version, name binding and ids before the key file and the
 * payload are looked at, and the tests pin that order by combining faults.
 */
#include "formats/ocv3.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/le_bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/test_bytes.hpp"
#include "formats/format_fixture.hpp"
#include "formats/name_token.hpp"
#include "formats/sealed_record.hpp"

namespace qs {
namespace {

using test::KeyFileFixture;
using test::known_bytes;
using test::name_set;
using test::PadForm;
using test::slurp;
using test::spit;

constexpr std::size_t kChunkLen = kOcv3ChunkSize;

// The division rounds up to whole chunks. An empty input has none and gives 312 bytes, while
// kChunkLen + 1 bytes take two chunks and so 32 bytes of tags.
std::uint64_t ocv3_len(std::uint64_t s) { return 312 + s + 16 * ((s + kChunkLen - 1) / kChunkLen); }

class Ocv3Test : public ::testing::TestWithParam<PadForm> {
 protected:
  KeyFileFixture key{GetParam()};
  std::filesystem::path out_dir = key.dir() / "out";

  // A failure is recorded here and an empty path returned, so the caller goes on and fails again
  // at its next use of the file. The flag selects the writer that keeps the readable name.
  std::filesystem::path encrypt(const std::filesystem::path& input, bool plain = false) {
    auto r = plain ? encrypt_ocv3_plain_name(key.keys(), test::key_at(key.key_path()), input, out_dir, key.uid(), 0, 0)
                   : encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), input, out_dir, key.uid(), 0, 0);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::filesystem::path();
  }
  std::expected<Ocv3HeaderInfo, std::string> decrypt(const std::filesystem::path& enc,
                                                     const std::filesystem::path& out) {
    return decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), out, std::nullopt);
  }
};

TEST_P(Ocv3Test, RoundTripsAtTheChunkBoundariesWithExactLengths) {
  for (bool plain : {false, true}) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, kChunkLen - 1, kChunkLen, kChunkLen + 1, 2 * kChunkLen + 1}) {
      const auto input = key.write_input("data.bin", size, static_cast<std::uint32_t>(size));
      const auto enc = encrypt(input, plain);
      EXPECT_EQ(std::filesystem::file_size(enc), ocv3_len(size)) << size;
      const auto out = key.dir() / "back" / "data.bin";
      auto info = decrypt(enc, out);
      ASSERT_TRUE(info) << size << ": " << info.error();
      EXPECT_EQ(info->header.plaintext_len, size);
      EXPECT_EQ(slurp(out), slurp(input)) << size;
      EXPECT_EQ(name_set(out_dir), std::set<std::string>{enc.filename().string()});  // no temporary left
      EXPECT_EQ(name_set(out.parent_path()), std::set<std::string>{"data.bin"});
      // Decrypted output must be readable and writable by its owner alone.
      EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      // The two writers name their files differently. Without this removal the token-named file
      // would still be there in the plain round, and the check for a single name would fail.
      std::filesystem::remove(enc);
    }
  }
}

TEST_P(Ocv3Test, HeaderFieldsAndNames) {
  const auto input = key.write_input(" Ünïcode report (v2).pdf", 10);
  const auto enc = encrypt(input);
  // With the same keys, uid and name a token comes out the same, so the test can compute the
  // expected file name by itself.
  auto token = make_name_token(key.keys(), key.uid(), 0, input.filename().string());
  EXPECT_EQ(enc.filename().string(), token->text + ".orvx");
  auto info = open_ocv3_header(key.keys(), enc, std::nullopt);
  ASSERT_TRUE(info) << info.error();
  const HeaderV3& h = info->header;
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.key_uid, key.uid());
  EXPECT_EQ(info->key_uid, key.uid());
  EXPECT_NE(info->file_object_id, 0u);
  EXPECT_EQ(h.file_object_id, info->file_object_id);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.chunk_size, kChunkLen);
  EXPECT_EQ(h.plaintext_len, 10u);
  EXPECT_EQ(h.slice_len, 64);
  // The slice is placed somewhere within the pad, so only its upper bound can be checked here, not
  // a fixed value.
  EXPECT_LE(h.slice_offset, key.logical_bytes().size() - 128 - 4160);
  // The header stores a digest of the token's bytes, not of its text or of the ".orvx" name.
  EXPECT_EQ(h.binding_hash, name_token_digest(token->bytes));
  // The leading space, both accented letters and the inner spaces each become one underscore,
  // while the brackets stay. The file name uses the original name, so this loss does not reach the
  // token.
  EXPECT_EQ(std::string(h.name.begin(), h.name.begin() + h.name_len), "__n_code_report_(v2).pdf");
  EXPECT_EQ(info->payload_offset, 312u);

  const auto plain_enc = encrypt(input, true);
  EXPECT_EQ(plain_enc.filename().string(), input.filename().string() + ".orvx");
  auto plain_info = open_ocv3_header(key.keys(), plain_enc, std::nullopt);
  ASSERT_TRUE(plain_info);
  EXPECT_EQ(plain_info->header.flags, 1u);
  // With a readable name there is no token, and the digest is taken over the original name without
  // ".orvx". Flag 1 marks such a file.
  EXPECT_EQ(plain_info->header.binding_hash, name_token_digest(test::text_bytes(input.filename().string())));
}

TEST_P(Ocv3Test, WritingTheSameNameAgainKeepsIdentityAndSliceWithFreshNonces) {
  const auto input = key.write_input("again.txt", 5000);
  const auto first = encrypt(input);
  // The first header has to be read now, since the second encryption writes to the same path.
  const auto a = open_ocv3_header(key.keys(), first, std::nullopt);
  key.write_input("again.txt", 7000, 99);
  const auto second = encrypt(input);
  EXPECT_EQ(second, first);
  const auto b = open_ocv3_header(key.keys(), second, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->file_object_id, a->file_object_id);
  EXPECT_EQ(b->header.slice_offset, a->header.slice_offset);
  // The id and the slice offset are carried over from the file being replaced, so the nonce prefix
  // is what has to differ between the two versions. Repeating a nonce under the same key would
  // break the protection of both contents.
  EXPECT_NE(b->header.nonce_prefix, a->header.nonce_prefix);
  EXPECT_EQ(b->header.plaintext_len, 7000u);
  ASSERT_TRUE(decrypt(second, key.dir() / "again.out"));
  EXPECT_EQ(slurp(key.dir() / "again.out"), slurp(input));
}

TEST_P(Ocv3Test, ALongNameGetsACompactTokenThatStillBinds) {
  const auto input = key.write_input(std::string(200, 'L') + ".txt", 3);
  const auto enc = encrypt(input);
  // 204 characters and the 16 added bytes would need 294 characters of text, past the limit of
  // 240, so the token is the compact one with 44. Opening with no explicit token succeeds, which
  // shows that the binding is checked against a compact name too. The display name in the header
  // is cut to 120.
  EXPECT_EQ(enc.stem().string().size(), 44u);
  auto info = open_ocv3_header(key.keys(), enc, std::nullopt);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->header.name_len, 120);
}

INSTANTIATE_TEST_SUITE_P(Pads, Ocv3Test, ::testing::Values(PadForm::Plain, PadForm::Encrypted),
                         [](const auto& info) { return test::pad_form_name(info.param); });

// A small token-name file and ways to rebuild one with chosen fields.
class Ocv3Files : public ::testing::Test {
 protected:
  // Each member uses those before it, so their order matters. The bytes and the header info are
  // taken once and stay those of the original file even after a test overwrites enc.
  KeyFileFixture key{PadForm::Plain, 64 * 1024};
  std::filesystem::path input = key.write_input("small.txt", 50);
  std::filesystem::path enc =
      *encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 0, 0);
  std::vector<std::uint8_t> bytes = slurp(enc);
  Ocv3HeaderInfo info = *open_ocv3_header(key.keys(), enc, std::nullopt);

  // The file with its prefix and header replaced, sealed under the given keys.
  std::vector<std::uint8_t> rebuilt(FilePrefix prefix, const HeaderV3& header, const IntegrityKeys& keys) const {
    // The context comes from the given prefix, not from the header. A header that contradicts its
    // prefix therefore still opens, and the test reaches the checks that compare the two. The
    // payload is left as it was, so the result suits header tests.
    const auto ad = header_aad(prefix.key_uid, prefix.prefix_reserved, prefix.file_object_id, kAadKindV3);
    auto block = seal_header_v3(header, keys, ad);
    const auto p = build_file_prefix(prefix);
    std::vector<std::uint8_t> out = bytes;
    std::copy(p.begin(), p.end(), out.begin());
    std::copy(block->begin(), block->end(), out.begin() + 40);
    return out;
  }
  FilePrefix prefix() const { return parse_file_prefix(std::span(bytes).first<40>()); }
  std::filesystem::path put(const std::string& name, const std::vector<std::uint8_t>& b) const {
    const auto p = key.dir() / name;
    spit(p, b);
    return p;
  }
};

TEST_F(Ocv3Files, EverySingleByteChangeIsDetected) {
  // 312 bytes up to the payload, 50 of plaintext and one chunk tag of 16: 378 positions to try.
  ASSERT_EQ(bytes.size(), 312 + 50 + 16u);
  const auto out = key.dir() / "tampered.out";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    changed[i] ^= 0x01;
    const auto p = put(enc.filename().string(), changed);
    auto r = decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(p), out, std::nullopt);
    if (i >= 5 && i < 8) {
      // The prefix's three reserved bytes are not bound, and readers ignore them.
      EXPECT_TRUE(r) << i;
      // This decryption succeeded and left an output. It must go, or the next round would find it
      // and take it for the result of a failed run.
      std::filesystem::remove(out);
      continue;
    }
    EXPECT_FALSE(r) << "byte " << i << " changed, decryption passed";
    EXPECT_FALSE(std::filesystem::exists(out)) << i;
  }
  // Each changed copy was written under enc's own name, so another entry in this folder would come
  // from a decryption that failed.
  EXPECT_EQ(name_set(key.dir()), (std::set<std::string>{"key.dat", "small.txt", enc.filename().string()}));
}

TEST_F(Ocv3Files, HeaderChecksInOrder) {
  const auto other = IntegrityKeys::derive(std::vector<std::uint8_t>(32, 0xEE));
  auto token_of = [&](const std::string& name) {
    return make_name_token(key.keys(), key.uid(), 0, name)->text + ".orvx";
  };
  const std::string name = enc.filename().string();
  // Returns an edited copy, so the cases stay independent of each other and of the original bytes.
  auto with = [&](auto edit) {
    auto b = bytes;
    edit(b);
    return b;
  };
  HeaderV3 v2 = info.header;
  v2.version = 2;
  HeaderV3 other_uid = info.header;
  other_uid.key_uid[0] ^= 1;
  // Both ids are wrong in this header, and the key uid must be the one reported. The object id on
  // its own gets its turn in the last case.
  HeaderV3 other_uid_and_id = other_uid;
  other_uid_and_id.file_object_id ^= 1;
  HeaderV3 other_id = info.header;
  other_id.file_object_id ^= 1;

  struct Case {
    const char* what;
    std::string file_name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  // "QUJD" is valid base64, so a file of that name fails its binding and not its decoding. Pairing
  // it with a broken seal, and then with header version 2, shows that both are reported before the
  // binding. Byte 30 lies in the prefix, yet changing it breaks the header seal, because the
  // prefix fields are part of the context.
  const Case cases[] = {
      {"short prefix", name, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 39),
       "read prefix: failed to fill whole buffer"},
      {"magic before the short header", name, with([](auto& b) {
         b[0] = 'X';
         b.resize(100);
       }),
       "bad magic for OCV3"},
      {"version before the short header", name, with([](auto& b) {
         b[4] = 2;
         b.resize(100);
       }),
       "unsupported OCV3 version 2"},
      {"short header block", name, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 311),
       "read header_block: failed to fill whole buffer"},
      {"seal before the name binding", "QUJD.orvx", with([](auto& b) { b[100] ^= 1; }), "SIV header decrypt (OCV3): "},
      {"bound prefix field", name, with([](auto& b) { b[30] ^= 1; }), "SIV header decrypt (OCV3): "},
      {"other keys", name, rebuilt(prefix(), info.header, **other), "SIV header decrypt (OCV3): "},
      {"header version before the binding", "QUJD.orvx", rebuilt(prefix(), v2, key.keys()),
       "unsupported HeaderV3 version 2"},
      {"name not base64", "not base64!.orvx", bytes, "decode token from name (required by OCV3 token binding): "},
      {"another valid token", token_of("other.txt"), bytes,
       "OCV3 token binding failed (filename token does not match header)"},
      {"key uid before the object id", name, rebuilt(prefix(), other_uid_and_id, key.keys()),
       "OCV3 header key_uid mismatch"},
      {"object id", name, rebuilt(prefix(), other_id, key.keys()), "OCV3 header file_object_id mismatch"},
  };
  for (const auto& c : cases) {
    const auto dir = key.dir() / "case";
    std::filesystem::create_directories(dir);
    const auto p = dir / c.file_name;
    spit(p, c.bytes);
    auto r = open_ocv3_header(key.keys(), p, std::nullopt);
    ASSERT_FALSE(r) << c.what;
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.what;
    std::filesystem::remove_all(dir);
  }
  auto missing = open_ocv3_header(key.keys(), key.dir() / "missing.orvx", std::nullopt);
  EXPECT_EQ(missing.error(), "open OCV3: No such file or directory");
  // The caller's token stands for the name; a plain-name file opens under any name.
  const auto renamed = put("renamed.orvx", bytes);
  // The token is taken from the path of the original file; its bytes make the renamed copy pass
  // the binding check.
  EXPECT_TRUE(open_ocv3_header(key.keys(), renamed, token_from_file_name(enc).value()));
  const auto plain =
      *encrypt_ocv3_plain_name(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 0, 0);
  std::filesystem::rename(plain, key.dir() / "anything.orvx");
  EXPECT_TRUE(open_ocv3_header(key.keys(), key.dir() / "anything.orvx", std::nullopt));
}

TEST_F(Ocv3Files, DecryptionChecksInOrderAndCreatesNothingOnFailure) {
  const auto out = key.dir() / "o" / "plain.txt";
  // Without a chunk size there is no chunk count to derive the file length from, so zero needs an
  // error of its own. The header is properly sealed, and only this check can stop it.
  HeaderV3 zero_chunk = info.header;
  zero_chunk.chunk_size = 0;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::filesystem::path key_path;
    std::string error;
  };
  auto longer = bytes;
  longer.push_back(0);
  // The first two cases also name a key file that does not exist. A short header is reported ahead
  // of that, while a wrong file length comes after it.
  const Case cases[] = {
      {"header before the key file", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 100),
       key.dir() / "no-key", "read header_block: failed to fill whole buffer"},
      {"key file before the length rule", longer, key.dir() / "no-key", "open key: No such file or directory"},
      {"appended byte", longer, key.key_path(), "OCV3 file length mismatch (truncated or malformed)"},
      {"cut byte", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), key.key_path(),
       "OCV3 file length mismatch (truncated or malformed)"},
      {"zero chunk size", rebuilt(prefix(), zero_chunk, key.keys()), key.key_path(), "chunk_size must be > 0"},
  };
  for (const auto& c : cases) {
    const auto p = put(enc.filename().string(), c.bytes);
    auto r = decrypt_ocv3_file(key.keys(), test::key_at(c.key_path), test::opened(p), out, std::nullopt);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // The parent folder is checked and not just the file: a failure at this stage must not even
    // create the folder for the output.
    EXPECT_FALSE(std::filesystem::exists(out.parent_path())) << c.what;
  }
}

TEST_F(Ocv3Files, AnOutputThatIsTheInputIsRefusedBeforeAnythingIsCreated) {
  auto r = decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), enc, std::nullopt);
  EXPECT_EQ(r.error(), "output is the same file as the input");
  // A hard link has another path but is the same file, so comparing paths would not catch it, and
  // writing there would overwrite the input.
  std::filesystem::create_hard_link(enc, key.dir() / "link.orvx");
  auto linked = decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), key.dir() / "link.orvx",
                                  std::nullopt);
  EXPECT_EQ(linked.error(), "output is the same file as the input");
  auto onto_key =
      decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), key.key_path(), std::nullopt);
  EXPECT_EQ(onto_key.error(), "output is the same file as the input");
  // Neither the refused calls nor their clean-up may touch the input, and the list of names shows
  // that no temporary file was left.
  EXPECT_EQ(slurp(enc), bytes);
  EXPECT_EQ(name_set(key.dir()), (std::set<std::string>{"key.dat", "small.txt", "link.orvx", enc.filename().string()}));
}

TEST_F(Ocv3Files, WriterInputAndKeyFailures) {
  std::filesystem::create_directory(key.dir() / "folder");
  EXPECT_EQ(
      encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), key.dir() / "folder", std::nullopt, key.uid(), 0, 0)
          .error(),
      "input is not a file");
  EXPECT_EQ(
      encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), key.dir() / "nope", std::nullopt, key.uid(), 0, 0)
          .error(),
      "stat input: No such file or directory");
  const auto fresh = key.write_input("fresh.txt", 10);
  EXPECT_EQ(
      encrypt_ocv3_file(key.keys(), test::key_at(key.dir() / "no-key"), fresh, std::nullopt, key.uid(), 0, 0).error(),
      "open key: No such file or directory");
  // 200 bytes are enough to read a key header, so the zeros fail on the magic. The 20 bytes below
  // end before the header does and fail in the read.
  spit(key.dir() / "bad-key", std::vector<std::uint8_t>(200, 0));
  EXPECT_EQ(
      encrypt_ocv3_file(key.keys(), test::key_at(key.dir() / "bad-key"), fresh, std::nullopt, key.uid(), 0, 0).error(),
      "parse key header: bad magic: expected OTPK");
  spit(key.dir() / "short-key", std::vector<std::uint8_t>(20, 0));
  EXPECT_EQ(encrypt_ocv3_file(key.keys(), test::key_at(key.dir() / "short-key"), fresh, std::nullopt, key.uid(), 0, 0)
                .error(),
            "read key header: failed to fill whole buffer");
  // A target that is not an OCV3 file of these keys is simply replaced.
  const auto target = enc.parent_path() / enc.filename();
  // Ten bytes cannot hold even the prefix, so there is no earlier identity to take over, and the
  // writer must not treat that as an error.
  spit(target, std::vector<std::uint8_t>(10, 1));
  auto again = encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 0, 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(*again), key.dir() / "x.out",
                                std::nullopt));
}

// A write that fails part way (the file-size limit of a child process) leaves
// neither a partial output nor a temporary file.
TEST(Ocv3Faults, AFailedWriteLeavesNoPartialOutput) {
  KeyFileFixture key(PadForm::Plain);
  const auto input = key.write_input("big.bin", 3 * kChunkLen);
  const auto before = name_set(key.dir());
  // The limit is one chunk of plaintext, but the encrypted file starts with 312 other bytes, so it
  // is exceeded before the first sealed chunk is complete. The lambda returns a bool because it
  // runs in the child process, and status 0 stands for true.
  const int enc_status = test::run_with_file_size_limit(kChunkLen, [&] {
    auto r = encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 0, 0);
    return !r && r.error() == "write ciphertext: File too large";
  });
  EXPECT_EQ(enc_status, 0);
  EXPECT_EQ(name_set(key.dir()), before);

  const auto enc = *encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 0, 0);
  const auto with_enc = name_set(key.dir());
  // Here the plaintext of the first chunk just fits and writing fails beyond it. By then verified
  // plaintext has been written, and it must be gone as well.
  const int dec_status = test::run_with_file_size_limit(kChunkLen, [&] {
    auto r = decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), key.dir() / "big.out",
                               std::nullopt);
    return !r && r.error() == "write plaintext: File too large";
  });
  EXPECT_EQ(dec_status, 0);
  EXPECT_EQ(name_set(key.dir()), with_enc);
}

TEST(Ocv3Chunks, SwappedChunksFailAndWriteNothing) {
  KeyFileFixture key(PadForm::Plain);
  // Two full chunks are needed: their sealed forms have equal length, so swapping them keeps the
  // file length valid.
  const auto input = key.write_input("two.bin", 2 * kChunkLen);
  const auto enc = *encrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 0, 0);
  auto b = slurp(enc);
  // Exchanges bytes 312 to 312 + kChunkLen + 15 with the equally long block behind them. Both
  // chunks keep their own tags, so it is their position that makes decryption fail.
  std::swap_ranges(b.begin() + 312, b.begin() + 312 + kChunkLen + 16, b.begin() + 312 + kChunkLen + 16);
  spit(enc, b);
  auto r = decrypt_ocv3_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), key.dir() / "two.out",
                             std::nullopt);
  EXPECT_EQ(r.error(), "payload decrypt failed (wrong key/nonce/aad or tampered)");
  EXPECT_FALSE(std::filesystem::exists(key.dir() / "two.out"));
}

TEST(Ocv3Prefix, MagicAndVersion) {
  std::array<std::uint8_t, 40> p = build_file_prefix({kMagicOcv3, 1, {}, {}, 0, 7});
  EXPECT_EQ(check_ocv3_magic_version(p)->file_object_id, 7u);
  p[4] = 2;
  EXPECT_EQ(check_ocv3_magic_version(p).error(), "unsupported OCV3 version 2");
  // The version is still 2 from the step before, so this also shows that the magic is checked
  // first.
  p[0] = 'X';
  EXPECT_EQ(check_ocv3_magic_version(p).error(), "bad magic for OCV3");
}

TEST(Ocv3Header, SerialisationKeepsEveryFieldReservedOnesIncluded) {
  std::array<std::uint8_t, 256> raw{};
  // Since 7 is odd, the 256 values all differ, so a field that is dropped, moved or written in the
  // wrong byte order changes the result. The first byte becomes 1.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  EXPECT_EQ(serialize_header_v3(parse_header_v3(raw)), raw);
  const HeaderV3 h = parse_header_v3(raw);
  EXPECT_EQ(h.version, raw[0]);
  // The expected values are read straight from fixed offsets, which pins the layout where a round
  // trip alone would accept two matching mistakes. Bytes 40 to 43 are 0x19, 0x20, 0x27 and 0x2E,
  // so chunk_size is 0x2E272019.
  EXPECT_EQ(h.chunk_size, get_u32le(raw, 40));
  EXPECT_EQ(h.slice_offset, get_u64le(raw, 52));
  EXPECT_EQ(h.name_len, get_u16le(raw, 116));
}

TEST(DisplayName, SafeNamesAndTheirCuts) {
  struct Case {
    std::string in, v3, v2;
  };
  const std::string a200(200, 'a');
  // Repeated letters cannot show which part of a name was kept. This running alphabet can, because
  // a cut at the wrong place would give other letters.
  std::string l130;
  for (int i = 0; i < 130; ++i) l130 += static_cast<char>('a' + i % 26);
  // The two versions differ once a name passes 120 characters. V3 keeps the first 120, while V2
  // keeps the first 95 and the last 20, so 130 characters lose those at 95 to 109 and 115 remain.
  // At exactly 120 neither cuts. Dots are trimmed at both ends, which leaves nothing of "...".
  const Case cases[] = {
      {"report (1).pdf", "report_(1).pdf", "report_(1).pdf"},
      {" spaced ", "_spaced_", "_spaced_"},  // mapping runs before the trim
      {"..hidden..", "hidden", "hidden"},
      {"日本.txt", "__.txt", "__.txt"},  // one "_" per character
      {"...", "", ""},
      {a200, std::string(120, 'a'), std::string(115, 'a')},
      {l130, l130.substr(0, 120), l130.substr(0, 95) + l130.substr(110)},
      {std::string(120, 'b'), std::string(120, 'b'), std::string(120, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name_v3(c.in), c.v3) << c.in;
    EXPECT_EQ(display_name_v2(c.in), c.v2) << c.in;
  }
}

}  // namespace
}  // namespace qs
