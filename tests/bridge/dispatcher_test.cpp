/*
 * Checks how the dispatcher turns a command name and a payload into an answer. The fixture
 * registers small probe commands that echo what their keys read, so the answer text shows how each
 * argument was converted. A call looks up the name, reads the declared keys in order, runs the
 * body and writes its result as JSON; the tests stop this path at each step and check the exact
 * text. Counters in the fixture show whether a body or a later key was reached.
 */
#include "bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge_fixture.hpp"

namespace qs {
namespace {

using test::BridgeFixture;

// What a table row expects: the answer's success flag and its text.
struct Expect {
  std::string args;
  bool ok;
  std::string text;
};

// Rows share one fixture, so body counters add up over the whole table and a test can compare them
// with the number of successful rows afterwards.
void check_table(BridgeFixture& f, std::string_view command, const std::vector<Expect>& rows) {
  for (const auto& row : rows) {
    Answer a = f.call(command, row.args);
    EXPECT_EQ(a.ok, row.ok) << command << " " << row.args << " -> " << a.text;
    EXPECT_EQ(a.text, row.text) << command << " " << row.args;
  }
}

// Builds the wording of a key that is present but has the wrong type or range. A missing required
// key has a different text, which the tables spell out.
std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// A reply record with an absent optional among its fields.
struct SampleReply {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool ok = false;
};

// The order of these assignments is the order of the fields in the reply text. An absent note is
// still assigned, as null, so the field does not disappear.
Json to_json(const SampleReply& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["size"] = r.size;
  j["note"] = reply_json(r.note);
  j["tags"] = reply_json(r.tags);
  j["ok"] = r.ok;
  return j;
}

// A key that counts how often it was read.
struct CountingKey {
  using value_type = std::optional<std::string>;
  std::string_view key;
  // Points to a counter outside the key, because read is const and could not change a plain
  // member. It goes up before the value is examined, so failed reads count too.
  int* reads;
  std::expected<value_type, std::string> read(const CallArgs& args) const {
    ++*reads;
    return opt_text(key).read(args);
  }
};

// The test framework builds a new fixture for each test, so the commands are registered afresh and
// both counters start at zero. The bodies capture this, so they must not be called after the
// fixture is gone.
class DispatcherTest : public ::testing::Test, public BridgeFixture {
 protected:
  DispatcherTest() {
    dispatcher.add("probe_u64", keys(opt_u64("vaultId")), [this](App&, std::optional<std::uint64_t> v) {
      ++body_runs;
      return std::expected<std::optional<std::uint64_t>, std::string>(v);
    });
    // The generic body returns whatever type the key produced, so the reply shows the key's own
    // result with no conversion in between.
    dispatcher.add("probe_u16", keys(opt_u16("targetId")),
                   [](App&, auto v) { return std::expected<decltype(v), std::string>(v); });
    dispatcher.add("probe_bool", keys(req_bool("copyVdir"), opt_bool("replicateAll")),
                   [this](App&, bool copy, std::optional<bool> all) {
                     ++body_runs;
                     // The list holds optionals so that an absent flag can be told from false:
                     // copy true with no second flag is answered as [true,null].
                     return std::expected<std::vector<std::optional<bool>>, std::string>({copy, all});
                   });
    dispatcher.add("probe_text", keys(req_text("code"), opt_text("label")),
                   [this](App&, std::string code, std::optional<std::string> label) {
                     ++body_runs;
                     return std::expected<std::vector<std::optional<std::string>>, std::string>({code, label});
                   });
    dispatcher.add("probe_texts", keys(req_texts("paths"), opt_texts("more")),
                   [](App&, std::vector<std::string> paths, std::optional<std::vector<std::string>> more) {
                     return std::expected<Json, std::string>(Json::array({reply_json(paths), reply_json(more)}));
                   });
    // An optional key, a required key and a counting key in this order let a test fail at the
    // first or second and see that the third was not touched.
    dispatcher.add("ordered", keys(opt_u64("first"), req_text("second"), CountingKey{"third", &third_reads}),
                   [this](App&, auto, auto, auto) {
                     ++body_runs;
                     return std::expected<void, std::string>();
                   });
    dispatcher.add("nothing", [](App&) { return std::expected<void, std::string>(); });
    // An error returned by the body becomes the answer text unchanged, while the two throwing
    // commands below get their command name put in front.
    dispatcher.add("fails", [](App&) -> std::expected<bool, std::string> {
      return std::unexpected("pending_totp lock poisoned");
    });
    dispatcher.add("throws", [](App&) -> std::expected<bool, std::string> { throw std::runtime_error("boom"); });
    // An int is not derived from std::exception and has no what(), so this covers the dispatcher's
    // handling of other thrown types.
    dispatcher.add("throws_other", [](App&) -> std::expected<bool, std::string> { throw 42; });
    dispatcher.add("record_reply", [](App&) -> std::expected<SampleReply, std::string> {
      return SampleReply{"x", UINT64_MAX, std::nullopt, {"a", "b"}, true};
    });
    // The byte 0xff cannot occur in UTF-8, so the body succeeds and the failure comes only when
    // the reply is written.
    dispatcher.add("bad_text_reply", [](App&) -> std::expected<std::string, std::string> { return "\xff"; });
  }

