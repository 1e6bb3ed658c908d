/*
 * Exercises the V2 file format from encryption to decryption, including damaged files and failing
 * writes. A file is a 40-byte prefix, a sealed header block up to byte 248, the plaintext XORed
 * with a reserved range of the key file's pad, and a 32-byte HMAC tag that also covers the name
 * token. The tests therefore keep a file's name when they change its bytes, and keep its bytes
 * when they change its name. Much of the checking is about order: which fault is reported first,
 * and that a failed run leaves the output folder as it was.
 */
#include "formats/ocv2.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/write_faults.hpp"
#include "formats/format_fixture.hpp"
#include "formats/name_token.hpp"
#include "formats/pad_stream.hpp"

namespace qs {
namespace {

using test::KeyFileFixture;
using test::name_set;
using test::PadForm;
using test::slurp;
using test::spit;

constexpr std::uint64_t kPadStart = 128 + 1000;  // an absolute key-file offset

// The bytes this process has read so far (read(2), pread(2) and their kin).
std::uint64_t bytes_read_so_far() {
  // The file holds pairs such as "rchar: 1234", so reading a word and then a number walks through
  // it, and the word keeps its colon. The counter covers the whole process, so only the difference
  // between two calls tells something about the code run between them.
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value)
    if (field == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The parameter decides how the key file stores its pad. The expected payload is computed from
// key.logical(), so the same assertions serve both forms.
class Ocv2Test : public ::testing::TestWithParam<PadForm> {
 protected:
  KeyFileFixture key{GetParam()};
  std::filesystem::path out_dir = key.dir() / "out";
};

TEST_P(Ocv2Test, RoundTripsAcrossXorBlocksAndPadChunksWithExactLengths) {
  // Sizes around the 256 KiB XOR block; the last one crosses an encrypted
  // pad's first 1 MiB chunk.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPadBlockLen - 1, kPadBlockLen, kPadBlockLen + 1,
                           2 * kPadBlockLen + 1, std::size_t{kPadChunkSize} + 1}) {
    const auto input = key.write_input("doc.txt", size, static_cast<std::uint32_t>(size));
    auto enc =
        encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), input, out_dir, key.uid(), kPadStart, size, 0, 0);
    ASSERT_TRUE(enc) << enc.error();
    // 280 is the fixed cost of a file: 40 bytes of prefix, 208 of header block and 32 of tag. An
    // empty input thus gives a file of exactly 280 bytes.
    EXPECT_EQ(std::filesystem::file_size(*enc), size + 280) << size;
    EXPECT_EQ(enc->filename().string(), make_name_token(key.keys(), key.uid(), 0, "doc.txt")->text + ".orvx");
    // The payload is the plaintext XOR the reserved range.
    const auto file = slurp(*enc);
    const auto plain = slurp(input);
    bool xored = true;
    // One flag is checked after the loop, which stops at the first mismatch, so a fault in a
    // payload of over a million bytes gives one failure instead of a flood.
    for (std::size_t k = 0; k < size && xored; ++k) xored = file[248 + k] == (plain[k] ^ key.logical(kPadStart + k));
    EXPECT_TRUE(xored) << size;

    const auto out = key.dir() / "back" / "doc.txt";
    auto header = decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(*enc), out, std::nullopt);
    ASSERT_TRUE(header) << size << ": " << header.error();
    EXPECT_EQ(header->plaintext_len, size);
    EXPECT_EQ(header->pad_offset, kPadStart);
    EXPECT_EQ(slurp(out), plain) << size;
    // The input name is the same in each round, so each output replaces the last one. A second
    // entry in this folder would be a temporary file left behind.
    EXPECT_EQ(name_set(out_dir), std::set<std::string>{enc->filename().string()});
    EXPECT_EQ(name_set(out.parent_path()), std::set<std::string>{"doc.txt"});
  }
}

