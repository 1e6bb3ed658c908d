// The names that decryption gives its output: the cleaning of a recovered
// name, its extension and its length limit, the stored header name, and the
// name of a pad-stream file's plaintext; and the test of a loose encrypted
// name.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "formats/output_name.hpp"

namespace qs {
namespace {

TEST(DecryptedOutputName, CleansTheRecoveredName) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.txt", "report.txt"},
      {"..report..", "report.bin"},
      {"a/b", "a_b.bin"},
      {R"(a\b.txt)", "a_b.txt"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"  notes.md \t", "notes.md"},
      {" . x . ", " x .bin"},
      {"", "file.bin"},
      {"...", "file.bin"},
      {"   ", "file.bin"},
      {".hidden", "hidden.bin"},
      {"archive.tar.gz", "archive.tar.gz"},
      // NUL and control characters, C0 and C1, become "_" (after the trims).
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"a\x01\x1f\x7f"
       "b.txt",
       "a___b.txt"},
      {"a\xc2\x85z.txt", "a_z.txt"},
      {"line\nbreak.txt", "line_break.txt"},
      {"\ntrimmed.txt\n", "trimmed.txt"},
      // Characters that only look alike stay as they are.
      {"\xc2\xa0x.txt", "x.txt"},  // U+00A0 is white space: trimmed
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decrypted_output_name(in, 0xABC), out) << in;
}

TEST(DecryptedOutputName, LongNamesKeepTheirExtensionWithin240Bytes) {
  EXPECT_EQ(decrypted_output_name(std::string(300, 'x') + ".txt", 1), std::string(236, 'x') + ".txt");
  EXPECT_EQ(decrypted_output_name(std::string(240, 'x'), 1), std::string(236, 'x') + ".bin");
  EXPECT_EQ(decrypted_output_name(std::string(236, 'x') + ".txt", 1), std::string(236, 'x') + ".txt");
  // An extension that leaves no room for a stem: the object id.
  EXPECT_EQ(decrypted_output_name("a." + std::string(239, 'e'), 0x1234), "0000000000001234");
  EXPECT_EQ(decrypted_output_name("ab." + std::string(238, 'e'), 0x1234), "a." + std::string(238, 'e'));

  // 150 two-byte characters: cut on a character boundary, never inside one.
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "\xc3\xa9";
  const std::string cut = decrypted_output_name(two_byte + ".txt", 1);
  EXPECT_EQ(cut, two_byte.substr(0, 236) + ".txt");
  // Three-byte characters: 236 is not a multiple of 3, so the stem is 234 bytes.
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xe2\x82\xac";
  EXPECT_EQ(decrypted_output_name(three_byte + ".txt", 1), three_byte.substr(0, 234) + ".txt");
}

TEST(StoredHeaderName, FirstBytesUpTo120AsText) {
  std::array<std::uint8_t, 120> buf{};
  const std::string name = "plan.pdf";
  std::copy(name.begin(), name.end(), buf.begin());
  EXPECT_EQ(stored_header_name(buf, 0), std::nullopt);
  EXPECT_EQ(stored_header_name(buf, 8), "plan.pdf");
  EXPECT_EQ(stored_header_name(buf, 4), "plan");
  EXPECT_EQ(stored_header_name(buf, 500)->size(), 120u);
  buf[1] = 0xFF;
  EXPECT_EQ(stored_header_name(buf, 4),
            "p\xef\xbf\xbd"
            "an");
}

TEST(PadStreamOutputName, NameOfTheEncryptedFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/x/notes.txt.orvx", "notes.txt"},
      {"/x/notes.bin", "notes.bin.dec"},
      {"notes.ORVX", "notes.ORVX.dec"},
      {"/x/.orvx", "file"},
      {"/x/a.orvx", "a"},
      {"/x/orvx", "orvx.dec"},
      {"/x/", "file"},
      {"/x/\xff.orvx", "file"},
      {"/x/tab\there.orvx", "tab_here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pad_stream_output_name(in), out) << in;
}

TEST(EncryptedName, ExtensionAfterTheLastDot) {
  struct Case {
    const char* name;
    bool encrypted;
  } cases[] = {{"a.orvx", true}, {"a.OrVx", true}, {"..orvx", true},   {"x.y.orvx", true}, {"report.orvx.txt", false},
               {".orvx", false}, {"orvx", false},  {"a.orvx.", false}, {"a.orvxx", false}, {"a.rvx", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loose_encrypted_name(c.name), c.encrypted) << c.name;
}

}  // namespace
}  // namespace qs