  int body_runs = 0;
  int third_reads = 0;
};

TEST_F(DispatcherTest, UnknownNamesAreNotFoundAsSent) {
  // The names differ from a registered one by case, an outer blank or a missing last character, so
  // the lookup must be exact. The empty name leaves two spaces in the answer.
  for (const char* name : {"nope", "Probe_u64", "PROBE_U64", " probe_u64", "probe_u64 ", "probe_u6", ""}) {
    Answer a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + std::string(name) + " not found");
  }
  EXPECT_EQ(body_runs, 0);
}

// Absent, null and misspelled keys all read as no value, since unknown keys are ignored. A number
// one above the u64 maximum is parsed as a floating point value, which is why its error names a
// wrong type and not a wrong range. Even 7.0 is refused, although it is a whole number.
TEST_F(DispatcherTest, OptionalU64) {
  const std::string c = "probe_u64";
  check_table(
      *this, c,
      {
          {R"({"vaultId": 7})", true, "7"},
          {R"({"vaultId": null})", true, "null"},
          {R"({})", true, "null"},
          {R"({"vault_id": 7})", true, "null"},
          {R"({"VaultId": 7})", true, "null"},
          {R"({"vaultId": 0})", true, "0"},
          {R"({"vaultId": 18446744073709551615})", true, "18446744073709551615"},
          {R"({"vaultId": 7, "extra": "ignored", "more": [1]})", true, "7"},
          {R"({"vaultId": -1})", false, invalid("vaultId", c, "invalid value: integer `-1`, expected u64")},
          {R"({"vaultId": 2.5})", false, invalid("vaultId", c, "invalid type: floating point `2.5`, expected u64")},
          {R"({"vaultId": 7.0})", false, invalid("vaultId", c, "invalid type: floating point `7.0`, expected u64")},
          {R"({"vaultId": "7"})", false, invalid("vaultId", c, R"(invalid type: string "7", expected u64)")},
          {R"({"vaultId": 18446744073709551616})", false,
           invalid("vaultId", c, "invalid type: floating point `1.8446744073709552e19`, expected u64")},
          {R"({"vaultId": true})", false, invalid("vaultId", c, "invalid type: boolean `true`, expected u64")},
          {R"({"vaultId": [7]})", false, invalid("vaultId", c, "invalid type: sequence, expected u64")},
          {R"({"vaultId": {"v": 7}})", false, invalid("vaultId", c, "invalid type: map, expected u64")},
      });
  // Only the calls that read well ran the body.
  EXPECT_EQ(body_runs, 8);
}

// 65536 is an integer but too large for the type, so the error says invalid value; 1.5 is not an
// integer at all, so it says invalid type.
TEST_F(DispatcherTest, OptionalU16) {
  const std::string c = "probe_u16";
  check_table(
      *this, c,
      {
          {R"({"targetId": 65535})", true, "65535"},
          {R"({"targetId": 2})", true, "2"},
          {R"({"targetId": null})", true, "null"},
          {R"({"targetId": 70000})", false, invalid("targetId", c, "invalid value: integer `70000`, expected u16")},
          {R"({"targetId": 65536})", false, invalid("targetId", c, "invalid value: integer `65536`, expected u16")},
          {R"({"targetId": -1})", false, invalid("targetId", c, "invalid value: integer `-1`, expected u16")},
          {R"({"targetId": 1.5})", false, invalid("targetId", c, "invalid type: floating point `1.5`, expected u16")},
      });
}

// Null is accepted for the optional flag only. For the required one it counts as present with a
// wrong type, so the error differs from that of a missing key. Neither 1 nor "true" is converted
// to a boolean.
TEST_F(DispatcherTest, RequiredAndOptionalBool) {
  const std::string c = "probe_bool";
  check_table(
      *this, c,
      {
          {R"({"copyVdir": true})", true, "[true,null]"},
          {R"({"copyVdir": false, "replicateAll": false})", true, "[false,false]"},
          {R"({"copyVdir": true, "replicateAll": null})", true, "[true,null]"},
          {R"({})", false, "command probe_bool missing required key copyVdir"},
          {R"({"copy_vdir": true})", false, "command probe_bool missing required key copyVdir"},
          {R"({"copyVdir": null})", false, invalid("copyVdir", c, "invalid type: null, expected a boolean")},
          {R"({"copyVdir": "true"})", false,
           invalid("copyVdir", c, R"(invalid type: string "true", expected a boolean)")},
          {R"({"copyVdir": 1})", false, invalid("copyVdir", c, "invalid type: integer `1`, expected a boolean")},
          {R"({"copyVdir": true, "replicateAll": 0})", false,
           invalid("replicateAll", c, "invalid type: integer `0`, expected a boolean")},
      });
  // The first three rows are the successful ones; no failed read, not even of the second key, ran
  // the body.
  EXPECT_EQ(body_runs, 3);
}

// An empty text is a value and satisfies the required key. Numbers are not turned into text.
TEST_F(DispatcherTest, RequiredAndOptionalText) {
  const std::string c = "probe_text";
  check_table(
      *this, c,
      {
          {R"({"code": "123456"})", true, R"(["123456",null])"},
          {R"({"code": "", "label": "x"})", true, R"(["","x"])"},
          {R"({"code": "a\"b"})", true, R"(["a\"b",null])"},
          {R"({})", false, "command probe_text missing required key code"},
          {R"({"code": null})", false, invalid("code", c, "invalid type: null, expected a string")},
          {R"({"code": 5})", false, invalid("code", c, "invalid type: integer `5`, expected a string")},
          {R"({"code": "1", "label": ["x"]})", false, invalid("label", c, "invalid type: sequence, expected a string")},
      });
  // The explanation quotes a text the way a debug form does.
  EXPECT_EQ(call(c, R"({"code": "1", "label": false})").text,
            invalid("label", c, "invalid type: boolean `false`, expected a string"));
  // The JSON escapes are decoded first, giving a quote, a backslash and a real line feed, and the
  // message then escapes them again.
  EXPECT_EQ(call("probe_u64", R"({"vaultId": "a\"b\\c\n"})").text,
            invalid("vaultId", "probe_u64", R"(invalid type: string "a\"b\\c\n", expected u64)"));
}

