// The fake's switches: injected failures change nothing and pass, planted values
// are of the wrong type.
#include "platform/memory_secret_store.hpp"

#include "platform/secret_store_support.hpp"

namespace qs {
namespace {

using qs::test::fails_with;
using qs::test::holds;
using qs::test::succeeds;
using Kind = SecretStoreErrorKind;

TEST(MemorySecretStore, InjectedFailureHasTheChosenKindAndChangesNothing) {
  const SecretBytes key = qs::test::bytes_of({1, 2, 3});
  const SecretBytes other = qs::test::bytes_of({4, 5});
  for (Kind kind : {Kind::NotFound, Kind::WrongType, Kind::Unavailable, Kind::Other}) {
    SCOPED_TRACE(std::string(secret_store_error_kind_name(kind)));
    MemorySecretStore store;
    ASSERT_TRUE(succeeds(store.store("v", key.span())));
    // Three faults for the three calls that follow, one each. The load inside `holds` is the
    // fourth call and must get through, returning {1, 2, 3} and not the {4, 5} of the refused
    // store.
    store.fail_next(kind, 3);
    EXPECT_TRUE(fails_with(store.load("v"), kind));
    EXPECT_TRUE(fails_with(store.store("v", other.span()), kind));
    EXPECT_TRUE(fails_with(store.remove("v"), kind));
    // The fault has passed: the value is the one from before.
    EXPECT_TRUE(holds(store, "v", key));
    // Only the first store counts; the one that met the fault must not.
    EXPECT_EQ(store.store_count(), 1u);
  }
}

TEST(MemorySecretStore, FailureCanBeAimedAtOneOperation) {
  MemorySecretStore store;
  const SecretBytes key = qs::test::bytes_of({1, 2, 3});
  ASSERT_TRUE(succeeds(store.store("v", key.span())));
  // The single fault waits for a load: storing and removing "w" neither fail nor use it up, so the
  // load of "v" still meets it.
  store.fail_next(Kind::Unavailable, 1, SecretStoreOp::Load);
  EXPECT_TRUE(succeeds(store.store("w", key.span())));
  EXPECT_TRUE(succeeds(store.remove("w")));
  const auto failed = store.load("v");
  ASSERT_TRUE(fails_with(failed, Kind::Unavailable));
  EXPECT_EQ(failed.error().text, "read secret 'v' from memory: injected failure (unavailable)");
  EXPECT_TRUE(holds(store, "v", key));
}

TEST(MemorySecretStore, ClearedFailuresDoNotFire) {
  MemorySecretStore store;
  store.fail_next(Kind::Other, 5);
  store.clear_failures();
  // NotFound is the empty store's own answer. Had one of the five faults survived, the kind would
  // be Other.
  EXPECT_TRUE(fails_with(store.load("v"), Kind::NotFound));
}

}  // namespace
}  // namespace qs
