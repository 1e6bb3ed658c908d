/*
 * Exercises the application state as a set of separately guarded fields. Each test makes a fresh
 * state and reaches a field through a callback given to `read` or `write`, whose result is wrapped
 * because a field marked by an earlier fault refuses access. The tests cover the empty start,
 * lookups by composite and text keys, the hash behind them, and how a fault stays within its
 * field. The last one looks at the edit session record, whose copies share a stop flag.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qs {
namespace {

TEST(AppState, StartsEmpty) {
  auto s = new_app_state();
  // `value()` throws when the field refused the read, so a marked field fails the test and can't
  // pass for an empty one.
  EXPECT_EQ(s->pending_totp.read([](const PendingTotp& m) { return m.size(); }).value(), 0u);
  EXPECT_EQ(s->unlocked_vaults.read([](const UnlockedVaults& m) { return m.size(); }).value(), 0u);
  EXPECT_EQ(s->edit_sessions.read([](const EditSessions& m) { return m.size(); }).value(), 0u);
  EXPECT_EQ(s->pad_handles.read([](const PadHandles& m) { return m.size(); }).value(), 0u);
  EXPECT_EQ(s->dongles.read([](const auto& v) { return v.size(); }).value(), 0u);
  EXPECT_FALSE(s->session_access_token.read([](const auto& t) { return t.has_value(); }).value());
  EXPECT_FALSE(s->session_refresh_token.read([](const auto& t) { return t.has_value(); }).value());
  // This flag is a plain atomic outside the guarded fields, so it has no mark and is loaded
  // directly.
  EXPECT_FALSE(s->demo_dongle_injected.load());
}

TEST(AppState, KeyedFieldsFindWhatWasStored) {
  auto s = new_app_state();
  KeyUid uid{};
  uid[0] = 0xab;
  ASSERT_TRUE(s->unlocked_vaults.write([&](UnlockedVaults& u) { u.insert({uid, 7}); }).has_value());
  EXPECT_TRUE(s->unlocked_vaults.read([&](const UnlockedVaults& u) { return u.contains({uid, 7}); }).value());
  // Same uid, other number: both halves of the key must take part in the comparison.
  EXPECT_FALSE(s->unlocked_vaults.read([&](const UnlockedVaults& u) { return u.contains({uid, 8}); }).value());

  ASSERT_TRUE(s->edit_sessions
                  .write([](EditSessions& m) {
                    EditSession e;
                    e.session_id = "sess-1-0000abcd";
                    m.emplace(EditSessionKey{7, 2}, std::move(e));
                  })
                  .has_value());
  // The lambda returns the text by value, so the copy stays valid after the lock is released. `at`
  // throws if the key was not stored.
  EXPECT_EQ(s->edit_sessions.read([](const EditSessions& m) {
                              return m.at({7, 2}).session_id;
                            })
                .value(),
            "sess-1-0000abcd");

  const std::string handle(32, 'a');
  ASSERT_TRUE(s->pad_handles
                  .write([&](PadHandles& m) {
                    auto h = std::make_shared<PadHandle>();
                    h->pad = SecretBytes(4);
                    m.emplace(handle, std::move(h));
                  })
                  .has_value());
  // Looked up by a view of the text, without building a string.
  EXPECT_TRUE(
      s->pad_handles.read([&](const PadHandles& m) { return m.find(std::string_view(handle)) != m.end(); }).value());
}

TEST(AppState, SeededHashIsStableWithinTheProcessAndSpreadsKeys) {
  SeededHash h;
  EXPECT_EQ(h(std::uint64_t{42}), h(std::uint64_t{42}));
  // Text and view must hash alike, or the lookup by view in a map keyed by strings would search
  // the wrong bucket.
  EXPECT_EQ(h(std::string("abc")), h(std::string_view("abc")));
  EXPECT_NE(h(std::uint64_t{1}), h(std::uint64_t{2}));
  // The same two numbers in swapped order. A symmetric mix such as a plain xor or sum would give
  // both keys one hash.
  EXPECT_NE(h(EditSessionKey{1, 2}), h(EditSessionKey{2, 1}));
}

// A fault inside one field's write section marks that field alone.
TEST(AppState, MarkedFieldLeavesTheOthersWorking) {
  auto s = new_app_state();
  // The entry is added before the throw, so the section ends with its change half done. The
  // exception still reaches the caller, and the field stays marked.
  EXPECT_THROW((void)s->pending_totp.write([](PendingTotp& m) {
    m.emplace(1, SecretBytes(kTotpSecretLen));
    throw std::runtime_error("fault inside a write section");
  }),
               std::runtime_error);
  EXPECT_TRUE(s->pending_totp.poisoned());
  auto again = s->pending_totp.write([](PendingTotp& m) { m.clear(); });
  // Even a write that would empty the map is refused; clearing the contents does not lift the
  // mark.
  EXPECT_FALSE(again.has_value());

  ASSERT_TRUE(s->dongles.write([](auto& list) { list.push_back(DongleRecord{}); }).has_value());
  EXPECT_EQ(s->dongles.read([](const auto& list) { return list.size(); }).value(), 1u);
  ASSERT_TRUE(s->session_access_token.write([](auto& t) { t = "token"; }).has_value());
  EXPECT_EQ(s->session_access_token.read([](const auto& t) { return *t; }).value(), "token");
  EXPECT_FALSE(s->session_refresh_token.poisoned());
  EXPECT_FALSE(s->unlocked_vaults.poisoned());
  EXPECT_FALSE(s->edit_sessions.poisoned());
  EXPECT_FALSE(s->pad_handles.poisoned());
  s->demo_dongle_injected.store(true);
  EXPECT_TRUE(s->demo_dongle_injected.load());
}

TEST(EditSessionRecord, StatusTextsAndSharedStopFlag) {
  EXPECT_EQ(edit_session_status_text(EditSessionStatus::Preparing), "preparing");
  EXPECT_EQ(edit_session_status_text(EditSessionStatus::Opened), "opened");
  EXPECT_EQ(edit_session_status_text(EditSessionStatus::Syncing), "syncing");
  EXPECT_EQ(edit_session_status_text(EditSessionStatus::Error), "error");
  EXPECT_EQ(edit_session_status_text(EditSessionStatus::Closing), "closing");
  // Pins the numeric value, so inserting or reordering states before the last one is noticed.
  EXPECT_EQ(static_cast<int>(EditSessionStatus::Closing), 4);

  EditSession a;
  EditSession copy = a;
  // Copying a session copies the pointer to the flag and not the flag, so a stop requested through
  // one copy is seen by all the others.
  copy.stop_requested->store(true);
  EXPECT_TRUE(a.stop_requested->load());
}

}  // namespace
}  // namespace qs
