// The desktop opener through the real command runner: addresses reach the
// default handler whole, folders go to the file manager over D-Bus, and to the
// default folder application when no file manager answers there.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "support/file_helpers.hpp"
#include "support/invoke_client.hpp"
#include "support/temp_dir.hpp"
#include "vault_ops/edit/edit_session_fixture.hpp"

namespace qs {
namespace {

using test::read_text;

namespace fs = std::filesystem;

// The file's text once it ends a line. The application runs on its own
// after the launch returns, slowly on a loaded machine: the wait is generous.
std::string wait_for_text(const fs::path& p) {
  (void)test::eventually(
      [&] {
        const std::string text = read_text(p);
        return !text.empty() && text.back() == '\n';
      },
      std::chrono::seconds(30));
  return read_text(p);
}

// Private XDG folders where one fake application handles the given types,
// writing its arguments to recorded.txt, then running `then` (shell lines,
// its argument in "$1"). `field` is the Exec key's field code: %u for a URI,
// %f for a local file's path.
class FakeDesktop {
 public:
  explicit FakeDesktop(const std::string& mime_types, const std::string& field = "%u", const std::string& then = "") {
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    const fs::path handler = dir_ / "handler";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir_ / "recorded.txt").string() << "'\n"
                           << then;
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(dir_ / "data/applications/fake-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake\nExec=" << handler.string() << " " << field
        << "\nMimeType=" << mime_types << "\nNoDisplay=true\n";
    std::ofstream mimeapps(dir_ / "config/mimeapps.list");
    mimeapps << "[Default Applications]\n";
    std::string types = mime_types;
    for (std::size_t at; (at = types.find(';')) != std::string::npos; types.erase(0, at + 1))
      mimeapps << types.substr(0, at) << "=fake-handler.desktop\n";
  }
  test::InvokeEnv env() const {
    return {{"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"QUILLSTAVE_TEST_VOLUMES", ""},
            {"QUILLSTAVE_SECRET_STORE", "file"}};
  }
  std::string recorded() const { return wait_for_text(dir_ / "recorded.txt"); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

// org.freedesktop.FileManager1 on the session bus, answering ShowFolders.
class FakeFileManager {
 public:
  FakeFileManager() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return owned_ || failed_; });
  }
  ~FakeFileManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<std::string> shown() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !shown_.empty(); });
    return shown_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowFolders'>"
      "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
      "</method></interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (g_strcmp0(method, "ShowFolders") == 0) {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(fm->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
      fm->changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint object = 0, name = 0;
    if (node) {
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      name = g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* fm = static_cast<FakeFileManager*>(self);
            std::lock_guard lock(fm->mutex_);
            fm->owned_ = true;
            fm->changed_.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* fm = static_cast<FakeFileManager*>(self);
            std::lock_guard lock(fm->mutex_);
            fm->failed_ = true;
            fm->changed_.notify_all();
          },
          this, nullptr);
    } else {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    }
    if (!failed_) g_main_loop_run(loop_);
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(std::exchange(loop_, nullptr));
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false, failed_ = false;
  std::vector<std::string> shown_;
};

TEST(GioOpener, AnAddressReachesTheDefaultHandlerWhole) {
  FakeDesktop desktop("x-scheme-handler/https;x-scheme-handler/http;");
  test::InvokeClient runner(desktop.env());
  const std::string address = "https://example.test/a?x=1&y=two;rm -rf ~&z='q'";
  auto r = runner.call("open_external_url_cmd", {{"url", address}});
  ASSERT_TRUE(r.ok) << r.err.value_or("");
  EXPECT_EQ(desktop.recorded(), address + "\n");
}

TEST(GioOpener, AFolderGoesToTheFileManagerOverDBus) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (scripts/test runs one)";
  FakeFileManager manager;
  ASSERT_TRUE(manager.owned()) << "the fake file manager could not own its name";
  FakeDesktop desktop("inode/directory;");
  const fs::path folder = desktop.dir() / "my vault's files";
  fs::create_directories(folder);
  test::InvokeClient runner(desktop.env());
  auto r = runner.call("open_in_explorer", {{"target", folder.string()}});
  ASSERT_TRUE(r.ok) << r.err.value_or("");
  gchar* expected = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.shown(), std::vector<std::string>{expected});
  g_free(expected);
}

TEST(GioOpener, WithoutAFileManagerOnTheBusTheDefaultFolderApplicationShowsIt) {
  FakeDesktop desktop("inode/directory;");
  const fs::path folder = desktop.dir() / "out";
  fs::create_directories(folder);
  // A bus that can't be reached: no file manager answers there.
  auto env = desktop.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (desktop.dir() / "no-bus").string();
  test::InvokeClient runner(env);
  auto r = runner.call("open_in_explorer", {{"target", folder.string()}});
  ASSERT_TRUE(r.ok) << r.err.value_or("");
  // GIO hands a local folder to the application as its path or its URI.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  const std::string recorded = desktop.recorded();
  EXPECT_TRUE(recorded == std::string(uri) + "\n" || recorded == folder.string() + "\n") << recorded;
  g_free(uri);
}

