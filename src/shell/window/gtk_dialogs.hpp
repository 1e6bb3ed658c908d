#pragma once
// The desktop's own file and folder dialogs (GtkFileChooserNative: the
// desktop portal's dialog where one runs, GTK's otherwise), shown without
// blocking the main loop: a dialog asked for from any thread is started on
// the main loop and answers from its response signal.

#include "platform/dialogs.hpp"

namespace qs {

class GtkDialogs final : public DialogService {
 public:
  void open(const DialogRequest& request, DialogCallback on_answer) override;
};

}  // namespace qs
