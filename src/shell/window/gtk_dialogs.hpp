#pragma once
// The desktop's own file and folder dialogs (GTK's file chooser), shown
// without blocking the main loop: a dialog asked for from any thread is
// started on the main loop, over the program's window, and answers from its
// response signal. Each says what it picks and starts where the last dialog
// of its purpose was answered (else in the home folder); a path typed into it
// picks that path.

#include <gtk/gtk.h>

#include "platform/dialogs.hpp"

namespace qs {

class GtkDialogs final : public DialogService {
 public:
  void open(const DialogRequest& request, DialogCallback on_answer) override;
  // The window the dialogs stand over. Main loop only.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

 private:
  GtkWindow* parent_ = nullptr;
  DialogStartFolders folders_;
};

}  // namespace qs
