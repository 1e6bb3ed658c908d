// The bodies of the account calls: requests as sent, the service's error body
// and the log-in answer as read, and the profile as the page gets it.
#include <gtest/gtest.h>

#include <string>

#include "account/account_records.hpp"

namespace qs {
namespace {

// Checks the conversions between account structs and JSON text directly, with no App and no
// server. What is written is compared byte for byte, so field order, escaping and the absence of
// extra spaces are all part of the contract. The two readers fail differently: the error reader
// gives an empty optional for anything but the exact shape, which lets a caller fall back to the
// HTTP status, while the log-in reader gives a text that says what was wrong. Bodies of failing
// log-in cases carry the marker SECRET, which must not turn up in that text.
TEST(AccountRecords, RequestBodiesAreCompactWithTheirFieldsInOrderAndUnchanged) {
  // Spaces around the address stay, and the quote and line break in the password are escaped: the
  // raw string expects a backslash and an n, not a real line break.
  EXPECT_EQ(request_body(LoginRequest{" a@b.example ", "p \"w\"\n"}),
            R"({"email":" a@b.example ","password":"p \"w\"\n"})");
  EXPECT_EQ(request_body(ForgotPasswordRequest{"a@b.example"}), R"({"email":"a@b.example"})");
  EXPECT_EQ(request_body(UpdateProfileRequest{"Zoë"}), "{\"name\":\"Zo\xc3\xab\"}");
  EXPECT_EQ(request_body(ChangeEmailRequest{"new@b.example", "pw"}),
            R"({"new_email":"new@b.example","password":"pw"})");
  EXPECT_EQ(request_body(DeleteAccountRequest{"pw", "DELETE"}), R"({"password":"pw","confirm":"DELETE"})");
}

TEST(AccountRecords, ApiErrorIsAnObjectOrAPairWithAU16CodeAndATextMessage) {
  struct Case {
    const char* body;
    const char* message;  // nullptr: not an ApiError
  };
  // The first four bodies are accepted: fields may come in any order, extra ones are ignored, an
  // empty message counts, and 0 and 65535 are the ends of the code's range. The others break one
  // rule each, such as a code that is too large, negative, fractional or a string, a missing
  // field, or an array that isn't exactly a number followed by a text.
  const Case cases[] = {
      {R"({"code":403,"message":"This account is suspended"})", "This account is suspended"},
      {R"({"message":" kept as sent ","code":0,"extra":[1]})", " kept as sent "},
      {R"({"code":65535,"message":""})", ""},
      {R"([1,"x"])", "x"},
      {R"({"code":70000,"message":"m"})", nullptr},
      {R"({"code":-1,"message":"m"})", nullptr},
      {R"({"code":1.5,"message":"m"})", nullptr},
      {R"({"code":"1","message":"m"})", nullptr},
      {R"({"message":"no code"})", nullptr},
      {R"({"code":1})", nullptr},
      {R"({"code":1,"message":7})", nullptr},
      {R"([1,"x",2])", nullptr},
      {R"(["x",1])", nullptr},
      {R"([1])", nullptr},
      {"<html><body>Bad gateway</body></html>", nullptr},
      {"", nullptr},
      {R"("just text")", nullptr},
  };
  for (const Case& c : cases) {
    auto error = read_api_error(c.body);
    if (c.message == nullptr) {
      EXPECT_FALSE(error) << c.body;
    } else {
      ASSERT_TRUE(error) << c.body;
      EXPECT_EQ(error->message, c.message) << c.body;
    }
  }
}

TEST(AccountRecords, LoginResponseReadsTheNamedFieldsAndIgnoresOthers) {
  // The name and key are optional and read as nullopt when absent; the unknown "plan" field is
  // skipped.
  auto minimal = read_login_response(
      R"({"access_token":"A","refresh_token":"R","expires_in":3600,"email_verified":true,"plan":"free"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->access_token, "A");
  EXPECT_EQ(minimal->refresh_token, "R");
  EXPECT_EQ(minimal->expires_in, 3600);
  EXPECT_TRUE(minimal->email_verified);
  EXPECT_EQ(minimal->name, std::nullopt);
  EXPECT_EQ(minimal->key_uid_hex, std::nullopt);

  // An explicit null counts the same as an absent name, and field order is free. The negative
  // lifetime shows that only the type is checked, not whether the value makes sense.
  auto full = read_login_response(
      R"({"name":null,"key_uid_hex":"00ff","email_verified":false,"expires_in":-5,"refresh_token":"R","access_token":"A"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, std::nullopt);
  EXPECT_EQ(full->key_uid_hex, "00ff");
  EXPECT_EQ(full->expires_in, -5);
  EXPECT_FALSE(full->email_verified);
}

TEST(AccountRecords, LoginResponseFailuresNameTheFieldButNeverShowTheBody) {
  // Two valid fields shared by several cases, so that each of those bodies differs from a good one
  // in a single place.
  const std::string ok_rest = R"("expires_in":3600,"email_verified":true)";
  struct Case {
    std::string body;
    std::string error;
  };
  // 9223372036854775808 is one more than the largest signed 64-bit value. Unlike an error body, a
  // log-in answer may not be an array. Malformed JSON is reported by the position of the first bad
  // character, counted from 1: the unquoted SECRET-R starts at column 44. The case with an empty
  // error is a control that must succeed.
  const Case cases[] = {
      {R"({"access_token":"SECRET-A",)" + ok_rest + "}", "missing field `refresh_token`"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":3600.5,"email_verified":true})",
       "invalid type: floating point, expected i64 for field `expires_in`"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":"3600","email_verified":true})",
       "invalid type: string, expected i64 for field `expires_in`"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":9223372036854775808,"email_verified":true})",
       "invalid value: integer out of range, expected i64 for field `expires_in`"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R",)" + ok_rest + R"(,"name":"SECRET-N"})", ""},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R",)" + ok_rest + R"(,"key_uid_hex":7})",
       "invalid type: integer, expected a string or null for field `key_uid_hex`"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":1,"email_verified":"SECRET-V"})",
       "invalid type: string, expected a boolean for field `email_verified`"},
      {R"({"access_token":["SECRET-A"],"refresh_token":"SECRET-R",)" + ok_rest + "}",
       "invalid type: sequence, expected a string for field `access_token`"},
      {R"(["SECRET-A","SECRET-R",3600,true])", "invalid type: sequence, expected struct LoginResponse"},
      {R"({"access_token":"SECRET-A","refresh_token":SECRET-R})", "malformed JSON at line 1 column 44"},
      {"{\n  \"access_token\": \"SECRET-A\",\n  SECRET", "malformed JSON at line 3 column 3"},
      {"", "malformed JSON at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = read_login_response(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    // Field names and positions may be shown, but no value from the body, since a real one would
    // hold tokens.
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos);
  }
}

// A number beyond what a double holds is valid JSON that the reader cannot
// take: refused like any other unreadable body, never thrown out of it.
TEST(AccountRecords, ANumberOutOfRangeIsRefusedNotThrown) {
  const std::string token = R"("access_token":"SECRET-A","refresh_token":"SECRET-R")";
  struct Case {
    std::string body;
    std::string error;
  };
  // The column is that of the number's last character: in the first body 1e400 fills columns 68 to
  // 72. In the second, the number sits in a field the reader would otherwise ignore, yet the whole
  // body is refused because parsing fails before any field is looked at.
  const Case cases[] = {
      {"{" + token + R"(,"expires_in":1e400,"email_verified":true})", "number out of range at line 1 column 72"},
      {"{" + token + ",\n" + R"("expires_in":3600,"email_verified":true,"plan":-1E999})",
       "number out of range at line 2 column 53"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const Case& c : cases) {
    // The result is declared outside so the macro can assign it. Its default is a success, so a
    // call that threw would also fail the next check.
    std::expected<LoginResponse, std::string> r;
    EXPECT_NO_THROW(r = read_login_response(c.body)) << c.body;
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos);
  }
  // The bad number is once in an ignored extra field and once in the code itself; either way there
  // is no error record, even though the message is readable.
  for (std::string_view body :
       {R"({"code":500,"message":"Internal error","retry_after":1e400})", R"([1e999,"Internal error"])"}) {
    std::optional<ApiError> error;
    EXPECT_NO_THROW(error = read_api_error(body)) << body;
    EXPECT_FALSE(error) << body;
  }
}

TEST(AccountRecords, ProfileWritesAbsentNamesAsNullInItsOrder) {
  // Absent values are written as null, not left out, so the page finds the same four keys in every
  // profile.
  EXPECT_EQ(to_json(AccountProfile{std::nullopt, "a@b.example", true, std::nullopt}).dump(),
            R"({"name":null,"email":"a@b.example","email_verified":true,"key_uid_hex":null})");
  EXPECT_EQ(to_json(AccountProfile{"Ann", "a@b.example", true, "00ff"}).dump(),
            R"({"name":"Ann","email":"a@b.example","email_verified":true,"key_uid_hex":"00ff"})");
}

}  // namespace
}  // namespace qs