// A bad element fails the whole list. The error names the key of the list but describes the
// element, so ["a", 5] reports the integer 5 and not its position.
TEST_F(DispatcherTest, ListsOfTexts) {
  const std::string c = "probe_texts";
  check_table(
      *this, c,
      {
          {R"({"paths": ["a", "b"]})", true, R"([["a","b"],null])"},
          {R"({"paths": [], "more": ["c"]})", true, R"([[],["c"]])"},
          {R"({})", false, "command probe_texts missing required key paths"},
          {R"({"paths": null})", false, invalid("paths", c, "invalid type: null, expected a sequence")},
          {R"({"paths": "a"})", false, invalid("paths", c, R"(invalid type: string "a", expected a sequence)")},
          {R"({"paths": ["a", 5]})", false, invalid("paths", c, "invalid type: integer `5`, expected a string")},
          {R"({"paths": ["a"], "more": [null]})", false, invalid("more", c, "invalid type: null, expected a string")},
      });
}

TEST_F(DispatcherTest, FirstFailingKeyInDeclaredOrderWinsAndLaterKeysAreNotRead) {
  const std::string c = "ordered";
  // "first" is wrong and "second" is missing: the first key's failure answers.
  EXPECT_EQ(call(c, R"({"first": "x"})").text, invalid("first", c, R"(invalid type: string "x", expected u64)"));
  // The first key now reads well, so the missing second one answers, and the counter shows that
  // reading stopped there.
  EXPECT_EQ(call(c, R"({"first": 1})").text, "command ordered missing required key second");
  EXPECT_EQ(third_reads, 0);
  EXPECT_EQ(body_runs, 0);

  // Leaving out the optional first key is no failure, so all three keys are read once and the body
  // runs. Its void result is written as null.
  Answer a = call(c, R"({"second": "s", "third": "t"})");
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(third_reads, 1);
  EXPECT_EQ(body_runs, 1);
}