INSTANTIATE_TEST_SUITE_P(Pads, Ocv2Test, ::testing::Values(PadForm::Plain, PadForm::Encrypted),
                         [](const auto& info) { return test::pad_form_name(info.param); });

class Ocv2Files : public ::testing::Test {
 protected:
  // The members are initialised in this order and depend on it: the input is written into the
  // key's folder, then encrypted, then read back into bytes. With no output folder given, the
  // encrypted file lands in the same folder, where put() can overwrite it under its own name.
  KeyFileFixture key{PadForm::Plain, 64 * 1024};
  std::filesystem::path input = key.write_input("small.txt", 40);
  std::filesystem::path enc =
      *encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), kPadStart, 40, 0, 0);
  std::vector<std::uint8_t> bytes = slurp(enc);

  std::filesystem::path put(const std::string& name, const std::vector<std::uint8_t>& b) const {
    const auto p = key.dir() / name;
    spit(p, b);
    return p;
  }
  // A file with the header replaced and a valid tag over it.
  std::vector<std::uint8_t> resealed(const HeaderV2& h, std::size_t payload_len) const {
    // The original prefix is kept because its key uid and file object id are part of the context
    // that the header is sealed with. The payload is just filler (0x61), which is enough for tests
    // that look at the header and never compare the plaintext.
    const auto prefix = parse_prefix_v2(std::span(bytes).first(40)).value();
    auto block = seal_header_v2(h, key.keys(), header_aad(prefix.key_uid, 0, prefix.file_object_id, kAadKindV2));
    std::vector<std::uint8_t> out(280 + payload_len, 0x61);
    std::copy(bytes.begin(), bytes.begin() + 40, out.begin());
    std::copy(block->begin(), block->end(), out.begin() + 40);
    // The tag runs over everything before it, 248 bytes and the payload, and then over the token
    // bytes from enc's name. The result verifies only when it is stored under that name or when
    // that token is passed in.
    HmacSha256 mac(key.keys().file_mac_key());
    mac.update(std::span(out).first(248 + payload_len));
    mac.update(token_from_file_name(enc).value());
    const auto tag = mac.finish();
    std::copy(tag.begin(), tag.end(), out.begin() + 248 + payload_len);
    return out;
  }
  // Reads the file at enc again on each call instead of using the bytes member, so it shows the
  // header of whatever was last written there. Take the headers you need before overwriting enc
  // with something that does not verify.
  HeaderV2 header() const { return decrypt_ocv2_into(key.keys(), enc, std::nullopt).value(); }
};

TEST_F(Ocv2Files, EverySingleByteChangeAndEveryOtherTokenNameIsDetected) {
  ASSERT_EQ(bytes.size(), 320u);
  const auto out = key.dir() / "tampered.out";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    changed[i] ^= 0x01;
    const auto p = put(enc.filename().string(), changed);
    auto r = decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(p), out, std::nullopt);
    ASSERT_FALSE(r) << "byte " << i;
    // Flipping the lowest bit of byte 4 turns version 1 into 0. Changes in the sealed header,
    // bytes 40 to 247, also give the HMAC error and not a header decryption error, which shows
    // that the tag is compared before the header is opened.
    EXPECT_EQ(r.error(), i < 4    ? "bad magic for V2"
                         : i == 4 ? "unsupported V2 version 0"
                                  : "integrity verification failed (HMAC)")
        << i;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // The loop wrote each changed copy over enc itself, since the tag needs that name. The good
  // bytes must go back before the file is copied below.
  put(enc.filename().string(), bytes);
  // The copy has identical bytes and a well-formed token as its name, so the name alone makes the
  // tag fail.
  const auto other_name = key.dir() / (make_name_token(key.keys(), key.uid(), 0, "other.txt")->text + ".orvx");
  std::filesystem::copy_file(enc, other_name);
  EXPECT_EQ(decrypt_ocv2_into(key.keys(), other_name, std::nullopt).error(), "integrity verification failed (HMAC)");
  // The right token given explicitly verifies a renamed file.
  auto given = decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(other_name), out,
                                 token_from_file_name(enc).value());
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(slurp(out), slurp(input));
}

