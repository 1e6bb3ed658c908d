#pragma once
// A dialog service for tests: each dialog takes the next answer of a script
// given in advance and answers at once, on the calling thread; with the script
// used up, every further dialog is cancelled. Every request is kept.
//
// The program uses it in its test builds when QUILLSTAVE_TEST_DIALOGS names a
// script file: a JSON array with one element per dialog, in order, each an
// array of paths (the paths chosen; [] is a cancel) or null (a cancel).

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.hpp"

namespace qs {

inline constexpr std::string_view kTestDialogsVariable = "QUILLSTAVE_TEST_DIALOGS";

class ScriptedDialogs final : public DialogService {
 public:
  explicit ScriptedDialogs(std::vector<DialogAnswer> answers = {});

  void open(const DialogRequest& request, DialogCallback on_answer) override;

  // Appends one answer to the script.
  void push(DialogAnswer answer);
  std::vector<DialogRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<DialogAnswer> script_;
  std::vector<DialogRequest> requests_;
};

// The script file's answers; a text naming the file and the fault otherwise.
std::expected<std::vector<DialogAnswer>, std::string> read_dialog_script(const std::filesystem::path& file);

}  // namespace qs
