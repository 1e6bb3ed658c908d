#pragma once
// Fault injection for the writers that must never leave a partial file:
// atomic_write_file, TempFile, the catalogue save, the removal of an auth
// blob and the removal of a vault's node ask before each step whether a test wants that step to fail. Only
// tests install a hook; with none installed (always, in the program) every
// step runs.

#include <cstdint>
#include <functional>

#include "base/io_error.hpp"

namespace qs {

enum class WriteStep : std::uint8_t {
  // atomic_write_file
  TmpCreate,
  TmpWrite,
  TmpFlush,
  TmpRename,
  // TempFile::create_in: the unnamed file's open (a failure with EOPNOTSUPP
  // stands for a file system without O_TMPFILE)
  UnnamedTmpCreate,
  // save_vdir
  LogHeaderWrite,
  CatalogueBodyWrite,
  CatalogueTagWrite,
  CatalogueTruncate,
  CatalogueFlush,
  CatalogueSidecarRemove,
  // the removal of one copy of a vault's auth blob
  AuthBlobRemove,
  // the removal of one node's files at one location of a vault
  StoreObjectRemove,
};

// Returns 0 to let the step run, or the errno value the step fails with.
using WriteFaultHookForTests = std::function<int(WriteStep)>;

// Installs the hook (an empty one removes it). For tests only.
void set_write_fault_hook_for_tests(WriteFaultHookForTests hook);

// Asked by the writers before each step: the injected failure, if any.
IoResult<void> injected_write_fault(WriteStep step);

}  // namespace qs