TEST_F(Ocv2Files, VerificationChecksInOrder) {
  HeaderV2 v1 = header();
  v1.header_version = 1;
  HeaderV2 v3 = header();
  v3.header_version = 3;
  // The resealed file will carry a valid tag and a payload of 40 bytes, so a header that claims 41
  // can be caught only by comparing the two lengths.
  HeaderV2 longer = header();
  longer.plaintext_len = 41;
  auto other_keys = IntegrityKeys::derive(std::vector<std::uint8_t>(32, 0x5C));
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::string name = enc.filename().string();
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n); };
  auto bad_magic = cut(100);
  bad_magic[1] = 'X';
  // Several cases hold two faults to pin down which one is seen first. The 100-byte file is too
  // short for its header block and has a bad magic, and the magic is reported. At 279 bytes the
  // header block is complete, but the file is one byte below the 280 that an empty payload needs.
  const Case cases[] = {
      {"name before the file", "not base64!.orvx", {}, "decode token from name: "},
      {"short prefix", name, cut(39), "read prefix: failed to fill whole buffer"},
      {"magic before the short header", name, bad_magic, "bad magic for V2"},
      {"short header block", name, cut(247), "read header_block: failed to fill whole buffer"},
      {"279 bytes", name, cut(279), "truncated v2 file"},
      {"header version 3", name, resealed(v3, 40), "unsupported header_version 3"},
      {"plaintext_len against the file length", name, resealed(longer, 40),
       "OCV2 header plaintext_len 41 does not match the payload length 40"},
  };
  for (const auto& c : cases) {
    const auto dir = key.dir() / "case";
    std::filesystem::create_directories(dir);
    const auto p = dir / c.name;
    // No bytes means that no file is written. The bad name must then be reported although opening
    // the path would fail as well.
    if (!c.bytes.empty()) spit(p, c.bytes);
    auto r = decrypt_ocv2_into(key.keys(), p, std::nullopt);
    ASSERT_FALSE(r) << c.what;
    // An expected text ending in ": " is only the start of the message, as the rest comes from a
    // lower layer.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.what;
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(decrypt_ocv2_into(key.keys(), key.dir() / "QUJD.orvx", std::nullopt).error(),
            "open encrypted: No such file or directory");
  EXPECT_TRUE(decrypt_ocv2_into(**other_keys, enc, std::nullopt).error() == "integrity verification failed (HMAC)");
  // Header version 1 is still accepted, while 3 was refused above. This overwrites enc, so it has
  // to come after the checks that read the intact file.
  const auto p1 = put(name, resealed(v1, 40));
  EXPECT_EQ(decrypt_ocv2_into(key.keys(), p1, std::nullopt)->header_version, 1);
}

TEST_F(Ocv2Files, HeaderFieldsAndDisplayNames) {
  const HeaderV2 h = header();
  EXPECT_EQ(h.header_version, 2);
  EXPECT_EQ(h.key_uid, key.uid());
  EXPECT_EQ(h.pad_offset, kPadStart);
  EXPECT_EQ(h.plaintext_len, 40u);
  EXPECT_EQ(h.flags, 5u);
  EXPECT_EQ(std::string(h.name.begin(), h.name.begin() + h.name_len), "small.txt");
  // A name of dots alone leaves nothing for the display name. The file is still written under its
  // token, and the header differs in its flags: 1 here, against 5 for a file that has a display
  // name.
  const auto dots = key.write_input("...", 3);
  auto none =
      encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), dots, std::nullopt, key.uid(), kPadStart, 3, 0, 0);
  ASSERT_TRUE(none) << none.error();
  const HeaderV2 nameless = decrypt_ocv2_into(key.keys(), *none, std::nullopt).value();
  EXPECT_EQ(nameless.flags, 1u);
  EXPECT_EQ(nameless.name_len, 0);
  // Same name, same key file: same output name, the second replaces the first.
  auto again = encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(),
                                 kPadStart + 40, 40, 0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, enc);
  // The new offset, 1128 + 40 = 1168, proves that the file was really replaced, which the equal
  // path alone would not show.
  EXPECT_EQ(header().pad_offset, kPadStart + 40);
}

