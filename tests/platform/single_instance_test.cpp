// One running start per user data folder, on the test's private session bus:
// a later start of the same folder raises the first and ends, another folder
// runs beside it, a released name goes to the next start, and without a bus
// each start runs on its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "demo_mode/demo_fixture.hpp"
#include "platform/single_instance.hpp"

namespace qs {
namespace {

constexpr const char* kId = "com.orvunesolutions.quillstave.test";

std::string bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address ? address : "";
}

// A start that owns its name on a thread of its own, answering on its own main loop.
class RunningStart {
 public:
  explicit RunningStart(const std::string& folder) {
    thread_ = std::thread([this, folder] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      std::optional<SingleInstance> instance;
      instance.emplace(SingleInstance::claim(
          kId, folder, [this] { ++raised_; }, bus()));
      {
        std::lock_guard lock(mutex_);
        role_ = instance->role();
        loop_ = g_main_loop_new(context, FALSE);
      }
      ready_.notify_all();
      g_main_loop_run(loop_);
      instance.reset();  // releases the name
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return loop_ != nullptr; });
  }
  ~RunningStart() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }
  SingleInstance::Role role() {
    std::lock_guard lock(mutex_);
    return role_;
  }
  int raised() const { return raised_; }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  GMainLoop* loop_ = nullptr;
  SingleInstance::Role role_ = SingleInstance::Role::Alone;
  std::atomic<int> raised_{0};
};

TEST(SingleInstance, ALaterStartOfTheSameFolderRaisesTheFirstAndAnotherFolderRunsBeside) {
  if (bus().empty()) GTEST_SKIP() << "no session bus (scripts/test runs one)";
  RunningStart first("/home/ann/.local/share/quillstave");
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary);

  SingleInstance again = SingleInstance::claim(kId, "/home/ann/.local/share/quillstave", {}, bus());
  EXPECT_EQ(again.role(), SingleInstance::Role::Raised) << again.note();
  EXPECT_EQ(first.raised(), 1);

  SingleInstance other = SingleInstance::claim(kId, "/home/bob/.local/share/quillstave", {}, bus());
  EXPECT_EQ(other.role(), SingleInstance::Role::Primary) << other.note();

  // Once the first gives its name up, the next start is the program.
  first.stop();
  SingleInstance next = SingleInstance::claim(kId, "/home/ann/.local/share/quillstave", {}, bus());
  EXPECT_EQ(next.role(), SingleInstance::Role::Primary) << next.note();
  next.release();
  SingleInstance after = SingleInstance::claim(kId, "/home/ann/.local/share/quillstave", {}, bus());
  EXPECT_EQ(after.role(), SingleInstance::Role::Primary) << after.note();
}

TEST(SingleInstance, WithoutASessionBusEachStartRunsOnItsOwn) {
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  SingleInstance alone = SingleInstance::claim(kId, "/x", {});
  EXPECT_EQ(alone.role(), SingleInstance::Role::Alone);
  EXPECT_EQ(alone.note(), "no session bus");
}

TEST(SingleInstance, TheNameIsTheIdAndADigestOfTheFolder) {
  const std::string a = single_instance_name(kId, "/home/ann/.local/share/quillstave");
  EXPECT_TRUE(a.starts_with(std::string(kId) + ".i")) << a;
  EXPECT_EQ(a.size(), std::string(kId).size() + 2 + 16);
  EXPECT_EQ(a, single_instance_name(kId, "/home/ann/.local/share/quillstave"));
  EXPECT_NE(a, single_instance_name(kId, "/home/ann/.local/share/quillstave2"));
  EXPECT_TRUE(g_dbus_is_name(a.c_str()));
}

}  // namespace
}  // namespace qs
