#pragma once
// The platform services a running application hands to command bodies and
// watcher threads (through App, state/app.hpp). Each member is an interface of
// src/platform/ with a Linux implementation and a fake for tests; the program
// fills them at start-up and the test runner from its environment.

#include <memory>

namespace qs {

class DialogService;  // platform/dialogs.hpp
class Opener;         // platform/opener.hpp
class SecretStore;    // platform/secret_store.hpp
class VolumeSource;   // platform/volume_source.hpp

struct PlatformServices {
  // The per-user secret store; it holds the pad keys of encrypted pads (the
  // local pad's among them). Never null in a running application.
  std::shared_ptr<SecretStore> secrets;

  // The mounted volumes, where key drives are looked for, and their mounts
  // and unmounts: the mount table in the program, folders standing for
  // volumes in tests (QUILLSTAVE_TEST_VOLUMES in the test runner). Null: no
  // volumes at all, and nothing to watch.
  std::shared_ptr<VolumeSource> volumes;

  // The native file and folder dialogs: the desktop's in the window, a
  // script of answers in tests. Null (the command runner): every dialog is
  // answered as cancelled.
  std::shared_ptr<DialogService> dialogs;

  // The file manager and the default handlers of addresses.
  std::shared_ptr<Opener> opener;
};

}  // namespace qs
