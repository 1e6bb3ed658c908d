/*
 * Registers three commands that hand back the record, record list or nested record they were
 * given, then sends them raw JSON arguments and compares the whole answer as text. The arguments
 * are read into a struct by its field description and come back through to_json, so an accepted
 * row covers both directions. A refused row compares the error instead, which names the argument
 * key and the command. Records are tried both as JSON objects and as arrays of their fields in
 * description order.
 */
#include "bridge/request_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_fixture.hpp"

namespace qs {
namespace {

// A request record of the tests: a byte, a text, an optional text and a flag.
struct TestLocation {
  // The unsigned eight-bit type sets what is accepted: 7 is read, 300 is refused as an invalid
  // value, and 1.5 or "1" as an invalid type.
  std::uint8_t kind = 0;
  std::string locator;
  // Left out of the object form or sent as null, this reads as empty and is answered as null. The
  // array form still needs its slot.
  std::optional<std::string> parent;
  bool active = false;
};

// The order of the fields matters: it fixes the slots of the array form and which absent field is
// reported first. {"active": true} lacks both kind and locator, and the error names kind. The
// record name given here appears in errors such as "expected struct TestLocation".
constexpr auto record_description(RecordTag<TestLocation>) {
  return describe_record<TestLocation>("TestLocation", field("kind", &TestLocation::kind),
                                       field("locator", &TestLocation::locator), field("parent", &TestLocation::parent),
                                       field("active", &TestLocation::active));
}

// The keys are set in the order the expected texts list them, because replies are compared
// character for character.
Json to_json(const TestLocation& r) {
  Json j = Json::object();
  j["kind"] = r.kind;
  j["locator"] = r.locator;
  j["parent"] = reply_json(r.parent);
  j["active"] = r.active;
  return j;
}

// A record with a list of records inside, like a vault request.
struct TestRequest {
  std::string name;
  std::vector<TestLocation> locations;
};

// The elements of locations are read by TestLocation's own description, so a fault inside one is
// reported in its terms: a location without active gives "missing field `active`".
constexpr auto record_description(RecordTag<TestRequest>) {
  return describe_record<TestRequest>("TestRequest", field("name", &TestRequest::name),
                                      field("locations", &TestRequest::locations));
}

Json to_json(const TestRequest& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["locations"] = reply_json(r.locations);
  return j;
}

struct Row {
  std::string args;
  // For a refusal this is only the reason; check puts the argument key and command name in front.
  std::string answer;  // the reply's JSON text, or the error text
  bool ok;
};

class RequestRecordTest : public ::testing::Test, public test::BridgeFixture {
 protected:
  RequestRecordTest() {
    // The handlers return their argument unchanged, so a wrong answer points at the reading or
    // writing of the record.
    dispatcher.add("take_one", keys(req_record<TestLocation>("loc")),
                   [](App&, TestLocation l) { return std::expected<TestLocation, std::string>(std::move(l)); });
    dispatcher.add("take_many", keys(req_records<TestLocation>("locs")), [](App&, std::vector<TestLocation> l) {
      return std::expected<std::vector<TestLocation>, std::string>(std::move(l));
    });
    dispatcher.add("take_request", keys(req_record<TestRequest>("req")),
                   [](App&, TestRequest r) { return std::expected<TestRequest, std::string>(std::move(r)); });
  }