TEST_F(DispatcherTest, BytesPayloadFailsAtTheFirstKey) {
  // The first key is optional, but a bytes payload still fails instead of reading as absent.
  Answer a = call_payload("ordered", Payload::bytes({1, 2, 3}));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "command ordered expected a value for key first but the IPC call used a bytes payload");
  EXPECT_EQ(body_runs, 0);
  // A command without keys never looks at the payload.
  EXPECT_EQ(call_payload("nothing", Payload::bytes({})).text, "null");
}

// An array or null is accepted as a payload and acts like an empty object: the optional key reads
// as null and the required one is missing.
TEST_F(DispatcherTest, PayloadThatIsNotAnObjectHasNoKeys) {
  EXPECT_EQ(call("probe_u64", "[7]").text, "null");
  EXPECT_EQ(call("probe_text", "null").text, "command probe_text missing required key code");
}

TEST_F(DispatcherTest, ReplyRecordIsWrittenInFieldOrderWithNullForAbsent) {
  Answer a = call("record_reply");
  ASSERT_TRUE(a.ok) << a.text;
  // The size is the largest u64 and must come back with all its digits, which a detour through a
  // double would lose.
  EXPECT_EQ(a.text, R"({"name":"x","size":18446744073709551615,"note":null,"tags":["a","b"],"ok":true})");
}

TEST_F(DispatcherTest, BodyOutcomes) {
  struct Row {
    std::string command;
    bool ok;
    std::string text;
  };
  for (const auto& row : std::vector<Row>{
           {"nothing", true, "null"},
           {"fails", false, "pending_totp lock poisoned"},
           {"throws", false, "command throws failed: boom"},
           {"throws_other", false, "command throws_other failed: unknown exception"},
       }) {
    // The two ways to fail give different texts: a returned error stands alone, a thrown one is
    // wrapped as "command throws failed: boom".
    Answer a = call(row.command);
    EXPECT_EQ(a.ok, row.ok) << row.command;
    EXPECT_EQ(a.text, row.text) << row.command;
  }

  // A reply the writer refuses (text that is not UTF-8) answers the writer's text.
  Answer bad = call("bad_text_reply");
  EXPECT_FALSE(bad.ok);
  // Only part of the text is compared, since the rest of the wording belongs to the JSON writer.
  EXPECT_NE(bad.text.find("invalid UTF-8"), std::string::npos) << bad.text;
}

TEST_F(DispatcherTest, BodyReceivesTheAppAndItsEvents) {
  // The command is added after the fixture's own ones. The body returns the result of emit_event
  // directly, so a successful event answers null and the recording sink holds exactly one entry.
  dispatcher.add("emit_one", [](App& app) { return emit_event(app, "dongle:list", Json::array()); });
  EXPECT_EQ(call("emit_one").text, "null");
  ASSERT_EQ(events().events().size(), 1u);
  EXPECT_EQ(events().events()[0].name, "dongle:list");
}

TEST_F(DispatcherTest, NameRegisteredTwiceIsRefused) {
  // The name is already taken by the fixture's constructor, so a second registration throws
  // instead of replacing the first body.
  EXPECT_THROW(dispatcher.add("nothing", [](App&) { return std::expected<void, std::string>(); }), std::logic_error);
}

}  // namespace
}  // namespace qs
