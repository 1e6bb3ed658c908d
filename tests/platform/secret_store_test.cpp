// The table of store behaviour that every secret store passes: the in-memory
// fake, the file store, and the desktop keyring (inside scripts/test).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_secret_store.hpp"
#include "platform/libsecret_secret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/secret_store_support.hpp"
#include "platform/test_keyring.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using qs::test::fails_with;
using qs::test::holds;
using qs::test::succeeds;
using Kind = SecretStoreErrorKind;

// One store under test, with the store's own way to plant a value of the wrong type.
class Harness {
 public:
  // Tests hold a harness as a Harness pointer, so the virtual destructor is what lets
  // LibsecretHarness clean up its keyring items.
  virtual ~Harness() = default;
  virtual SecretStore& store() = 0;
  // Leaves something under the name that load must report as WrongType. Called before any store()
  // on that name, so an implementation must itself create whatever the item needs around it.
  virtual void plant_wrong_type(const std::string& name) = 0;
  // Empty when the store can be used here; otherwise why the test is skipped.
  virtual std::string skip_reason() const { return {}; }

  // A name that no other test, and no other test process, uses at the same time.
  std::string fresh_name() {
    // The counter is shared by the harnesses of this process and the process id separates parallel
    // processes. Process 4711 gives QsTest_4711_0, then QsTest_4711_1. The result holds just
    // letters, digits and underscores, unlike the names that InvalidNamesAreRefused lists.
    static std::atomic<int> counter{0};
    names_.push_back("QsTest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    return names_.back();
  }

 protected:
  // Names handed out so far, kept for a harness whose values outlive the test and must be removed
  // at its end.
  std::vector<std::string> names_;
};

class MemoryHarness final : public Harness {
 public:
  SecretStore& store() override { return store_; }
  void plant_wrong_type(const std::string& name) override { store_.plant_wrong_type(name); }

 private:
  MemorySecretStore store_;
};

// Works in a temporary directory of its own, so values of one test are not seen by the next and
// need no removal by name.
class FileHarness final : public Harness {
 public:
  FileHarness() : store_(dir_ / "data" / "quillstave" / "secrets") {}
  SecretStore& store() override { return store_; }
  // A symbolic link under the value's name, to a file outside the folder.
  void plant_wrong_type(const std::string& name) override {
    // The wrong-type tests plant before they store anything, so the folder may not exist yet.
    std::filesystem::create_directories(store_.folder());
    const auto outside = dir_ / ("outside-" + name);
    std::FILE* f = std::fopen(outside.c_str(), "w");
    // On failure this leaves only plant_wrong_type; the calling test goes on and fails at its own
    // checks.
    ASSERT_NE(f, nullptr);
    std::fputs("text", f);
    std::fclose(f);
    std::filesystem::create_symlink(outside, store_.folder() / name);
  }

 private:
  // Must stay above store_: members are built in order of declaration, and the path of store_ is
  // made from dir_.
  qs::test::TempDir dir_;
  FileSecretStore store_;
};

class LibsecretHarness final : public Harness {
 public:
  // The keyring outlives the harness, so each name handed out is removed here, stored or not;
  // removing an absent name succeeds. The skip check keeps a run without the promised keyring from
  // touching the user's own one.
  ~LibsecretHarness() override {
    if (skip_reason().empty())
      for (const auto& name : names_) (void)store_.remove(name);
  }
  SecretStore& store() override { return store_; }
  std::string skip_reason() const override { return qs::test::test_keyring_promised() ? "" : qs::test::kNoKeyringSkip; }

  // An item of our schema and name whose format mark is missing.
  void plant_wrong_type(const std::string& name) override {
    // Goes through a second, plain connection, because the item must lack the mark that tells raw
    // bytes from other content. Passing nullopt leaves the attribute out altogether, which differs
    // from an empty one.
    qs::test::TestKeyring keyring;
    ASSERT_TRUE(keyring.ok());
    keyring.add_item(name, "text", std::nullopt);
  }

 private:
  LibsecretSecretStore store_;
};

// Holds a factory and not a harness, so that each test starts with a new store and a run that
// skips has built nothing beforehand.
struct Backend {
  std::string label;
  std::function<std::unique_ptr<Harness>()> make;
};

// Found by GoogleTest through the namespace of Backend; a failure then shows the label and not a
// dump of the object's bytes.
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.label; }

// Runs each test below once per backend. A test reaches the store through the harness, so its body
// holds for all three alike.
class SecretStoreTable : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    harness_ = GetParam().make();
    // The harness must exist before it can be asked. A skip in SetUp also keeps the test body from
    // running.
    if (auto reason = harness_->skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  SecretStore& store() { return harness_->store(); }
  std::string fresh_name() { return harness_->fresh_name(); }

  std::unique_ptr<Harness> harness_;
};

// Built once on first use and shared by reference, so tests must compare with it and not change
// it.
const SecretBytes& key_a() {
  // A 32-byte key with the bytes that text handling would trip on.
  static const SecretBytes k = [] {
    SecretBytes b(32);
    // The cast wraps at 256: i = 1 gives 37 + 240 = 277, stored as 0x15. The two ends are
    // overwritten below with a zero, which would end a C string, and 0xff, which never occurs in
    // UTF-8.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 0xf0);
    b[0] = 0x00;
    b[31] = 0xff;
    return b;
  }();
  return k;
}

TEST_P(SecretStoreTable, LoadOfAbsentNameIsNotFound) {
  EXPECT_TRUE(fails_with(store().load(fresh_name()), Kind::NotFound));
}