  // The key must be the one the command was registered with, since the expected error is built
  // from it.
  void check(std::string_view command, std::string_view key, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      Answer a = call(command, row.args);
      EXPECT_EQ(a.ok, row.ok) << row.args << " -> " << a.text;
      std::string want =
          row.ok ? row.answer
                 : "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + row.answer;
      EXPECT_EQ(a.text, want) << row.args;
    }
  }
};

// The answer for kind 1, locator "/a", no parent and active true, without spaces and in to_json's
// key order. Both input forms must lead to it.
constexpr const char* kRead = R"({"kind":1,"locator":"/a","parent":null,"active":true})";

TEST_F(RequestRecordTest, ObjectForm) {
  // Keys may come in another order, and an unknown one such as kind_name is skipped.
  check("take_one", "loc",
        {
            {R"({"loc": {"kind": 1, "locator": "/a", "active": true}})", kRead, true},
            {R"({"loc": {"active": true, "kind_name": "Local", "locator": "/a", "kind": 1, "parent": null}})", kRead,
             true},
            {R"({"loc": {"kind": 1, "locator": "/a", "parent": "p", "active": true}})",
             R"({"kind":1,"locator":"/a","parent":"p","active":true})", true},
            {R"({"loc": {"kind": 1, "locator": "/a"}})", "missing field `active`", false},
            {R"({"loc": {"active": true}})", "missing field `kind`", false},
            {R"({"loc": {"kind": "1", "active": true}})", R"(invalid type: string "1", expected u8)", false},
            {R"({"loc": {"kind": 7, "locator": "/a", "active": true}})",
             R"({"kind":7,"locator":"/a","parent":null,"active":true})", true},
            {R"({"loc": {"kind": 300, "locator": "/a", "active": true}})", "invalid value: integer `300`, expected u8",
             false},
            {R"({"loc": {"kind": 1.5, "locator": "/a", "active": true}})",
             "invalid type: floating point `1.5`, expected u8", false},
            {R"({"loc": {"kind": 1, "locator": "/a", "parent": 5, "active": true}})",
             "invalid type: integer `5`, expected a string", false},
            {R"({"loc": {"kind": 1, "locator": "/a", "active": "yes"}})",
             R"(invalid type: string "yes", expected a boolean)", false},
        });
}

TEST_F(RequestRecordTest, ArrayFormAndOtherValues) {
  // An array must hold exactly four elements: [1, "/a"] is refused for length 2, and five elements
  // get a differently worded error.
  check("take_one", "loc",
        {
            {R"({"loc": [1, "/a", null, true]})", kRead, true},
            {R"({"loc": [1, "/a"]})", "invalid length 2, expected struct TestLocation with 4 elements", false},
            {R"({"loc": []})", "invalid length 0, expected struct TestLocation with 4 elements", false},
            {R"({"loc": [1, "/a", null, true, 9]})", "invalid length 5, expected fewer elements in array", false},
            {R"({"loc": ["x", "/a", null, true]})", R"(invalid type: string "x", expected u8)", false},
            {R"({"loc": "x"})", R"(invalid type: string "x", expected struct TestLocation)", false},
            {R"({"loc": null})", "invalid type: null, expected struct TestLocation", false},
            {R"({"loc": 3})", "invalid type: integer `3`, expected struct TestLocation", false},
        });
  // An absent command key is reported without the "invalid args" prefix, so this case cannot go
  // through check.
  Answer missing = call("take_one", "{}");
  EXPECT_EQ(missing.text, "command take_one missing required key loc");
}

TEST_F(RequestRecordTest, ListsOfRecords) {
  // One list may mix both forms. A single bad element refuses the whole list, and the error does
  // not give its position. Null does not count as an empty list.
  check("take_many", "locs",
        {
            {R"({"locs": []})", "[]", true},
            {R"({"locs": [{"kind": 1, "locator": "/a", "active": true}, [1, "/a", null, true]]})",
             std::string("[") + kRead + "," + kRead + "]", true},
            {R"({"locs": [{"kind": 1, "locator": "/a", "active": true}, 5]})",
             "invalid type: integer `5`, expected struct TestLocation", false},
            {R"({"locs": [{"kind": 1}]})", "missing field `locator`", false},
            {R"({"locs": {"kind": 1}})", "invalid type: map, expected a sequence", false},
            {R"({"locs": null})", "invalid type: null, expected a sequence", false},
        });
}

TEST_F(RequestRecordTest, NestedRecordReadsTheSameInBothForms) {
  const std::string want = std::string(R"({"name":"v","locations":[)") + kRead + "]}";
  // In ["v", [[1, "/a", null, true]]] the outer brackets are the request, the middle ones the list
  // and the inner ones a location. ["v"] is refused for length 1: an absent list is not read as
  // empty.
  check("take_request", "req",
        {
            {R"({"req": {"name": "v", "locations": [{"kind": 1, "locator": "/a", "active": true}]}})", want, true},
            {R"({"req": ["v", [[1, "/a", null, true]]]})", want, true},
            {R"({"req": ["v"]})", "invalid length 1, expected struct TestRequest with 2 elements", false},
            {R"({"req": {"locations": []}})", "missing field `name`", false},
            {R"({"req": {"name": "v", "locations": [{"kind": 1, "locator": "/a"}]}})", "missing field `active`", false},
        });
}

}  // namespace
}  // namespace qs
