#pragma once
// The program's one window: the web view showing the embedded page, and the
// bridge between that page and the application.
//
// Calls from the page arrive on the main loop through one script message
// handler. They are answered only while the view shows the program's own
// page; command bodies run one at a time on the command thread, updates on
// the updater's thread, and every answer and event goes back to the page
// through the main loop. Navigation to any other page is refused; links
// meant for a new window (or clicked with Ctrl or Shift) go to the desktop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "platform/relaunch.hpp"
#include "shell/bridge_call.hpp"
#include "shell/drop_tracker.hpp"
#include "shell/serial_worker.hpp"
#include "shell/updater/updater.hpp"
#include "shell/window/shell_options.hpp"

namespace qs {

class MainWindow;
// A call of the page that waits for its answer (main_window.cpp).
struct PendingReply;

// The application's events, handed to the window's page through the main
// loop from any thread. Until a window is attached (and while the view shows
// no page of the program's own) events are dropped.
class WindowEventSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  // Main loop only.
  void attach(MainWindow* window) { window_ = window; }

 private:
  MainWindow* window_ = nullptr;
};

class MainWindow {
 public:
  // Lives until the process ends.
  MainWindow(Application& application, ShellOptions options, WebKitWebContext* context);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Loads the page and shows the window.
  void show();
  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Main loop only.
  void deliver_event(std::string_view name, const std::string& payload_json);

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self);

  bool page_is_trusted() const;
  void handle_message(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply);
  void handle_shell(const BridgeMessage& message, const PendingReply& pending);
  void check_for_update(const PendingReply& pending);
  void install_update(const BridgeMessage& message, const PendingReply& pending);
  bool decide_navigation(WebKitNavigationPolicyDecision* decision, bool new_window);
  void open_on_desktop(const std::string& uri);
  void call_host(const char* body, GVariant* arguments);
  void send_drag(const DragEvent& event);

  Application& application_;
  ShellOptions options_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::optional<Updater> updater_;
  // Releases offered by the updater's checks, by the id the page was given.
  std::map<std::uint64_t, AvailableUpdate> releases_;
  std::uint64_t next_release_ = 0;
  SpawnRelauncher relauncher_;
  DropTracker drops_;
  guint leave_timer_ = 0;
  // Last: their threads may still run jobs that use the members above.
  std::unique_ptr<SerialWorker> commands_;
  std::unique_ptr<SerialWorker> desktop_;
  std::unique_ptr<SerialWorker> updates_;
};

}  // namespace qs
