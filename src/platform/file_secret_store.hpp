#pragma once
// A secret store in plain files, used only when the user chooses it with
// QUILLSTAVE_SECRET_STORE=file. It is weaker than the desktop keyring: a value
// is then protected by file permissions alone, which the store says on
// standard error the first time one is made in a process.
//
// One mode-0600 file per value, named after the value, in a mode-0700 folder
// that must be a real folder (not a symbolic link) owned by the user. A value
// is replaced by writing an exclusively created temporary in the folder,
// flushing it, renaming it over the old file and flushing the folder.

#include <filesystem>
#include <string>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "platform/secret_store.hpp"

namespace qs {

class FileSecretStore final : public SecretStore {
 public:
  // The values live in `folder`, which the first store creates (mode 0700,
  // with any missing parents); nothing is touched here.
  explicit FileSecretStore(std::filesystem::path folder);

  // $XDG_DATA_HOME/quillstave/secrets, or $HOME/.local/share/quillstave/secrets
  // when XDG_DATA_HOME is unset, empty or not absolute.
  static IoResult<std::filesystem::path> default_folder();

  const std::filesystem::path& folder() const { return folder_; }

  SecretStoreResult<SecretBytes> load(std::string_view name) override;
  SecretStoreResult<void> store(std::string_view name, std::span<const std::uint8_t> bytes) override;
  // Overwrites the file's bytes with zeros before it unlinks it, so the key
  // does not stay readable in the file system's free space.
  SecretStoreResult<void> remove(std::string_view name) override;

 private:
  // The folder, opened and checked. Absent and !create: an empty UniqueFd.
  SecretStoreResult<UniqueFd> open_folder(std::string_view step, bool create) const;
  std::string step_for(std::string_view verb, std::string_view name) const;

  std::filesystem::path folder_;
};

}  // namespace qs
