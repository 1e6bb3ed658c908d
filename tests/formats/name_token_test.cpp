/*
 * Checks how a file name turns into an encrypted file-name token and how a path gives token bytes
 * back. A name is sealed under the name key with the key uid and a prefix number as context, and
 * the token's text is the base64url of its bytes. Names whose text would pass 240 characters get a
 * fixed-size compact token instead, which decrypt_name_token refuses to open. The last tests start
 * from a path and obtain the bytes that bind an encrypted file to its name.
 */
#include "formats/name_token.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/base64.hpp"
#include "formats/sealed_record.hpp"

namespace qs {
namespace {

using Tail = std::array<std::uint8_t, 32>;

// The 32-byte tail is constant, so the derived keys, and with them the tokens, come out the same
// in each run. The two uids give a test two contexts under one set of keys.
struct NameTokenTest : ::testing::Test {
  NameTokenTest() {
    Tail t{};
    t.fill(0x42);
    keys = std::move(*IntegrityKeys::derive(t));
    uid.fill(0x17);
    other_uid.fill(0x18);
  }
  std::unique_ptr<IntegrityKeys> keys;
  KeyUid uid{}, other_uid{};
};

struct TokenCase {
  std::size_t name_len;
  bool compact;
  std::size_t text_len;
};

// Sealing adds 16 bytes and the base64url is unpadded: 1 + 16 = 17 bytes are 136 bits, which need
// 23 characters. A compact token is 33 bytes whatever the name's length, hence 44 characters for
// both 165 and 400.
TEST_F(NameTokenTest, FullFormUpTo240CharactersThenCompact) {
  const TokenCase cases[] = {
      {1, false, 23},     // 17 bytes
      {20, false, 48},    // 36 bytes
      {164, false, 240},  // 180 bytes: exactly 240 characters stays full
      {165, true, 44},    // 181 bytes would be 242 characters
      {400, true, 44},
  };
  for (const auto& c : cases) {
    const std::string name(c.name_len, 'n');
    auto token = make_name_token(*keys, uid, 0, name);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->text.size(), c.text_len) << c.name_len;
    EXPECT_EQ(base64url_encode(token->bytes), token->text);
    if (c.compact) {
      ASSERT_EQ(token->bytes.size(), 33u);
      EXPECT_EQ(token->bytes[0], 0x01);
    } else {
      EXPECT_EQ(token->bytes.size(), c.name_len + 16);
    }
    // The same name under the same keys and context gives the same token.
    EXPECT_EQ(make_name_token(*keys, uid, 0, name)->bytes, token->bytes);
  }
}

TEST_F(NameTokenTest, TheTokenDependsOnKeyUidAndPrefixReserved) {
  const auto a = make_name_token(*keys, uid, 0, "report.pdf");
  const auto b = make_name_token(*keys, other_uid, 0, "report.pdf");
  const auto c = make_name_token(*keys, uid, 1, "report.pdf");
  EXPECT_NE(a->bytes, b->bytes);
  EXPECT_NE(a->bytes, c->bytes);
}

TEST_F(NameTokenTest, AFullTokenOpensOnlyUnderItsOwnContext) {
  const std::string name = "Übersicht 2024.xlsx";
  const auto token = make_name_token(*keys, uid, 0, name);
  ASSERT_TRUE(token);
  auto opened = decrypt_name_token(token->bytes, *keys, name_aad(uid, 0, kAadKindName));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, name);

  auto wrong_uid = decrypt_name_token(token->bytes, *keys, name_aad(other_uid, 0, kAadKindName));
  ASSERT_FALSE(wrong_uid);
  EXPECT_TRUE(wrong_uid.error().starts_with("SIV name decrypt: ")) << wrong_uid.error();

  // 200 + 16 bytes would need 288 characters, so this token is compact. Opening it fails with the
  // same kind of error as a wrong context.
  const auto compact = make_name_token(*keys, uid, 0, std::string(200, 'x'));
  auto not_openable = decrypt_name_token(compact->bytes, *keys, name_aad(uid, 0, kAadKindName));
  ASSERT_FALSE(not_openable);
  EXPECT_TRUE(not_openable.error().starts_with("SIV name decrypt: "));
}

TEST_F(NameTokenTest, AnOpenedNameMustBeUtf8) {
  // 0xC3 starts a two-byte UTF-8 sequence that 'b' cannot continue, so the fault is at index 1.
  // Sealing the raw bytes directly makes a token whose seal holds, which leaves the text check to
  // fail.
  const std::array<std::uint8_t, 3> bad = {'a', 0xC3, 'b'};
  const auto ad = name_aad(uid, 0, kAadKindName);
  auto sealed = seal_record(keys->name_key(), ad, bad);
  ASSERT_TRUE(sealed);
  auto opened = decrypt_name_token(*sealed, *keys, ad);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "name utf8: invalid utf-8 sequence at byte 1");
}

TEST(TokenFromFileName, StemCutAtTheFirstEqualsSign) {
  struct Case {
    std::string path;
    std::string decoded_from;  // the text the bytes must decode from
  };
  const Case cases[] = {
      {"/x/abc=def.orvx", "abc"}, {"/x/abcd", "abcd"},  // no extension: the whole name
      {"/x/abcd.tar.orvx", ""},                         // two dots: "abcd.tar" is not base64
      {"dir/QUJD.orvx", "QUJD"},  {"QUJD==.orvx", "QUJD"},
  };
  for (const auto& c : cases) {
    auto bytes = token_from_file_name(c.path);
    if (c.decoded_from.empty()) {
      ASSERT_FALSE(bytes) << c.path;
      EXPECT_EQ(bytes.error().kind, TokenNameError::Kind::Decode);
      EXPECT_NE(bytes.error().text.find('.'), std::string::npos) << bytes.error().text;
      continue;
    }
    ASSERT_TRUE(bytes) << c.path << ": " << bytes.error().text;
    EXPECT_EQ(*bytes, *base64url_decode(c.decoded_from)) << c.path;
  }
  auto not_utf8 = token_from_file_name(std::string("/x/ab\xff.orvx"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, TokenNameError::Kind::NotUtf8);
  EXPECT_EQ(not_utf8.error().text, "encrypted file name not utf8");
}

TEST(TokenFromFileName, BindingTokenPrefersTheCallersBytesAndPrefixesDecodeFaults) {
  const std::vector<std::uint8_t> given = {1, 2, 3};
  // This name cannot be decoded, yet the call succeeds, because bytes given by the caller win over
  // the name. The label is put before decode faults, while the UTF-8 fault below keeps its bare
  // text.
  EXPECT_EQ(*binding_token(given, "not base64!.orvx", "decode"), given);
  auto fault = binding_token(std::nullopt, "not base64!.orvx", "decode token from name");
  ASSERT_FALSE(fault);
  EXPECT_TRUE(fault.error().starts_with("decode token from name: ")) << fault.error();
  auto utf8 = binding_token(std::nullopt, std::string("\xfe.orvx"), "decode token from name");
  EXPECT_EQ(utf8.error(), "encrypted file name not utf8");
}

}  // namespace
}  // namespace qs