TEST_P(SecretStoreTable, StoreThenLoadGivesTheBytes) {
  // A lone zero byte would come back as an empty value if a store measured it as a C string.
  const SecretBytes one = qs::test::bytes_of({0x00});
  for (const SecretBytes* value : {&key_a(), &one}) {
    const std::string name = fresh_name();
    ASSERT_TRUE(succeeds(store().store(name, value->span())));
    EXPECT_TRUE(holds(store(), name, *value));
  }
}

TEST_P(SecretStoreTable, StoreReplacesTheValue) {
  const std::string name = fresh_name();
  ASSERT_TRUE(succeeds(store().store(name, key_a().span())));
  // Three bytes over 32: a store that overwrote without truncating would still hold the old tail,
  // and holds() would see 32 bytes.
  const SecretBytes b = qs::test::bytes_of({1, 2, 3});
  ASSERT_TRUE(succeeds(store().store(name, b.span())));
  EXPECT_TRUE(holds(store(), name, b));
}

TEST_P(SecretStoreTable, RemoveThenLoadIsNotFound) {
  const std::string name = fresh_name();
  ASSERT_TRUE(succeeds(store().store(name, key_a().span())));
  ASSERT_TRUE(succeeds(store().remove(name)));
  EXPECT_TRUE(fails_with(store().load(name), Kind::NotFound));
}

// Removal is idempotent, which the clean-up in LibsecretHarness relies on.
TEST_P(SecretStoreTable, RemoveOfAbsentNameSucceeds) { EXPECT_TRUE(succeeds(store().remove(fresh_name()))); }

TEST_P(SecretStoreTable, ValuesOfOtherNamesAreLeftAlone) {
  const std::string a = fresh_name(), b = fresh_name();
  const SecretBytes other = qs::test::bytes_of({9, 8, 7});
  ASSERT_TRUE(succeeds(store().store(a, key_a().span())));
  ASSERT_TRUE(succeeds(store().store(b, other.span())));
  // Removes the first of two values, so a removal that matched too widely would take b along.
  ASSERT_TRUE(succeeds(store().remove(a)));
  EXPECT_TRUE(holds(store(), b, other));
}

TEST_P(SecretStoreTable, WrongTypeValueIsReportedAndCanBeRemoved) {
  const std::string name = fresh_name();
  harness_->plant_wrong_type(name);
  // WrongType must stay distinct from NotFound: something is there, yet it is no value of this
  // store. Removal must work all the same, or the name would stay blocked.
  EXPECT_TRUE(fails_with(store().load(name), Kind::WrongType));
  ASSERT_TRUE(succeeds(store().remove(name)));
  EXPECT_TRUE(fails_with(store().load(name), Kind::NotFound));
}

TEST_P(SecretStoreTable, StoreOverWrongTypeValueReplacesIt) {
  const std::string name = fresh_name();
  harness_->plant_wrong_type(name);
  // No removal comes first: store() itself has to displace the planted item, and the load that
  // follows must not meet it again.
  ASSERT_TRUE(succeeds(store().store(name, key_a().span())));
  EXPECT_TRUE(holds(store(), name, key_a()));
}

// Each operation must answer Other, even load and remove, which would otherwise give NotFound and
// success for an absent name. The name check therefore has to come before the lookup.
TEST_P(SecretStoreTable, InvalidNamesAreRefused) {
  // Covers path steps, dots, white space, control characters, non-ASCII and one character too
  // many. The explicit length 5 keeps the embedded zero and the x after it; without it the string
  // would end at "nul", a valid name.
  const std::vector<std::string> names = {"",
                                          "a/b",
                                          "..",
                                          "../escape",
                                          ".",
                                          "/abs",
                                          "a.b",
                                          "with space",
                                          "tab\t",
                                          "line\n",
                                          std::string("nul\0x", 5),
                                          "\xc3\xbc",
                                          std::string(kMaxSecretNameLength + 1, 'a')};
  for (const auto& name : names) {
    // PrintToString escapes tabs, line ends and zero bytes, so the failing name stays readable.
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_TRUE(fails_with(store().store(name, key_a().span()), Kind::Other));
    EXPECT_TRUE(fails_with(store().load(name), Kind::Other));
    EXPECT_TRUE(fails_with(store().remove(name), Kind::Other));
  }
  // The longest valid name is fine.
  std::string longest = fresh_name();
  // Pads with Z up to the exact limit. The harness recorded only the short name, so this test has
  // to remove the long one itself.
  longest.resize(kMaxSecretNameLength, 'Z');
  EXPECT_TRUE(succeeds(store().store(longest, key_a().span())));
  EXPECT_TRUE(succeeds(store().remove(longest)));
}

TEST_P(SecretStoreTable, ValueAboveTheSizeLimitIsRefused) {
  const std::string name = fresh_name();
  const SecretBytes big(kMaxSecretValueSize + 1);
  EXPECT_TRUE(fails_with(store().store(name, big.span()), Kind::Other));
  // A refused value must leave nothing behind, not even a shortened one.
  EXPECT_TRUE(fails_with(store().load(name), Kind::NotFound));
}

// The label becomes the end of the test name, as in
// Stores/SecretStoreTable.StoreReplacesTheValue/File, so labels must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreTable,
                         testing::Values(Backend{"Memory", [] { return std::unique_ptr<Harness>(new MemoryHarness); }},
                                         Backend{"File", [] { return std::unique_ptr<Harness>(new FileHarness); }},
                                         Backend{"Libsecret",
                                                 [] { return std::unique_ptr<Harness>(new LibsecretHarness); }}),
                         [](const testing::TestParamInfo<Backend>& info) { return info.param.label; });

}  // namespace
}  // namespace qs