// No file manager on the bus, no application for folders, and xdg-open with
// no way to show one (no display, no browser): the command says why.
TEST(GioOpener, WhenNothingCanShowAFolderTheCommandSaysWhy) {
  FakeDesktop desktop("text/plain;");
  const fs::path folder = desktop.dir() / "out";
  fs::create_directories(folder);
  auto env = desktop.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (desktop.dir() / "no-bus").string();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["BROWSER"] = std::nullopt;
  test::InvokeClient runner(env);
  auto r = runner.call("open_in_explorer", {{"target", folder.string()}});
  ASSERT_FALSE(r.ok);
  const std::string text = r.err.value_or("");
  EXPECT_TRUE(text.starts_with("show folder '" + folder.string() + "': no file manager answered (")) << text;
  EXPECT_NE(text.find("xdg-open: exit status"), std::string::npos) << text;
}

// A key drive and a vault on one folder, both inside the desktop's folder,
// made through a runner with the desktop's real opener; the vault's file
// 0x99 holds `content` under `name`.
class DesktopVault {
 public:
  DesktopVault(const FakeDesktop& desktop, const std::string& name, const std::string& content)
      : usb_(desktop.dir() / "usb"), loc_(desktop.dir() / "store"), runner_(env_of(desktop, usb_)) {
    fs::create_directories(usb_);
    fs::create_directories(loc_);
    const test::TestKeyFile key = test::write_key_file(key_path(), {});
    auto keys = IntegrityKeys::derive(key.tail());
    if (!keys) return;
    keys_ = std::move(*keys);
    if (!runner_.call("dongle_scan_now").ok) return;
    auto created = runner_.call(
        "create_vault_cmd",
        {{"req",
          {{"name", "v"},
           {"locations", {{{"kind", 0}, {"locator", loc_.string()}, {"display_name", "s"}, {"active", true}}}}}}});
    if (!created.ok) return;
    vault_ = (*created.ok)["vault_id"].get<std::uint64_t>();
    test::seal_vault_file(key_path(), *keys_, {loc_}, vault_, 0x99, 0x1, name, test::bytes_of(content));
  }
  // Whether the drive and the vault were made.
  bool ready() const { return keys_ && vault_ != 0; }
  test::InvokeClient& runner() { return runner_; }
  test::InvokeJson file() const { return {{"vaultId", vault_}, {"fileObjectIdHex", "99"}}; }
  // The file's current content in the vault.
  std::optional<std::vector<std::uint8_t>> content() const {
    return test::open_vault_file(key_path(), *keys_, loc_, vault_, 0x99);
  }

 private:
  static test::InvokeEnv env_of(const FakeDesktop& desktop, const fs::path& usb) {
    auto env = desktop.env();
    env["QUILLSTAVE_TEST_VOLUMES"] = usb.string();
    return env;
  }
  fs::path key_path() const { return usb_ / ".USBKEY01.dat"; }

  fs::path usb_, loc_;
  test::InvokeClient runner_;
  std::unique_ptr<IntegrityKeys> keys_;
  std::uint64_t vault_ = 0;
};

// An edit session's working copy goes to the default application of its
// type, as its URI or its path, through the runner's real opener.
TEST(GioOpener, AWorkingCopyGoesToTheDefaultApplicationOfItsType) {
  FakeDesktop desktop("text/plain;");
  DesktopVault vault(desktop, "plan; rm -rf ~.txt", "text");
  ASSERT_TRUE(vault.ready());
  auto started = vault.runner().call("start_edit_session", vault.file());
  ASSERT_TRUE(started.ok) << started.err.value_or("");
  const fs::path working = (*started.ok)["working_path"].get<std::string>();
  EXPECT_EQ(working.extension(), ".txt");
  gchar* uri = g_filename_to_uri(working.c_str(), nullptr, nullptr);
  const std::string recorded = desktop.recorded();
  EXPECT_TRUE(recorded == std::string(uri) + "\n" || recorded == working.string() + "\n") << recorded;
  g_free(uri);
  EXPECT_TRUE(vault.runner().call("stop_edit_session", vault.file()).ok);
}

// An editor started by the real opener that saves as many do: the new
// content written beside the working copy, the copy removed, the new file
// renamed in its place. The session writes that save back.
TEST(GioOpener, AnEditorThatSavesBesideAndRenamesOverIsWrittenBack) {
  FakeDesktop desktop("text/plain;", "%f",
                      "printf 'saved by the editor' > \"$1.part\"\nrm -f \"$1\"\nsleep 0.2\n"
                      "mv -f \"$1.part\" \"$1\"\nprintf 'saved\\n' > \"$0.done\"\n");
  DesktopVault vault(desktop, "notes.txt", "before");
  ASSERT_TRUE(vault.ready());
  auto started = vault.runner().call("start_edit_session", vault.file());
  ASSERT_TRUE(started.ok) << started.err.value_or("");
  const fs::path working = (*started.ok)["working_path"].get<std::string>();
  EXPECT_EQ(desktop.recorded(), working.string() + "\n") << "the editor was given the working copy's path";
  // The editor has saved once its mark is there; the write-back follows
  // after the watcher's quiet time.
  EXPECT_EQ(wait_for_text(desktop.dir() / "handler.done"), "saved\n");
  ASSERT_TRUE(test::eventually(
      [&] {
        auto list = vault.runner().call("list_edit_sessions");
        return list.ok && list.ok->size() == 1 && !(*list.ok)[0]["last_sync_unix"].is_null();
      },
      std::chrono::seconds(60)))
      << "the save was never written back";
  ASSERT_TRUE(vault.runner().call("stop_edit_session", vault.file()).ok);
  auto content = vault.content();
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, test::bytes_of("saved by the editor"));
}

}  // namespace
}  // namespace qs
