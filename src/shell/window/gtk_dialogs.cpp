#include "shell/window/gtk_dialogs.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "shell/window/main_loop.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

// The dialog's own answer, in place of GTK's "accept": GTK reads Enter on a
// typed folder as "go into it" (and a later "Select" then takes whatever
// row is selected there), and keeps "Open" grey in "Recent". This id
// leaves the choice to pick_answer().
constexpr int kPickResponse = 1;

struct OpenDialog {
  DialogRequest request;
  DialogCallback on_answer;
  DialogStartFolders* folders;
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

bool is_location_entry(GtkWidget* widget) {
  return GTK_IS_ENTRY(widget) && std::string_view(G_OBJECT_TYPE_NAME(widget)) == "GtkFileChooserEntry";
}

// The chooser's location entry ("Type a file name"), when it is on screen.
GtkWidget* location_entry(GtkWidget* widget) {
  if (is_location_entry(widget)) return gtk_widget_get_mapped(widget) ? widget : nullptr;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = location_entry(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

fs::path current_folder(GtkFileChooser* chooser) {
  fs::path folder;
  if (char* f = gtk_file_chooser_get_current_folder(chooser)) {
    folder = f;
    g_free(f);
  }
  return folder;
}

// The path typed into the location entry, made absolute: "~" is the home
// folder, a relative path lies in the folder shown. The entry completes as
// one types, with the completed part selected ("Documents" shows
// "Documents/A first/"): that part is GTK's guess, not the user's choice.
std::optional<fs::path> typed_path(GtkWidget* dialog) {
  GtkWidget* entry = location_entry(dialog);
  if (!entry) return std::nullopt;
  std::string all = gtk_entry_get_text(GTK_ENTRY(entry));
  gint start = 0, end = 0;
  if (gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end) &&
      end == static_cast<gint>(g_utf8_strlen(all.c_str(), -1)))
    all.resize(static_cast<std::size_t>(g_utf8_offset_to_pointer(all.c_str(), start) - all.c_str()));
  const std::string text(trim_ws(all));
  if (text.empty()) return std::nullopt;
  fs::path path;
  if (text == "~" || text.starts_with("~/"))
    path = fs::path(g_get_home_dir()) / text.substr(std::min<std::size_t>(text.size(), 2));
  else if (text.starts_with('/'))
    path = text;
  else
    path = current_folder(GTK_FILE_CHOOSER(dialog)) / text;
  path = path.lexically_normal();
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

enum class Kind : std::uint8_t { Missing, Folder, Other };

Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

// Into a folder, with the entry emptied.
void enter_folder(GtkWidget* dialog, const fs::path& folder) {
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  if (GtkWidget* entry = location_entry(dialog)) gtk_entry_set_text(GTK_ENTRY(entry), "");
}

// What the pick button (or Enter) chose; nullopt keeps the dialog open.
// A typed path wins over the rows: a folder picker takes the typed folder
// itself, a file picker goes into a typed folder and takes a typed file.
// Without one, the selected rows; a folder picker with none selected takes
// the folder shown.
std::optional<DialogAnswer> pick_answer(GtkWidget* dialog, const DialogRequest& request) {
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  const bool folders = request.kind == DialogKind::PickFolder;
  DialogAnswer chosen;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) chosen.emplace_back(static_cast<char*>(n->data));
  g_slist_free_full(names, g_free);
  // The entry also shows the name of a row clicked: then the rows answer.
  const auto typed = typed_path(dialog);
  if (typed && std::ranges::find(chosen, *typed) == chosen.end()) {
    const Kind kind = kind_of(*typed);
    if (kind == Kind::Folder && folders) return DialogAnswer{*typed};
    if (kind == Kind::Folder) {
      enter_folder(dialog, *typed);
      return std::nullopt;
    }
    if (kind == Kind::Other && !folders) return DialogAnswer{*typed};
    gtk_widget_error_bell(dialog);
    return std::nullopt;
  }
  if (folders) {
    if (chosen.empty()) {
      const fs::path shown = current_folder(chooser);
      if (shown.empty()) return std::nullopt;
      chosen.push_back(shown);
    }
    chosen.resize(1);
    return chosen;
  }
  if (chosen.size() == 1 && kind_of(chosen.front()) == Kind::Folder) {
    enter_folder(dialog, chosen.front());
    return std::nullopt;
  }
  std::erase_if(chosen, [](const fs::path& p) { return kind_of(p) == Kind::Folder; });
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

// Enter in the location entry picks what was typed, before the entry's
// completion (which would take its first suggestion) or the chooser (which
// would go into a typed folder) can act on it.
gboolean on_entry_event(GtkWidget*, GdkEvent* event, gpointer dialog) {
  if (event->type != GDK_KEY_PRESS) return FALSE;
  const guint key = reinterpret_cast<GdkEventKey*>(event)->keyval;
  if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_ISO_Enter) return FALSE;
  gtk_dialog_response(GTK_DIALOG(dialog), kPickResponse);
  return TRUE;
}

// The entry is made when first needed: it is taken when it first has the focus.
void on_set_focus(GtkWindow* dialog, GtkWidget* focus, gpointer) {
  if (!focus || !is_location_entry(focus) || g_object_get_data(G_OBJECT(focus), "qs-enter-picks")) return;
  g_object_set_data(G_OBJECT(focus), "qs-enter-picks", GINT_TO_POINTER(1));
  g_signal_connect(focus, "event", G_CALLBACK(on_entry_event), dialog);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  DialogAnswer answer;
  if (response == kPickResponse) {
    auto picked = pick_answer(GTK_WIDGET(dialog), open->request);
    if (!picked) return;  // still open
    answer = std::move(*picked);
  }
  std::unique_ptr<OpenDialog> done(open);
  g_signal_handlers_disconnect_by_data(dialog, data);
  done->folders->remember(done->request, answer);
  // Destroyed once the event that closed it has been handled: destroying it
  // inside the button's own release leaves GTK an unrealized widget to
  // deliver the rest of that event to.
  gtk_widget_hide(GTK_WIDGET(dialog));
  g_idle_add(
      [](gpointer d) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(d));
        return G_SOURCE_REMOVE;
      },
      dialog);
  done->on_answer(std::move(answer));
}

void show_dialog(const DialogRequest& request, DialogCallback on_answer, GtkWindow* parent,
                 DialogStartFolders& folders) {
  const bool pick_folder = request.kind == DialogKind::PickFolder;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent,
      pick_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, pick_folder ? "_Select" : "_Open", kPickResponse, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kPickResponse);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::OpenFiles);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, folders.start_for(request).c_str());
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    gtk_file_filter_add_pattern(filter, any_case_pattern(request.filter->extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* open = new OpenDialog{request, std::move(on_answer), &folders};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  g_signal_connect(dialog, "set-focus", G_CALLBACK(on_set_focus), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace

void GtkDialogs::open(const DialogRequest& request, DialogCallback on_answer) {
  post_to_main_loop([this, request, on_answer = std::move(on_answer)]() mutable {
    show_dialog(request, std::move(on_answer), parent_, folders_);
  });
}

}  // namespace qs
