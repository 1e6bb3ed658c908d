// Which pages are the program's own, what the view does with other
// addresses, which link clicks go to the desktop, and how the bridge answers
// a page: only the program's own page reaches a command.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "base/text.hpp"
#include "bridge/bridge_fixture.hpp"
#include "shell/bridge_call.hpp"
#include "shell/origin.hpp"

namespace qs {
namespace {

// Scheme and host come out in lower case, user info is dropped, and a port is kept only when it is
// not the scheme's default: 443 vanishes from https, 1430 stays on http. Addresses without a host
// of this kind, such as file or data, give an empty origin.
TEST(Origins, AddressesAreReducedToTheirOrigin) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"quillstave://app/index.html", "quillstave://app"},
      {"QUILLSTAVE://APP/x?y#z", "quillstave://app"},
      {"quillstave://app", "quillstave://app"},
      {"quillstave://user@app/", "quillstave://app"},
      {"http://127.0.0.1:1430/index.html", "http://127.0.0.1:1430"},
      {"https://example.test:443/a", "https://example.test"},
      {"http://example.test:80", "http://example.test"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"file:///etc/passwd", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"no scheme", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(origin_of(uri), origin) << uri;
}

TEST(Origins, OnlyTheAssetOriginIsTrustedAndTheDevelopmentServerInADevelopmentBuild) {
  // Each address is tried in both builds. The development server must match in scheme, host and
  // port, so "localhost" does not stand in for 127.0.0.1. The asset host is compared whole:
  // "app.evil" begins with "app" and is still another origin.
  struct Case {
    std::string_view uri;
    bool release, development;
  } cases[] = {
      {"quillstave://app/index.html", true, true},
      {"quillstave://app/vendor/x.js", true, true},
      {"http://127.0.0.1:1430/index.html", false, true},
      {"http://127.0.0.1:1431/index.html", false, false},
      {"http://localhost:1430/index.html", false, false},
      {"https://127.0.0.1:1430/index.html", false, false},
      {"quillstave://other/index.html", false, false},
      {"quillstave://app.evil/index.html", false, false},
      {"file:///srv/index.html", false, false},
      {"https://example.test/", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_origin(c.uri, false), c.release) << c.uri;
    EXPECT_EQ(is_trusted_origin(c.uri, true), c.development) << c.uri;
  }
}

// The page's own origin is tested before the scheme. That is why the development server's address
// is allowed in a development build, but in a release build is an ordinary web address and goes to
// the desktop. Other schemes are refused, mailto among them, although a new-window click on a
// mailto link is handed over.
TEST(Navigation, OtherOriginsAreRefusedAndWebAddressesGoToTheDesktop) {
  EXPECT_EQ(navigation_verdict("quillstave://app/index.html", false), NavigationVerdict::Allow);
  EXPECT_EQ(navigation_verdict("https://example.test/", false), NavigationVerdict::HandToDesktop);
  EXPECT_EQ(navigation_verdict("HTTP://example.test/", false), NavigationVerdict::HandToDesktop);
  EXPECT_EQ(navigation_verdict("http://127.0.0.1:1430/index.html", false), NavigationVerdict::HandToDesktop);
  EXPECT_EQ(navigation_verdict("http://127.0.0.1:1430/index.html", true), NavigationVerdict::Allow);
  for (std::string_view refused : {"file:///tmp/x.html", "data:text/html,x", "javascript:alert(1)",
                                   "quillstave://other/", "mailto:a@example.test", "ftp://example.test/"})
    EXPECT_EQ(navigation_verdict(refused, false), NavigationVerdict::Refuse) << refused;
}

TEST(LinkClicks, NewWindowOrCtrlShiftPrimaryClicksOnWebLinksGoToTheDesktop) {
  // Fields a case leaves out keep their defaults, which stand for a plain primary click with no
  // modifier. A click is handed over if it asks for a new window or holds Ctrl or Shift, but Meta,
  // Alt or another button rules it out. The scheme has to fit as well: with new_window set, mailto
  // and tel pass, while file and javascript do not.
  struct Case {
    LinkClick click;
    bool handed;
  } cases[] = {
      {{.uri = "https://example.test/", .new_window = true}, true},
      {{.uri = "http://example.test/", .new_window = true}, true},
      {{.uri = "mailto:a@example.test", .new_window = true}, true},
      {{.uri = "tel:+15550100", .new_window = true}, true},
      {{.uri = "https://example.test/", .ctrl = true}, true},
      {{.uri = "https://example.test/", .shift = true}, true},
      {{.uri = "https://example.test/", .button = 0, .new_window = true}, true},
      {{.uri = "https://example.test/"}, false},
      {{.uri = "https://example.test/", .button = 2, .new_window = true}, false},
      {{.uri = "https://example.test/", .meta = true, .new_window = true}, false},
      {{.uri = "https://example.test/", .ctrl = true, .alt = true}, false},
      {{.uri = "file:///etc/passwd", .new_window = true}, false},
      {{.uri = "ftp://example.test/", .ctrl = true}, false},
      {{.uri = "javascript:void(0)", .new_window = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hands_link_to_desktop(c.click), c.handed) << c.click.uri;
}

TEST(BridgeMessages, CommandAndShellMessagesAreReadAndMalformedOnesRefused) {
  // The key decides the kind: "cmd" names a command for the dispatcher and "shell" a request to
  // the shell itself, which carries its numbers beside the name rather than in args.
  auto command = parse_bridge_message(R"({"cmd":"get_pad_usage","args":{"keyUidHex":"00"}})");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, BridgeMessage::Kind::Command);
  EXPECT_EQ(command->name, "get_pad_usage");
  EXPECT_EQ(command->args["keyUidHex"], "00");

  auto install = parse_bridge_message(R"({"shell":"update_install","release":3,"progress":7})");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->kind, BridgeMessage::Kind::Shell);
  EXPECT_EQ(install->release, 3u);
  EXPECT_EQ(install->progress, 7u);

  // Valid JSON is not enough: the message must be an object, and its "cmd" or "shell" value must
  // be a string.
  for (std::string_view bad : {"", "[]", "{}", R"({"cmd":7})", R"({"shell":null})", "not json"})
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

// The page's arguments are copied on their way to a command (into the worker's
// job, into the payload), and a copy descends into every level: a message
// nested a hundred thousand levels deep, a few hundred kilobytes, would
// overflow the stack. No command takes arguments nested more than a few levels.
TEST(BridgeMessages, AMessageNestedBeyondTheLimitIsRefused) {
  // Builds a well-formed command whose depth is the array count plus two: levels = 3 gives
  // "[[[]]]" inside two objects, five levels in all.
  auto nested = [](std::size_t levels) {
    return R"({"cmd":"create_vault_cmd","args":{"req":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // The message's own object and its arguments: two levels around the arrays.
  auto deepest = parse_bridge_message(nested(kMaxBridgeMessageDepth - 2));
  ASSERT_TRUE(deepest) << deepest.error();
  // Both sides of the limit are tested. Were it 10, 8 arrays would be accepted above and 9 refused
  // here. The second size checks that very deep input is turned away with the same error instead
  // of exhausting the stack during parsing.
  for (std::size_t levels : {kMaxBridgeMessageDepth - 1, std::size_t(100'000)}) {
    auto refused = parse_bridge_message(nested(levels));
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error(), fmt::format("bridge: the message nests deeper than {} levels", kMaxBridgeMessageDepth));
  }
  // What the page sends stays well inside the limit.
  EXPECT_TRUE(parse_bridge_message(
      R"({"cmd":"create_vault_cmd","args":{"req":{"name":"V","locations":[{"kind":0,"locator":"/v","display_name":"v","active":true}]}}})"));
}

class BridgeAnswers : public testing::Test {
 protected:
  // Registers one command for each way a call can end: a plain reply, an exception, an error text
  // that is not UTF-8, and a reply that is not UTF-8. They are added anew for each test, since the
  // fixture is rebuilt.
  void SetUp() override {
    bridge_.dispatcher.add("test_reply", [](App&) -> std::expected<std::string, std::string> { return "ok"; });
    bridge_.dispatcher.add("test_throw",
                           [](App&) -> std::expected<void, std::string> { throw std::runtime_error("boom"); });
    bridge_.dispatcher.add("test_bad_text", [](App&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("read '\xff\xfe': failed"));
    });
    bridge_.dispatcher.add("test_bad_reply",
                           [](App&) -> std::expected<std::string, std::string> { return std::string("\xc3"); });
  }
  // Parses and answers in one step without looking at any origin. The JSON must be a valid
  // message, because the parse result is dereferenced unchecked.
  Answer call(std::string_view json) {
    return answer_command(bridge_.dispatcher, bridge_.app(), *parse_bridge_message(json));
  }

  test::BridgeFixture bridge_;
};

// The answer is built from the message alone, with no dispatcher passed in, so no command can run.
// Its text is the one given for a name that was never registered, so the page cannot learn which
// commands exist.
TEST_F(BridgeAnswers, AnUntrustedPageFindsNoCommandAtAll) {
  for (std::string_view name : {"get_pad_usage", "version", "choose_folder"}) {
    BridgeMessage message;
    message.name = std::string(name);
    const Answer answer = untrusted_page_answer(message);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, fmt::format("Command {} not found", name));
  }
}

TEST_F(BridgeAnswers, RepliesAndFailuresComeBackAsValidUtf8Text) {
  // A reply is sent as JSON, so the string ok arrives with its quotes; error texts below are
  // plain.
  EXPECT_EQ(call(R"({"cmd":"test_reply"})").text, "\"ok\"");
  const Answer thrown = call(R"({"cmd":"test_throw"})");
  EXPECT_FALSE(thrown.ok);
  // An exception does not escape the dispatcher: it becomes a failed answer that names the command
  // and carries the exception's message.
  EXPECT_EQ(thrown.text, "command test_throw failed: boom");
  const Answer bad_text = call(R"({"cmd":"test_bad_text"})");
  EXPECT_FALSE(bad_text.ok);
  // Each invalid byte is replaced by U+FFFD, three bytes in UTF-8, so the two bad bytes become two
  // replacement characters and the rest of the message survives.
  EXPECT_EQ(bad_text.text, "read '\xef\xbf\xbd\xef\xbf\xbd': failed");
  const Answer bad_reply = call(R"({"cmd":"test_bad_reply"})");
  // A reply is treated more strictly than an error text: bad bytes make the whole call fail, and
  // the failure's own text must still be valid UTF-8.
  EXPECT_FALSE(bad_reply.ok);
  EXPECT_TRUE(is_valid_utf8(bad_reply.text));
  // Command names are matched by case, so a capital letter makes this an unknown command.
  EXPECT_EQ(call(R"({"cmd":"Test_reply"})").text, "Command Test_reply not found");
}

}  // namespace
}  // namespace qs
