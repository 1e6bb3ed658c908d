// The desktop keyring store's own rules: where items go, what makes it
// unavailable (no bus, no service, a locked keyring, a service that does not
// answer), and what it does with several items under one name.
//
// Tests that need a keyring run against the private gnome-keyring of
// scripts/test, or one of their own in a child bus; run by hand outside
// scripts/test they are skipped.
#include "platform/libsecret_secret_store.hpp"

#include <libsecret/secret.h>

#include <map>
#include <optional>
#include <string>

#include "platform/secret_store_support.hpp"
#include "platform/test_keyring.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using qs::test::child_passed;
using qs::test::fails_with;
using qs::test::holds;
using qs::test::run_child_test;
using qs::test::succeeds;
using Kind = SecretStoreErrorKind;

// Goes into a child's command line after `dbus-run-session`, for the test that needs a keyring it
// may lock.
const std::string kTestSession = std::string(QS_SOURCE_DIR) + "/scripts/test-session";

// The process id keeps test processes that share a keyring apart. Within one process the same
// `what` gives the same name again, so each test passes its own.
std::string unique_name(const char* what) { return std::string("QsTest_") + what + "_" + std::to_string(::getpid()); }

std::size_t count(GList* list) { return g_list_length(list); }
using qs::test::TestKeyring;

class LibsecretStoreTest : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
  // check of their own.
  void SetUp() override {
    if (!qs::test::test_keyring_promised()) GTEST_SKIP() << qs::test::kNoKeyringSkip;
  }
  LibsecretSecretStore store_;
  SecretBytes key_ = qs::test::bytes_of({0, 0x10, 0x20, 0xff});
};

TEST_F(LibsecretStoreTest, StoresOneLabelledItemInTheDefaultCollection) {
  TestKeyring keyring;
  ASSERT_TRUE(keyring.ok());
  const std::string name = unique_name("Placed");
  ASSERT_TRUE(succeeds(store_.store(name, key_.span())));
  // The repeat is deliberate: a second store under one name must replace the first item, or the
  // count below would be 2.
  ASSERT_TRUE(succeeds(store_.store(name, key_.span())));

  GList* items = keyring.items(name);
  ASSERT_EQ(count(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  // `rfind` from position 0 is a prefix test. The added slash stops a sibling collection from
  // matching: an item under `/c/login2/` begins with `/c/login` but not with `/c/login/`.
  EXPECT_EQ(path.rfind(keyring.collection_path() + "/", 0), 0u) << path << " not in " << keyring.collection_path();
  // libsecret hands the caller a copy of the label and a reference to the attribute table, hence
  // the `g_free` and the unref below.
  gchar* label = secret_item_get_label(item);
  EXPECT_EQ(std::string(label), "Quillstave local pad key (" + name + ")");
  g_free(label);
  GHashTable* attrs = secret_item_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, kSecretFormatAttribute.data())),
               kSecretFormatRawBytes.data());
  g_hash_table_unref(attrs);
  TestKeyring::free_items(items);
  EXPECT_TRUE(succeeds(store_.remove(name)));
}

TEST_F(LibsecretStoreTest, ItemsOfOneNameThatDifferAreAnErrorUntilAStoreSettlesThem) {
  TestKeyring keyring;
  ASSERT_TRUE(keyring.ok());
  const std::string name = unique_name("Twice");
  ASSERT_TRUE(succeeds(store_.store(name, key_.span())));
  // Adds an item beside the stored one, which `store` would have replaced. The name now has two
  // items with equal bytes, and loading still works.
  keyring.add_raw_item(name, key_.clone());
  EXPECT_TRUE(holds(store_, name, key_)) << "two equal copies are one value";

  const SecretBytes other = qs::test::bytes_of({9, 9});
  // Now three items share the name: two with the bytes of `key_` and one with {9, 9}. The store
  // can't tell which is right, so `load` must fail with an error that says so and not pick one.
  keyring.add_raw_item(name, other);
  const auto loaded = store_.load(name);
  ASSERT_TRUE(fails_with(loaded, Kind::Other));
  EXPECT_NE(loaded.error().text.find("different values"), std::string::npos) << loaded.error().text;

  // Storing is the way out of the conflict: it must leave one item with the new value, whatever
  // number was there before.
  ASSERT_TRUE(succeeds(store_.store(name, other.span())));
  EXPECT_TRUE(holds(store_, name, other));
  GList* items = keyring.items(name);
  EXPECT_EQ(count(items), 1u);
  TestKeyring::free_items(items);
  ASSERT_TRUE(succeeds(store_.remove(name)));
  items = keyring.items(name);
  EXPECT_EQ(count(items), 0u);
  TestKeyring::free_items(items);
}

// ---- unreachable bus or service: child processes with their own environment ----

