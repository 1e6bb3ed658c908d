/*
 * Checks that an event reaches the sink only when its name passes the naming rule, and that a
 * refused name comes back as an error text with nothing recorded. A recording sink stands in for
 * the real receiver, and its list is read back after emitting. The last test shares one sink
 * between threads and checks that no event is lost or reordered within a thread.
 */
#include "state/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

using Json = nlohmann::ordered_json;

TEST(EmitEvent, AcceptsTheNamesOfTheRule) {
  for (const char* name :
       {"dongle:list", "dongle:removed", "vault_integrity_progress", "files-added", "a/b", "Z", "9", "A-z_0:9/x"}) {
    // A new sink for each name, so the count of one below can't include an earlier event.
    RecordingEventSink sink;
    auto r = emit_event(sink, name, Json{{"n", 1}});
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    ASSERT_EQ(sink.events().size(), 1u) << name;
    EXPECT_EQ(sink.events()[0].name, name);
    EXPECT_EQ(sink.events()[0].payload, (Json{{"n", 1}}));
  }
}

TEST(EmitEvent, RefusesOtherNamesAndEmitsNothing) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string tail = "': only letters, digits, '-', '/', ':' and '_' are allowed";
  // The last name is UTF-8, whose bytes outside ASCII are refused even though they form a letter.
  // The refused name is quoted in the error unchanged, tab and backslash included.
  const std::vector<Case> cases = {
      {"", "invalid event name: the name is empty"},
      {"two words", "invalid event name 'two words" + tail},
      {"dotted.name", "invalid event name 'dotted.name" + tail},
      {"semi;colon", "invalid event name 'semi;colon" + tail},
      {"back\\slash", "invalid event name 'back\\slash" + tail},
      {"tab\tname", "invalid event name 'tab\tname" + tail},
      {"caf\xc3\xa9", "invalid event name 'caf\xc3\xa9" + tail},
  };
  for (const auto& c : cases) {
    RecordingEventSink sink;
    auto r = emit_event(sink, c.name, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE(sink.events().empty()) << c.name;
    EXPECT_FALSE(is_valid_event_name(c.name));
  }
}

TEST(RecordingEventSink, KeepsEveryEventFromSeveralThreads) {
  RecordingEventSink sink;
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (void)emit_event(sink, "tick", Json{{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  auto events = sink.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's events stay in the order it emitted them.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : events) {
    int t = e.payload["t"].get<int>();
    // `next[t]` is the number due from thread t. Its first event must carry 0 and the next one 1,
    // so a lost, doubled or swapped event breaks the match.
    EXPECT_EQ(e.payload["i"].get<int>(), next[t]++);
  }
}

}  // namespace
}  // namespace qs
