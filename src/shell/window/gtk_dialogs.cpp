#include "shell/window/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/window/main_loop.hpp"

namespace qs {
namespace {

struct OpenDialog {
  DialogCallback on_answer;
};

// "*.[oO][rR][vV][xX]": the extension in any letter case.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
    if (lo == up)
      pattern += c;
    else
      pattern += std::string("[") + lo + up + "]";
  }
  return pattern;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // Files without a local path (a remote location) can't be used.
      if (char* path = g_file_get_path(G_FILE(f->data))) {
        answer.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  g_object_unref(dialog);
  open->on_answer(std::move(answer));
}

void show_dialog(const DialogRequest& request, DialogCallback on_answer) {
  const GtkFileChooserAction action =
      request.kind == DialogKind::PickFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::OpenFiles);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    gtk_file_filter_add_pattern(filter, any_case_pattern(request.filter->extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new OpenDialog{std::move(on_answer)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void GtkDialogs::open(const DialogRequest& request, DialogCallback on_answer) {
  post_to_main_loop(
      [request, on_answer = std::move(on_answer)]() mutable { show_dialog(request, std::move(on_answer)); });
}

}  // namespace qs
