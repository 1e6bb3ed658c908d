// The command runner quillstave-invoke, driven through the test client.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/invoke_client.hpp"

namespace qs::test {
namespace {

// All calls go through one runner, so each failure also shows that the next request is still
// answered.
TEST(InvokeRunner, AnswersTestCommandsAndUnknownNames) {
  InvokeClient runner;
  // The number is the largest u64 and has to survive being written and read on both sides. The
  // keys left out, flag and list, come back as null.
  InvokeResult echo = runner.call("test_echo", {{"text", "hi"}, {"number", 18446744073709551615ull}});
  ASSERT_TRUE(echo.ok) << echo.err.value_or("");
  EXPECT_EQ(echo.ok->dump(), R"({"text":"hi","number":18446744073709551615,"flag":null,"list":null})");
  EXPECT_TRUE(echo.events.empty());

  InvokeResult unknown = runner.call("nope");
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(*unknown.err, "Command nope not found");

  InvokeResult fail = runner.call("test_fail", {{"message", "no MASTER key dongle available"}});
  EXPECT_EQ(fail.err.value_or(""), "no MASTER key dongle available");

  InvokeResult thrown = runner.call("test_throw");
  EXPECT_EQ(thrown.err.value_or(""), "command test_throw failed: thrown on purpose");

  InvokeResult bad_key = runner.call("test_echo", {{"number", "7"}});
  EXPECT_EQ(bad_key.err.value_or(""),
            "invalid args `number` for command `test_echo`: invalid type: string \"7\", expected u64");

  // The raw line carries hex bytes in place of args, so reading fails at the first declared key,
  // text.
  InvokeResult bytes = runner.call_raw(R"({"cmd": "test_echo", "bytes": "00ff"})");
  EXPECT_EQ(bytes.err.value_or(""),
            "command test_echo expected a value for key text but the IPC call used a bytes payload");
  EXPECT_EQ(runner.finish(), 0);
}

// Lines are read one by one here because the order itself is under test: the event must be written
// before the answer of the command that sent it.
TEST(InvokeRunner, EventLinesComeBeforeTheAnswer) {
  InvokeClient runner;
  runner.send_line(R"({"cmd": "test_emit", "args": {"name": "dongle:list", "payload": [{"a": 1}]}})");
  InvokeJson first = runner.read_line();
  EXPECT_EQ(first.dump(), R"({"event":"dongle:list","payload":[{"a":1}]})");
  InvokeJson second = runner.read_line();
  EXPECT_EQ(second.dump(), R"({"ok":null})");

  // The name contains a blank and is refused: the call answers an error and no event line comes
  // out.
  InvokeResult refused = runner.call("test_emit", {{"name", "bad name"}, {"payload", nullptr}});
  EXPECT_TRUE(refused.events.empty());
  ASSERT_TRUE(refused.err);
}

// The cases are text that is not JSON, an object without a command, an array, a command that is
// not text, and bytes that are not hex. Each must give one error answer, or the later calls would
// read the wrong line.
TEST(InvokeRunner, MalformedLinesAnswerAnErrorAndTheRunnerGoesOn) {
  InvokeClient runner;
  for (const char* line :
       {"not json", R"({"args": {}})", R"(["test_echo"])", R"({"cmd": 5})", R"({"cmd": "test_echo", "bytes": "zz"})"}) {
    InvokeResult r = runner.call_raw(line);
    ASSERT_TRUE(r.err) << line;
    EXPECT_TRUE(r.err->starts_with("invalid request line: ")) << *r.err;
  }
  InvokeResult after = runner.call("test_echo", {{"flag", true}});
  ASSERT_TRUE(after.ok);
  EXPECT_EQ((*after.ok)["flag"], true);
  EXPECT_EQ(runner.finish(), 0);
}

TEST(InvokeRunner, MarkedFieldLeavesTheOthersWorkingAcrossCalls) {
  InvokeClient runner;
  // The failure happens while the field is being written and leaves it marked as poisoned. The
  // next call goes to the same runner and must find that mark on pending_totp alone.
  InvokeResult poison = runner.call("test_poison", {{"field", "pending_totp"}});
  EXPECT_EQ(poison.err.value_or(""), "command test_poison failed: fault inside a write section");
  InvokeResult report = runner.call("test_read_state");
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.ok->dump(), R"({"pending_totp":"poisoned lock: another task failed inside","unlocked_vaults":"ok",)"
                               R"("edit_sessions":"ok","pad_handles":"ok","dongles":"ok","session_access_token":"ok",)"
                               R"("session_refresh_token":"ok"})");
}

TEST(InvokeRunner, StartsWithTheDoublesItKnowsAndRefusesOthers) {
  InvokeClient with_doubles(InvokeEnv{{"QUILLSTAVE_SECRET_STORE", "file"}, {"QUILLSTAVE_TEST_VOLUMES", ""}});
  EXPECT_TRUE(with_doubles.call("test_echo").ok);
  EXPECT_EQ(with_doubles.finish(), 0);

  InvokeClient unknown(InvokeEnv{{"QUILLSTAVE_SECRET_STORE", "carrier-pigeon"}});
  // No call is sent, since the runner is expected to stop by itself. The result is a wait status,
  // not an exit code, so WIFEXITED has to hold before WEXITSTATUS means anything.
  int status = unknown.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace qs::test