TEST(LibsecretStoreChild, DISABLED_Unreachable) {
  // The DISABLED_ prefix keeps this out of ordinary runs, and the check also skips it when
  // disabled tests are run by hand without the parent's environment.
  if (!qs::test::is_child("unreachable")) GTEST_SKIP() << "runs as a child of LibsecretStoreUnreachable tests";
  const char* expected = std::getenv("QS_EXPECT_CAUSE");
  LibsecretSecretStore store(std::chrono::milliseconds(500));
  const SecretBytes key = qs::test::bytes_of({1});
  const std::string name = "PadFekV1_00112233445566778899aabbccddeeff";
  const SecretStoreResult<SecretBytes> loaded = store.load(name);
  const SecretStoreResult<void> stored = store.store(name, key.span());
  const SecretStoreResult<void> removed = store.remove(name);
  EXPECT_TRUE(fails_with(loaded, Kind::Unavailable));
  EXPECT_TRUE(fails_with(stored, Kind::Unavailable));
  EXPECT_TRUE(fails_with(removed, Kind::Unavailable));
  // A null pointer passed to `find` below would be undefined behaviour, so a missing variable has
  // to end the test here.
  ASSERT_NE(expected, nullptr);
  for (const SecretStoreError* e : {&loaded.error(), &stored.error(), &removed.error()})
    EXPECT_NE(e->text.find(expected), std::string::npos) << e->text;
}

TEST(LibsecretStoreUnreachable, NoSessionBusDeadSocketOrAutolaunchIsUnavailable) {
  qs::test::TempDir dir;
  // An empty runtime folder holds no `bus` socket, so a client that falls back to the one in
  // XDG_RUNTIME_DIR finds nothing. Without this the "unset" case could reach the real session bus
  // of whoever runs the tests.
  const std::string runtime = (dir / "runtime").string();
  std::filesystem::create_directories(runtime);
  struct Case {
    const char* label;
    std::optional<std::string> address;
    std::string cause;
  };
  // `nullopt` takes the variable out of the child's environment, while "" leaves it set but empty;
  // the two are separate cases. Each cause is looked for as a substring, so `connect: ` leaves the
  // system's own error text after it open.
  const Case cases[] = {
      {"unset", std::nullopt, "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"},
      {"empty", "", "no D-Bus session bus"},
      {"dead socket", "unix:path=" + (dir / "no-bus-here").string(), "connect: "},
      {"autolaunch", "autolaunch:", "asks for a bus to be launched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto run = run_child_test("LibsecretStoreChild.DISABLED_Unreachable", "unreachable",
                                    {{"DBUS_SESSION_BUS_ADDRESS", c.address},
                                     {"XDG_RUNTIME_DIR", runtime},
                                     {"DISPLAY", std::nullopt},
                                     {"QS_EXPECT_CAUSE", c.cause}});
    EXPECT_TRUE(child_passed(run, "LibsecretStoreChild.DISABLED_Unreachable"));
  }
}