TEST_F(Ocv2Files, PrefixParsing) {
  EXPECT_EQ(parse_prefix_v2(std::span(bytes).first(39)).error(), "PrefixV2 wrong size: expected 40 got 39");
  auto p = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40);
  // The prefix can be read without keys, and the id in it must equal the one sealed in the header.
  EXPECT_EQ(parse_prefix_v2(p)->file_object_id, header().file_object_id);
  p[4] = 9;
  EXPECT_EQ(parse_prefix_v2(p).error(), "unsupported V2 version 9");
}

TEST_F(Ocv2Files, TheWriterEncryptsExactlyTheReservedLength) {
  // One byte more than the reservation. Encrypting it would use a pad byte outside the reserved
  // range, so the writer refuses and leaves no file under the target name.
  const auto grown = key.write_input("grown.txt", 41);
  auto r =
      encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), grown, std::nullopt, key.uid(), kPadStart, 40, 0, 0);
  EXPECT_EQ(r.error(), "input size does not match the reserved range: reserved=40 bytes but input=41 bytes");
  const auto target = key.dir() / (make_name_token(key.keys(), key.uid(), 0, "grown.txt")->text + ".orvx");
  EXPECT_FALSE(std::filesystem::exists(target));

  // A pad range past the key file's end fails in the stream; nothing stays.
  const auto before = name_set(key.dir());
  // Starting at end - 39, a range of 40 bytes needs one byte that is not there. The input is 40
  // bytes long, so the size check passes and the fault shows up only while streaming.
  const std::uint64_t end = key.logical_bytes().size();
  auto past =
      encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), end - 39, 40, 0, 0);
  EXPECT_EQ(past.error(), "encrypt_stream: failed to fill whole buffer");
  EXPECT_EQ(name_set(key.dir()), before);
}

TEST_F(Ocv2Files, DecryptionFailuresLeaveNoOutput) {
  const auto out = key.dir() / "o" / "plain.txt";
  EXPECT_EQ(
      decrypt_ocv2_file(key.keys(), test::key_at(key.dir() / "no-key"), test::opened(enc), out, std::nullopt).error(),
      "open otp: No such file or directory");
  // Writing the plaintext over the encrypted file or over the key file would destroy something
  // needed to decrypt. Both are refused with the same text, and the comparison at the end shows
  // that the encrypted file is unchanged.
  EXPECT_EQ(decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), enc, std::nullopt).error(),
            "output is the same file as the input");
  EXPECT_EQ(decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), key.key_path(), std::nullopt)
                .error(),
            "output is the same file as the input");
  EXPECT_FALSE(std::filesystem::exists(out.parent_path()));
  EXPECT_EQ(slurp(enc), bytes);
}

