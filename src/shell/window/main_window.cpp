/*
 * Builds the program's one window around a web view and connects the page to the rest of the
 * program. Page messages arrive on the main loop, slow work goes to a worker, and the result is
 * posted back, because widgets, replies and the list of offered releases are touched on the main
 * loop alone. Events, progress and drags go the other way, through call_host, which looks at the
 * page's origin each time. Navigation is decided here too, so the view stays on the program's own
 * pages and other links may go to the desktop.
 */
#include "shell/window/main_window.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/opener.hpp"
#include "shell/bridge_call.hpp"
#include "shell/bridge_script.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/identity.hpp"
#include "shell/origin.hpp"
#include "shell/window/main_loop.hpp"

namespace qs {
namespace {

// Progress of a download reaches the page in pieces of at least this much.
constexpr std::uint64_t kProgressStep = 256 * 1024;
// A leave that no drop follows within this time ends the drag.
constexpr guint kLeaveSettleMs = 60;

// Compact JSON. Bytes that are not valid UTF-8 become replacement characters; the default handler
// would throw instead.
std::string dump(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// A reply the page waits for, with the script context its value is made in.
struct PendingReply {
  // Both pointers are counted references taken by hold() and dropped by finish(). Copies of the
  // struct share them without counting, so each hold() needs exactly one finish(), on whichever
  // path the answer takes.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

namespace {

// The signal handler returns before a worker has its answer, so the reply and the context must be
// kept alive beyond it.
PendingReply hold(WebKitScriptMessageReply* reply, JSCContext* context) {
  return {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
}

// Answers once and lets go of the reply. Main loop only.
void finish(const PendingReply& pending, const Answer& answer) {
  if (answer.ok) {
    // A success reaches the page as a string holding JSON text, such as null or "1.2.3" with its
    // quotes; a failure rejects the page's promise with the message.
    JSCValue* value = jsc_value_new_string(pending.context, answer.text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, utf8_lossy(answer.text).c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// The builder takes over the floating values passed in, and the dictionary returned is floating as
// well: call_host sinks it and lets it go.
GVariant* arguments(std::initializer_list<std::pair<const char*, GVariant*>> values) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : values) g_variant_builder_add(&builder, "{sv}", name, value);
  return g_variant_builder_end(&builder);
}

// The window's icon from the page's favicon, when the page has one.
void set_icon_from_page(GtkWindow* window) {
  const EmbeddedAsset* icon = find_asset(embedded_assets(), "favicon.ico");
  if (!icon) return;
  auto bytes = decompress_asset(*icon);
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The pixbuf belongs to the loader. The window takes its own reference, so the loader can be
    // released below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    // A GdkPixbufLoader has to be closed before its last reference goes, also when a write has
    // failed.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

std::expected<void, std::string> WindowEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // The payload is turned into text on the caller's thread, so the task holds no reference to it,
  // and window_ is read only on the main loop. Success means the event was queued: without a
  // window it is dropped.
  post_to_main_loop([this, name = std::string(name), text = dump(payload)] {
    if (window_) window_->deliver_event(name, text);
  });
  return {};
}

MainWindow::MainWindow(Application& application, ShellOptions options, WebKitWebContext* context)
    : application_(application),
      options_(std::move(options)),
      drops_([this](const DragEvent& event) { send_drag(event); }),
      commands_(std::make_unique<SerialWorker>("qs-commands")),
      desktop_(std::make_unique<SerialWorker>("qs-desktop")),
      updates_(std::make_unique<SerialWorker>("qs-updater")) {
  // Without updater settings this stays empty: a check then answers null and an install fails.
  if (options_.updater) updater_.emplace(*options_.updater);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string asset_pages = std::string(kAssetOrigin) + "/*";
  const std::string dev_pages = std::string(kDevServerOrigin) + "/*";
  // The list ends at its first null, so outside a development build the script goes only into
  // pages of the asset origin.
  const char* allowed[] = {asset_pages.c_str(), options_.development ? dev_pages.c_str() : nullptr, nullptr};
  // Injecting at document start puts the bridge in place before the page's own scripts run; frames
  // inside the page don't get it.
  WebKitUserScript* script = webkit_user_script_new(bridge_user_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(kBridgeHandlerName);
  // The signal is connected before the handler is registered, so no message can arrive without a
  // receiver.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  const gboolean inspectable = options_.automation || options_.development;
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", inspectable, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-write-console-messages-to-stdout", static_cast<gboolean>(options_.automation), nullptr);
  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, hence g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       static_cast<gboolean>(options_.automation), nullptr));
  // The view holds its own references to both objects, so the ones made here are dropped.
  g_object_unref(settings);
  g_object_unref(content);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // The page draws its own menus; WebKit's (Back, Reload...) only in a development build.
  if (!options_.development)
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*) -> gboolean {
                       // TRUE tells WebKit that the menu has been dealt with, so none is shown.
                       return TRUE;
                     }),
                     nullptr);
  // Ours run before the view's own drag handling, which goes on as usual.
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, std::string(kWindowLabel).c_str());
  gtk_window_set_title(GTK_WINDOW(window_), window_title().c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  gtk_widget_set_size_request(window_, kWindowMinWidth, kWindowMinHeight);
  set_icon_from_page(GTK_WINDOW(window_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view's "close" destroys the window; the window's end is the program's.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

void MainWindow::show() {
  webkit_web_view_load_uri(view_, std::string(options_.development ? kDevServerStartUri : kAssetStartUri).c_str());
  gtk_widget_show_all(window_);
}

// Asks about the address the view has now, so the answer can change between a message and its
// reply. Before the first load there is no address and the answer is false.
bool MainWindow::page_is_trusted() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_trusted_origin(uri, options_.development);
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
  std::string text;
  // A value that is not a string goes on as empty text, so the page still gets its answer through
  // the usual path.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  static_cast<MainWindow*>(self)->handle_message(text, jsc_value_get_context(value), reply);
  // Answered here or later: no other handler answers it.
  return TRUE;
}

void MainWindow::handle_message(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply) {
  // Held first, so that every path below, refusals included, ends in finish().
  const PendingReply pending = hold(reply, context);
  auto message = parse_bridge_message(text);
  if (!message) return finish(pending, Answer::failure(message.error()));
  // A page that is not the program's own holds no command at all.
  if (!page_is_trusted()) return finish(pending, untrusted_page_answer(*message));
  // Shell calls use the window and the offered releases and so stay on the main loop. Other
  // commands may take long and run on the command worker; their answer is posted back because
  // finish() belongs to the main loop.
  if (message->kind == BridgeMessage::Kind::Shell) return handle_shell(*message, pending);
  commands_->post([this, message = std::move(*message), pending] {
    Answer answer = answer_command(application_.dispatcher(), application_.app(), message);
    post_to_main_loop([pending, answer = std::move(answer)] { finish(pending, answer); });
  });
}

void MainWindow::handle_shell(const BridgeMessage& message, const PendingReply& pending) {
  if (message.name == "version") return finish(pending, Answer::success(dump(std::string(app_version()))));
  if (message.name == "update_check") return check_for_update(pending);
  if (message.name == "update_install") return install_update(message, pending);
  if (message.name == "relaunch") {
    if (options_.before_relaunch) options_.before_relaunch();
    // When the new process does not start, the page gets the error and this window stays open.
    if (auto started = relauncher_.relaunch(options_.launch); !started)
      return finish(pending, Answer::failure(started.error()));
    finish(pending, Answer::success("null"));
    // The new process has started: this one ends once the answer is out.
    post_to_main_loop([this] { gtk_widget_destroy(window_); });
    return;
  }
  // A shell call with an unknown name gets the same answer as a page without access.
  finish(pending, untrusted_page_answer(message));
}

void MainWindow::check_for_update(const PendingReply& pending) {
  // A build without release endpoints has no updater: nothing is ever newer.
  if (!updater_) return finish(pending, Answer::success("null"));
  // check() waits for the network, so it runs on the updater's worker. Everything that touches
  // releases_ is in the posted task, which is why the map needs no lock.
  updates_->post([this, pending] {
    auto checked = updater_->check();
    post_to_main_loop([this, pending, checked = std::move(checked)] {
      if (!checked) return finish(pending, Answer::failure(checked.error()));
      if (!*checked) return finish(pending, Answer::success("null"));
      // Each offer gets a new number, and the page is told that number instead of the download's
      // address. install_update looks it up, so the page can only choose among releases that a
      // check has found.
      const std::uint64_t id = ++next_release_;
      const AvailableUpdate& update = releases_.emplace(id, **checked).first->second;
      nlohmann::ordered_json info = nlohmann::ordered_json::object();
      info["version"] = update.version;
      // Absent notes and dates are sent as null, so the keys are present in every answer.
      info["notes"] = update.notes ? nlohmann::ordered_json(*update.notes) : nlohmann::ordered_json(nullptr);
      info["pub_date"] = update.pub_date ? nlohmann::ordered_json(*update.pub_date) : nlohmann::ordered_json(nullptr);
      info["release"] = id;
      finish(pending, Answer::success(dump(info)));
    });
  });
}

void MainWindow::install_update(const BridgeMessage& message, const PendingReply& pending) {
  if (!updater_) return finish(pending, Answer::failure("Updater unavailable"));
  // A missing number and an unknown one are treated alike: nothing is installed.
  const auto found = message.release ? releases_.find(*message.release) : releases_.end();
  if (found == releases_.end())
    return finish(pending, Answer::failure("update: this release was not offered by a check; check again"));
  // A copy, because the worker uses it after this method has returned and the map belongs to the
  // main loop.
  const AvailableUpdate update = found->second;
  // The page's numbers are doubles, so the id goes back in that form; a message without one
  // reports under 0.
  const double progress_id = message.progress ? static_cast<double>(*message.progress) : 0;

  // Every progress event goes to the page's handler of this install.
  auto report = [this, progress_id](nlohmann::ordered_json event) {
    post_to_main_loop([this, progress_id, text = dump(event)] {
      call_host("window.__QUILLSTAVE_HOST__.progress(id, event);",
                arguments({{"id", g_variant_new_double(progress_id)}, {"event", g_variant_new_string(text.c_str())}}));
    });
  };
  updates_->post([this, update, report, pending] {
    // The callbacks hold copies of one another's lambdas, so the count is shared by pointer; a
    // plain captured number would differ from copy to copy.
    auto unreported = std::make_shared<std::uint64_t>(0);
    auto flush = [report, unreported] {
      // Keeps a download that ends exactly on a reported piece from sending an empty event.
      if (*unreported == 0) return;
      report({{"event", "Progress"}, {"data", {{"chunkLength", *unreported}}}});
      *unreported = 0;
    };
    UpdateProgress progress;
    progress.started = [report](std::optional<std::uint64_t> length) {
      report(
          {{"event", "Started"},
           {"data", {{"contentLength", length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json(nullptr)}}}});
    };
    progress.progress = [flush, unreported](std::uint64_t chunk) {
      *unreported += chunk;
      // With chunks of 100 KiB, the first two only add up; the third makes 300 KiB, past the 256
      // KiB step, so one event reports 307200 bytes and the count starts again at 0.
      if (*unreported >= kProgressStep) flush();
    };
    progress.finished = [flush, report] {
      // The remainder goes out before "Finished", so the reported lengths add up to all the bytes
      // counted.
      flush();
      report({{"event", "Finished"}});
    };
    // The signature of the bytes is verified after "Finished", so the page may see that event and
    // still receive a failure as its reply.
    auto installed = updater_->download_and_install(update, progress);
    Answer answer = installed ? Answer::success("null") : Answer::failure(installed.error());
    if (installed) fmt::print(stderr, "[updater] installed {}\n", update.version);
    // Posted after the progress events, and tasks run in order, so the reply is sent once those
    // have been handed to the page.
    post_to_main_loop([pending, answer = std::move(answer)] { finish(pending, answer); });
  });
}

void MainWindow::call_host(const char* body, GVariant* args) {
  // Takes ownership of the floating dictionary, so that it is freed as well when the page is
  // refused and the call is skipped.
  g_variant_ref_sink(args);
  // Looked at on delivery, since the view may have moved to another page after the event was
  // queued. The null callback means that the script's result is ignored.
  if (page_is_trusted())
    webkit_web_view_call_async_javascript_function(view_, body, -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

void MainWindow::deliver_event(std::string_view name, const std::string& payload_json) {
  // A string_view need not end in a null byte, which GVariant's constructor needs.
  const std::string event(name);
  call_host("window.__QUILLSTAVE_HOST__.event(name, payload);",
            arguments({{"name", g_variant_new_string(event.c_str())},
                       {"payload", g_variant_new_string(payload_json.c_str())}}));
}

void MainWindow::send_drag(const DragEvent& event) {
  const std::string text = dump(drag_event_payload(event));
  call_host("window.__QUILLSTAVE_HOST__.drag(payload);", arguments({{"payload", g_variant_new_string(text.c_str())}}));
}

void MainWindow::open_on_desktop(const std::string& uri) {
  // The view's decision does not wait for the opener, so a failure here can only be logged.
  desktop_->post([this, uri] {
    if (!application_.services().opener) return;
    if (auto opened = application_.services().opener->open_uri(uri); !opened)
      fmt::print(stderr, "[window] could not open '{}': {}\n", utf8_lossy(uri), opened.error());
  });
}

// Settles every request itself and returns true on each path. The order matters: links for the
// desktop come first, then new windows are turned away, and only what remains is judged by its
// address.
bool MainWindow::decide_navigation(WebKitNavigationPolicyDecision* decision, bool new_window) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw_uri ? raw_uri : "";
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  LinkClick click;
  click.uri = uri;
  click.button = webkit_navigation_action_get_mouse_button(action);
  click.ctrl = modifiers & GDK_CONTROL_MASK;
  click.shift = modifiers & GDK_SHIFT_MASK;
  click.alt = modifiers & GDK_MOD1_MASK;
  // Either the Meta or the Super key counts, since keyboards and layouts differ in which one they
  // report.
  click.meta = modifiers & (GDK_META_MASK | GDK_SUPER_MASK);
  click.new_window = new_window;
  auto* policy = WEBKIT_POLICY_DECISION(decision);
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // A new-window request is considered even when no link was clicked, as when a script opens one.
  if ((link || new_window) && hands_link_to_desktop(click)) {
    open_on_desktop(uri);
    webkit_policy_decision_ignore(policy);
    return true;
  }
  // The program has one window.
  if (new_window) {
    webkit_policy_decision_ignore(policy);
    return true;
  }
  // The blank page is accepted before the verdict, which therefore never sees it.
  if (uri == "about:blank") {
    webkit_policy_decision_use(policy);
    return true;
  }
  switch (navigation_verdict(uri, options_.development)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(policy);
      return true;
    case NavigationVerdict::HandToDesktop:
      // Only what the user asked for starts the browser.
      if (webkit_navigation_action_is_user_gesture(action)) open_on_desktop(uri);
      // Handing the address over does not load it here: this leaves the switch for the refusal
      // below, so the page shown stays.
      break;
    case NavigationVerdict::Refuse:
      break;
  }
  fmt::print(stderr, "[window] refused to show '{}'\n", utf8_lossy(uri));
  webkit_policy_decision_ignore(policy);
  return true;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return window->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), false);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return window->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), true);
    default:
      // FALSE leaves the other decisions, such as those about responses, to WebKit's default.
      return FALSE;
  }
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // The probe reports only when one of the program's own pages has finished loading; any other
  // page leaves the process running.
  if (event == WEBKIT_LOAD_FINISHED && window->options_.startup_probe && window->page_is_trusted()) {
    std::fputs("ready\n", stdout);
    // _Exit skips destructors and does not promise to flush stdio, so the line has to be pushed
    // out first.
    std::fflush(stdout);
    std::_Exit(0);
  }
}