// A bus on which something owns the Secret Service's name but never answers.
TEST(LibsecretStoreChild, DISABLED_ServiceThatNeverAnswers) {
  if (!qs::test::is_child("silent-service")) GTEST_SKIP() << "runs as a child of LibsecretStoreUnreachable tests";
  GError* error = nullptr;
  // This call makes a new connection, not the process-wide one that `g_bus_get_sync` shares, so
  // the filter below touches only its traffic. The message bus flag makes GDBus say Hello to the
  // bus, without which the bus would not accept the name request.
  GDBusConnection* silent =
      g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  ASSERT_NE(silent, nullptr) << error->message;
  // Drops every call it receives, so no reply ever comes.
  g_dbus_connection_add_filter(
      silent,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        // A filter owns the message it is given: to drop it, it must release it and return null.
        // Only incoming method calls are dropped, since the reply to RequestName comes through
        // here too and has to reach the waiting call. GDBus runs filters on its worker thread, so
        // calls are swallowed even while the test thread is blocked in `load`.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  // The name is requested after the filter is in place, so no call to the service can arrive
  // unfiltered.
  GVariant* reply = g_dbus_connection_call_sync(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  ASSERT_EQ(result, 1u) << "did not become the primary owner";

  // The limit appears in the expected message below as "300 ms"; change the two together.
  LibsecretSecretStore store(std::chrono::milliseconds(300));
  const auto loaded = store.load("PadFekV1_00");
  ASSERT_TRUE(fails_with(loaded, Kind::Unavailable));
  EXPECT_NE(loaded.error().text.find("no answer from the Secret Service within 300 ms"), std::string::npos)
      << loaded.error().text;
  g_object_unref(silent);
}

TEST(LibsecretStoreUnreachable, ServiceThatNeverAnswersIsUnavailableAfterTheTimeLimit) {
  if (!qs::test::test_keyring_promised()) GTEST_SKIP() << qs::test::kNoKeyringSkip;
  // `dbus-run-session` gives the child a fresh bus. On the bus of the test keyring the service's
  // name would already be taken, and the request, which does not queue, would fail.
  const auto run = run_child_test("LibsecretStoreChild.DISABLED_ServiceThatNeverAnswers", "silent-service", {},
                                  {"dbus-run-session", "--"});
  EXPECT_TRUE(child_passed(run, "LibsecretStoreChild.DISABLED_ServiceThatNeverAnswers"));
}

// ---- a keyring of its own: locked, or none at all ----

TEST(LibsecretStoreChild, DISABLED_LockedKeyring) {
  if (!qs::test::is_child("locked-keyring")) GTEST_SKIP() << "runs as a child of LibsecretStoreLocked tests";
  ASSERT_TRUE(qs::test::test_keyring_promised()) << "scripts/test-session did not start a keyring";
  LibsecretSecretStore store;
  const std::string name = "PadFekV1_0123456789abcdef0123456789abcdef";
  const SecretBytes key = qs::test::bytes_of({1, 2, 3, 4});
  const SecretBytes other = qs::test::bytes_of({5, 6});
  // The item has to be stored before the lock, because storing into a locked keyring is refused,
  // as checked further down.
  ASSERT_TRUE(succeeds(store.store(name, key.span())));
  ASSERT_TRUE(holds(store, name, key));

  TestKeyring keyring;
  ASSERT_TRUE(keyring.ok());
  ASSERT_TRUE(keyring.lock());

  const auto loaded = store.load(name);
  ASSERT_TRUE(fails_with(loaded, Kind::Unavailable));
  EXPECT_NE(loaded.error().text.find("locked"), std::string::npos) << loaded.error().text;
  // Covers both ways to store: over an existing item and under a new name. Both calls run before
  // the first check, and neither may change the keyring.
  for (const auto& stored : {store.store(name, other.span()), store.store("PadFekV1_new", other.span())}) {
    ASSERT_TRUE(fails_with(stored, Kind::Unavailable));
    EXPECT_NE(stored.error().text.find("the default keyring is locked"), std::string::npos) << stored.error().text;
  }
  EXPECT_TRUE(fails_with(store.remove(name), Kind::Unavailable));
  // Removing an absent name succeeds even while the keyring is locked; only a name that has an
  // item runs into the lock.
  EXPECT_TRUE(succeeds(store.remove("PadFekV1_new"))) << "nothing of that name to remove";

  // The item is still there, locked, and alone.
  GList* items = keyring.items(name);
  // One item shows that the refused `remove` did not delete it and the refused `store` did not add
  // a second.
  ASSERT_EQ(count(items), 1u);
  EXPECT_TRUE(secret_item_get_locked(static_cast<SecretItem*>(items->data)));
  TestKeyring::free_items(items);
}

TEST(LibsecretStoreLocked, LockedKeyringIsUnavailableAndKeepsTheItem) {
  if (!qs::test::test_keyring_promised()) GTEST_SKIP() << qs::test::kNoKeyringSkip;
  // The wrapper script starts a keyring on the child's own bus, so locking it can't disturb tests
  // that use the shared one.
  const auto run = run_child_test("LibsecretStoreChild.DISABLED_LockedKeyring", "locked-keyring", {},
                                  {"dbus-run-session", "--", kTestSession, "--exec"});
  EXPECT_TRUE(child_passed(run, "LibsecretStoreChild.DISABLED_LockedKeyring"));
}

// A bus whose Secret Service is started on demand and has no unlocked default keyring.
TEST(LibsecretStoreChild, DISABLED_NoDefaultKeyring) {
  if (!qs::test::is_child("no-default-keyring")) GTEST_SKIP() << "runs as a child of LibsecretStoreLocked tests";
  LibsecretSecretStore store;
  const SecretBytes key = qs::test::bytes_of({1});
  const auto stored = store.store("PadFekV1_00", key.span());
  ASSERT_TRUE(fails_with(stored, Kind::Unavailable));
  // Reading differs from storing here: with no item of that name the answer is NotFound, not
  // Unavailable, so a caller can tell an absent key from an unreachable service.
  const auto loaded = store.load("PadFekV1_00");
  EXPECT_TRUE(fails_with(loaded, Kind::NotFound)) << "nothing was stored";
}

TEST(LibsecretStoreLocked, NoUnlockedDefaultKeyringIsUnavailableWithoutAPrompt) {
  if (!qs::test::test_keyring_promised()) GTEST_SKIP() << qs::test::kNoKeyringSkip;
  qs::test::TempDir home;
  // HOME and XDG_DATA_HOME point at an empty folder, so the service started on this bus finds no
  // keyring files of the user. With DISPLAY removed, no prompt can appear on an X display.
  const auto run = run_child_test(
      "LibsecretStoreChild.DISABLED_NoDefaultKeyring", "no-default-keyring",
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", home.path().string()}, {"DISPLAY", std::nullopt}},
      {"dbus-run-session", "--"});
  EXPECT_TRUE(child_passed(run, "LibsecretStoreChild.DISABLED_NoDefaultKeyring"));
}

}  // namespace
}  // namespace qs