// Decryption reads the file once: the plaintext goes to an unnamed file while
// the tag is computed, and gets its name only once the tag holds. A file
// system without unnamed files has the tag checked in a pass of its own
// first, so that no unverified plaintext is ever written under a name.
TEST(Ocv2Passes, DecryptionReadsTheFileOnceWhereThePlaintextCanStayUnnamed) {
  // The pad is 7 MiB so that a 6 MiB payload fits from offset 128. At this size a further pass
  // over the file stands out clearly from the small reads around it.
  KeyFileFixture key(PadForm::Plain, 7 * 1024 * 1024);
  const std::size_t size = 6 * 1024 * 1024;
  const auto input = key.write_input("big.bin", size);
  const auto enc =
      *encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 128, size, 0, 0);
  auto tampered_bytes = slurp(enc);
  tampered_bytes[248 + size / 2] ^= 0x80;
  // The changed copy goes into a folder of its own but keeps its file name. Under another name the
  // tag would fail for the name and prove nothing about the flipped payload byte.
  const auto tampered = key.dir() / "t" / enc.filename();
  std::filesystem::create_directories(tampered.parent_path());
  spit(tampered, tampered_bytes);
  const auto out_dir = key.dir() / "o";
  std::filesystem::create_directories(out_dir);
  const auto out = out_dir / "big.out";
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    // Failing the creation of the unnamed file with EOPNOTSUPP imitates a file system without such
    // files and forces the named path. The hook is cleared at the end of the round.
    if (!unnamed)
      set_write_fault_hook_for_tests([](WriteStep s) { return s == WriteStep::UnnamedTmpCreate ? EOPNOTSUPP : 0; });
    // The counter is read right before and right after the call, because the slurp() calls below
    // read megabytes too. With 6 MiB, one pass over file and pad is about 12 MiB, under the limit
    // of 13.5, and a second pass over the file brings it to at least 18.
    const std::uint64_t before = bytes_read_so_far();
    auto header = decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(enc), out, std::nullopt);
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(slurp(out), slurp(input));
    // The file's bytes and the pad's, once each (and a few KiB besides); two
    // passes over the file read another `size`.
    if (unnamed)
      EXPECT_LT(read, 2 * size + size / 4);
    else
      EXPECT_GE(read, 3 * size);
    // The good output has to go first, otherwise the folder could not be empty after the failed
    // run.
    std::filesystem::remove(out);
    auto bad = decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), test::opened(tampered), out, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "integrity verification failed (HMAC)");
    EXPECT_TRUE(name_set(out_dir).empty());
    set_write_fault_hook_for_tests(nullptr);
  }
}