gboolean MainWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Movement after a leave means the drag goes on, so the pending end is cancelled. The exchange
  // clears the id, so that the same source is not removed twice.
  if (window->leave_timer_) g_source_remove(std::exchange(window->leave_timer_, 0));
  window->drops_.motion(x, y);
  return FALSE;
}

// GTK also sends a leave just before a drop, so a leave alone does not tell whether the drag has
// ended. The timer decides: a motion or a drop within 60 ms cancels it, otherwise leave_settled()
// runs.
void MainWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->drops_.leave();
  if (window->leave_timer_) g_source_remove(window->leave_timer_);
  window->leave_timer_ = g_timeout_add(
      kLeaveSettleMs,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<MainWindow*>(data);
        // The source ends with this call, so its id is forgotten first; a later handler would
        // otherwise try to remove a source that is gone.
        w->leave_timer_ = 0;
        w->drops_.leave_settled();
        return G_SOURCE_REMOVE;
      },
      window);
}

gboolean MainWindow::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // The drop arrived in time, so the leave before it must not end the drag.
  if (window->leave_timer_) g_source_remove(std::exchange(window->leave_timer_, 0));
  window->drops_.drop(x, y);
  return FALSE;
}

void MainWindow::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                              gpointer self) {
  gchar** uris = gtk_selection_data_get_uris(data);
  // A drag that carries no addresses, such as selected text, gives null and is left to the view.
  if (!uris) return;
  std::vector<std::filesystem::path> paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  // The list is passed on even when no address converted, so it may be empty.
  static_cast<MainWindow*>(self)->drops_.data(std::move(paths));
}

}  // namespace qs
