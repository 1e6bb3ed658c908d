// The records' own headers first: their writers must be declared before the
// templates that call them are instantiated.
#include "bridge/reply_text.hpp"
#include "commands/quick_cmds.hpp"
#include "vault_ops/vault_tree.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qs {

// The test's records live in qs itself, where the writers find them.
struct ReplyTextInner {
  std::optional<std::uint64_t> big;
  std::int64_t small = 0;
  std::vector<std::string> names;
};
// The empty tag argument selects the description for a record type, so no record object is needed
// to look up its fields.
constexpr auto record_description(RecordTag<ReplyTextInner>) {
  return describe_record<ReplyTextInner>("ReplyTextInner", field("big", &ReplyTextInner::big),
                                         field("small", &ReplyTextInner::small),
                                         field("names", &ReplyTextInner::names));
}
// The only value is 3, so a writer that put out a position or zero instead of the underlying
// number would be noticed.
enum class ReplyTextKind : std::uint8_t { A = 3 };
struct ReplyTextOuter {
  bool ok = false;
  std::optional<std::string> message;
  ReplyTextKind kind = ReplyTextKind::A;
  std::vector<ReplyTextInner> inner;
  std::optional<ReplyTextInner> maybe;
  double ratio = 0;
  std::uint16_t port = 0;
};
constexpr auto record_description(RecordTag<ReplyTextOuter>) {
  return describe_record<ReplyTextOuter>("ReplyTextOuter", field("ok", &ReplyTextOuter::ok),
                                         field("message", &ReplyTextOuter::message),
                                         field("kind", &ReplyTextOuter::kind), field("inner", &ReplyTextOuter::inner),
                                         field("maybe", &ReplyTextOuter::maybe), field("ratio", &ReplyTextOuter::ratio),
                                         field("port", &ReplyTextOuter::port));
}

namespace {

using Inner = ReplyTextInner;
using Outer = ReplyTextOuter;

// Collects the characters that JSON must escape, every one below 0x20 plus quote and backslash,
// and also DEL and slash, which need no escape. They are pushed one by one because the first is
// NUL, which would end a C string.
std::string every_control_char() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  return s + "\x7f\"\\/ plain";
}

// The direct writer gives the document writer's bytes for every kind of value.
TEST(ReplyText, GivesTheDocumentWritersBytes) {
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          every_control_char(),
                                          "\u00c9clair \u4e2d\u6587 \U0001F600",
                                          "<img src=x onerror=\"x\">",
                                          std::string(1, '\0') + "after nul"};
  Outer o;
  o.ok = true;
  o.message = texts[2];
  // The extremes of both integer types stand next to a record with an absent number and an empty
  // list.
  o.inner = {Inner{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), texts},
             Inner{std::nullopt, -1, {}}};
  o.ratio = 0.1;
  o.port = 65535;
  // The expected text is not written out: building a JSON document and dumping it gives the
  // reference, so both writers must agree byte for byte, escapes and number formats included.
  auto same = [](const auto& v) { EXPECT_EQ(reply_text(v), reply_json(v).dump()); };
  same(o);
  same(Outer{});
  // The optional record was absent in the first comparison and is filled now, so the same record
  // is compared in both states.
  o.maybe = o.inner[0];
  same(o);
  same(std::vector<Outer>{o, Outer{}});
  same(std::vector<Outer>{});
  same(std::optional<std::string>{});
  same(std::uint64_t{18446744073709551615ull});
  same(texts);
  same(std::vector<FileEntry>{FileEntry{"/a/b \"c\"", 42}});  // a record with a writer of its own
  TreeNode t;
  t.id = "v0000000000000001-o8000000000000012";
  t.text = texts[3];
  // This id is above the signed 64-bit maximum, so a writer that treated it as signed would put
  // out a negative number.
  t.data.file_object_id = 0x8000000000000012ull;
  same(std::vector<TreeNode>{t, t});
}

// Text that is not UTF-8 fails as the document writer fails.
TEST(ReplyText, TextThatIsNotUtf8FailsAsTheDocumentWriterDoes) {
  // The texts are a byte that UTF-8 does not use, a two-byte sequence cut short, an encoded
  // surrogate and an overlong form.
  for (const std::string bad : {"\xff", "ok \xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    Outer o;
    // The bad text comes last in a nested list, so the direct writer meets it after it has passed
    // valid values.
    o.inner = {Inner{1, 2, {"fine", bad}}};
    std::string expected, got;
    try {
      (void)reply_json(o).dump();
    } catch (const std::exception& e) {
      expected = e.what();
    }
    try {
      (void)reply_text(o);
    } catch (const std::exception& e) {
      got = e.what();
    }
    // Without this check two writers that both accepted the text would leave two empty strings,
    // which compare equal, and the test would pass.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace qs