// Whatever else would stop a decryption before its tag is compared (no key
// file, a pad too short, a folder still to make, a write that fails), a file
// that does not verify fails as such, and nothing is made for it.
TEST_F(Ocv2Files, AFileThatDoesNotVerifyFailsItsTagWhateverElseWouldFail) {
  // This file uses the last 40 bytes of a 64 KiB pad. The other key file holds only 32 KiB, so the
  // range lies wholly beyond its end.
  const std::uint64_t end = key.logical_bytes().size();
  const auto at_end = key.write_input("end.txt", 40, 9);
  const auto enc_end = *encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), at_end, key.dir() / "e", key.uid(),
                                          end - 40, 40, 0, 0);
  KeyFileFixture shorter(PadForm::Plain, 32 * 1024);
  struct Case {
    const char* what;
    std::filesystem::path file;
    // A function and not a value, because each case decrypts twice and both calls get a key file
    // object of their own.
    std::function<test::KeyAt()> key_file;
    std::filesystem::path folder;  // of the output
    std::filesystem::path fresh;   // a folder that the decryption makes, or empty
    std::string untampered;        // its error, or empty: it decrypts
  };
  const auto own_key = [&] { return test::key_at(key.key_path()); };
  const auto o = key.dir() / "o";
  std::filesystem::create_directories(o);
  const Case cases[] = {
      {"no key file",
       enc,
       [&] { return test::key_at(key.dir() / "no-key"); },
       o,
       {},
       "open otp: No such file or directory"},
      {"a pad too short",
       enc_end,
       [&] { return test::key_at(shorter.key_path()); },
       o,
       {},
       "decrypt_stream: failed to fill whole buffer"},
      {"a folder to make", enc, own_key, key.dir() / "new" / "deeper", key.dir() / "new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = slurp(c.file);
    changed[248 + 7] ^= 0x01;
    const auto tampered = key.dir() / "t" / c.file.filename();
    std::filesystem::create_directories(tampered.parent_path());
    spit(tampered, changed);
    const auto out = c.folder / "x";
    auto bad = decrypt_ocv2_file(key.keys(), c.key_file(), test::opened(tampered), out, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "integrity verification failed (HMAC)");
    if (c.fresh.empty())
      EXPECT_TRUE(name_set(c.folder).empty());
    else
      EXPECT_FALSE(std::filesystem::exists(c.fresh));
    // The intact file, run with the same key file and folder, shows that the second fault is real:
    // without tampering it is the one reported. The comparison with input holds because the one
    // case that succeeds decrypts enc.
    auto good = decrypt_ocv2_file(key.keys(), c.key_file(), test::opened(c.file), out, std::nullopt);
    if (c.untampered.empty()) {
      ASSERT_TRUE(good) << good.error();
      EXPECT_EQ(slurp(out), slurp(input));
    } else {
      ASSERT_FALSE(good);
      EXPECT_EQ(good.error(), c.untampered);
      EXPECT_TRUE(name_set(c.folder).empty());
    }
    std::filesystem::remove_all(tampered.parent_path());
  }
  // A write that fails in the stream (a payload larger than the writer's buffer).
  const auto mid = key.write_input("mid.txt", 20000, 5);
  const auto enc_mid = *encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), mid, key.dir() / "m", key.uid(),
                                          kPadStart, 20000, 0, 0);
  auto changed = slurp(enc_mid);
  // The change is in the last payload byte, while writing fails after 16 bytes. To report the tag,
  // decryption has to go on reading the whole payload after its output has already failed.
  changed[248 + 19999] ^= 0x01;
  const auto tampered = key.dir() / "t" / enc_mid.filename();
  std::filesystem::create_directories(tampered.parent_path());
  spit(tampered, changed);
  for (const auto& [file, error] : {std::pair{tampered, "integrity verification failed (HMAC)"},
                                    std::pair{enc_mid, "decrypt_stream: File too large"}}) {
    SCOPED_TRACE(error);
    // The lambda runs in a child process under the size limit, so it returns its verdict as a
    // bool, and a result of 0 stands for true.
    EXPECT_EQ(test::run_with_file_size_limit(16,
                                             [&] {
                                               auto r =
                                                   decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()),
                                                                     test::opened(file), o / "w.out", std::nullopt);
                                               return !r && r.error() == error;
                                             }),
              0);
    EXPECT_TRUE(name_set(o).empty());
  }
}

TEST(Ocv2Faults, AFailedWriteLeavesNoPartialOutput) {
  KeyFileFixture key(PadForm::Plain);
  // The payload is twice the size limit, so writing fails part way through. The first run hits the
  // limit while encrypting; the second, on a file encrypted without a limit, hits it while
  // decrypting.
  const std::size_t size = 2 * kPadChunkSize;
  const auto input = key.write_input("big.bin", size);
  const auto before = name_set(key.dir());
  EXPECT_EQ(test::run_with_file_size_limit(kPadChunkSize,
                                           [&] {
                                             auto r = encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), input,
                                                                        std::nullopt, key.uid(), 128, size, 0, 0);
                                             return !r && r.error() == "encrypt_stream: File too large";
                                           }),
            0);
  EXPECT_EQ(name_set(key.dir()), before);

  const auto enc =
      *encrypt_ocv2_file(key.keys(), test::key_at(key.key_path()), input, std::nullopt, key.uid(), 128, size, 0, 0);
  const auto with_enc = name_set(key.dir());
  EXPECT_EQ(test::run_with_file_size_limit(kPadChunkSize,
                                           [&] {
                                             auto r = decrypt_ocv2_file(key.keys(), test::key_at(key.key_path()),
                                                                        test::opened(enc), key.dir() / "big.out",
                                                                        std::nullopt);
                                             return !r && r.error() == "decrypt_stream: File too large";
                                           }),
            0);
  EXPECT_EQ(name_set(key.dir()), with_enc);
}

}  // namespace
}  // namespace qs
