// The quillstave executable: the application's one state, its window and the
// page inside it.
//
// Start-up, in order: the claim of the single instance (a later start of the
// same user raises the running window and ends here, before it touches any
// state), the application (its one AppState, made once and never
// destroyed, since watcher threads outlive main), the shell's services, the
// context (configuration and embedded page) built on a thread with an 8 MiB
// stack, the window, then the main loop, whose first task is the setup hook.
// Closing the window ends the process; there is no shutdown work.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/application.hpp"
#include "drives/dongle_watch.hpp"
#include "platform/dialogs_scripted.hpp"
#include "platform/relaunch.hpp"
#include "platform/single_instance.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/identity.hpp"
#include "shell/window/gtk_dialogs.hpp"
#include "shell/window/main_window.hpp"
#include "shell/window/web_context.hpp"

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fail_start(const std::string& text) {
  std::fprintf(stderr, "[quillstave] %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// What the context thread builds: the checked configuration.
struct StartContext {
  qs::ShellOptions options;
  std::string failure;
};

void* build_context(void* data) {
  auto* context = static_cast<StartContext*>(data);
  try {
    if (!qs::find_asset(qs::embedded_assets(), "index.html")) {
      context->failure = "the embedded page has no index.html";
      return nullptr;
    }
    auto updater = qs::updater_from_build_settings(context->options.launch);
    if (!updater) {
      context->failure = updater.error();
      return nullptr;
    }
    context->options.updater = std::move(*updater);
    context->options.development = qs::development_build();
  } catch (const std::exception& e) {
    context->failure = e.what();
  }
  return nullptr;
}

// The setup hook, once the main loop runs.
gboolean setup_app(gpointer data) {
  auto* application = static_cast<qs::Application*>(data);
  // The edit-session folders of an earlier run were purged when the
  // application was made (application_from_env), before this first scan.
  qs::start_dongle_watch(application->app());
  return G_SOURCE_REMOVE;
}

#ifdef QS_WINDOW_AUTOMATION
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillstave");
  const auto [major, minor, patch] = qs::app_version_numbers();
  webkit_application_info_set_version(info, major, minor, patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  StartContext start;
  // Read before anything can replace the executable: an update relaunches it.
  start.options.launch = qs::current_launch_command(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
#ifdef QS_WINDOW_AUTOMATION
    if (arg == "--automation") start.options.automation = true;
    if (arg == "--startup-probe") start.options.startup_probe = true;
#endif
    if (arg == "--version") {
      std::printf("%s %s\n", std::string(qs::kProductName).c_str(), std::string(qs::app_version()).c_str());
      return 0;
    }
  }

  // Once per user data folder: a later start brings this one's window to the front.
  static qs::MainWindow* shown = nullptr;
  qs::SingleInstance instance =
      qs::SingleInstance::claim(qs::kApplicationId, std::filesystem::path(g_get_user_data_dir()) / "quillstave", [] {
        if (shown) gtk_window_present(GTK_WINDOW(shown->window()));
      });
  switch (instance.role()) {
    case qs::SingleInstance::Role::Primary:
      break;
    case qs::SingleInstance::Role::Raised:
      std::fprintf(stderr, "[quillstave] already running: its window was brought to the front\n");
      return 0;
    case qs::SingleInstance::Role::Unanswered:
      fail_start(fmt::format("already running: {}", instance.note()));
    case qs::SingleInstance::Role::Alone:
      std::fprintf(stderr, "[quillstave] runs without the single-instance check: %s\n", instance.note().c_str());
      break;
  }
  // An update's new process takes the name over.
  start.options.before_relaunch = [&instance] { instance.release(); };

  // The application and its one state, never destroyed.
  static qs::WindowEventSink events;
  auto made = qs::application_from_env(events);
  if (!made) fail_start(fmt::format("an error occurred while running the application: {}", made.error()));
  qs::Application* application = made->release();
  auto gtk_dialogs = std::make_shared<qs::GtkDialogs>();
  std::shared_ptr<qs::DialogService> dialogs = gtk_dialogs;
#ifdef QS_WINDOW_AUTOMATION
  if (const char* script = std::getenv(std::string(qs::kTestDialogsVariable).c_str())) {
    auto answers = qs::read_dialog_script(script);
    if (!answers) fail_start(answers.error());
    dialogs = std::make_shared<qs::ScriptedDialogs>(std::move(*answers));
  }
#endif
  application->services().dialogs = std::move(dialogs);

  // The context, on a thread of its own with an 8 MiB stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  if (const int err = pthread_create(&thread, &attr, build_context, &start); err != 0)
    fail_start(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!start.failure.empty())
    fail_start(fmt::format("the generated context failed during creation: {}", start.failure));

  if (!gtk_init_check(&argc, &argv))
    fail_start("an error occurred while running the application: the display cannot be opened");
  g_set_prgname("quillstave");
  g_set_application_name(std::string(qs::kProductName).c_str());

  WebKitWebContext* context = qs::create_web_context(start.options, qs::embedded_assets());
  auto* window = new qs::MainWindow(*application, start.options, context);  // lives until the process ends
  events.attach(window);
  shown = window;
  gtk_dialogs->set_parent(GTK_WINDOW(window->window()));
#ifdef QS_WINDOW_AUTOMATION
  if (start.options.automation)
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), window->view());
#endif
  window->show();
  g_idle_add(setup_app, application);
  gtk_main();
  // The window is gone: a new start is the program again.
  instance.release();

  // The window is closed: WebKit gets a moment to write the page's storage,
  // then the process ends, with the threads still running and the state as
  // it is.
  qs::close_web_context(context, 3000);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
