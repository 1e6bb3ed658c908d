/*
 * Answers dialogs from a queue: read_dialog_script turns a JSON file into answers, the constructor
 * or push queues them, and each open takes one from the front. One mutex guards the queue and the
 * log of requests.
 */
#include "platform/dialogs_scripted.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qs {

ScriptedDialogs::ScriptedDialogs(std::vector<DialogAnswer> answers)
    : script_(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end())) {}

void ScriptedDialogs::open(const DialogRequest& request, DialogCallback on_answer) {
  DialogAnswer answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Called with the lock dropped, so the callback may itself call open, push or requests without a
  // deadlock.
  on_answer(std::move(answer));
}

void ScriptedDialogs::push(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<DialogRequest> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::expected<std::vector<DialogAnswer>, std::string> read_dialog_script(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("read dialog script '{}': cannot open the file", file.string()));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error gives a discarded value, which is no array and so ends in
  // the same message as a wrong shape.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  constexpr std::string_view kShape = "expected an array whose elements are arrays of paths or null";
  if (!json.is_array()) return std::unexpected(fmt::format("read dialog script '{}': {}", file.string(), kShape));
  std::vector<DialogAnswer> answers;
  for (const auto& element : json) {
    DialogAnswer answer;
    if (element.is_array()) {
      for (const auto& p : element) {
        if (!p.is_string()) return std::unexpected(fmt::format("read dialog script '{}': {}", file.string(), kShape));
        answer.emplace_back(p.get<std::string>());
      }
    } else if (!element.is_null()) {
      return std::unexpected(fmt::format("read dialog script '{}': {}", file.string(), kShape));
    }
    // A null still takes its place as an empty answer: [["/a","/b"],null] picks two paths in the
    // first dialog and cancels the second.
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace qs
