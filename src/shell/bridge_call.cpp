/*
 * Turns the JSON text a page posts into a BridgeMessage and runs command messages through the
 * dispatcher. parse_bridge_message sorts a message into a command or a shell service;
 * answer_command then takes the commands, and untrusted_page_answer refuses a message without
 * running anything. Failures travel as text in the returned value.
 */
#include "shell/bridge_call.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qs {

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  // A level beyond the limit is dropped as it opens, not built first.
  bool too_deep = false;
  // The parser counts depth from 0 for the outermost value, so levels 0 to 63 pass and an opening
  // at depth 64, the 65th level, sets the flag. From then on every value is dropped.
  auto within_limit = [&](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kMaxBridgeMessageDepth) too_deep = true;
    return !too_deep;
  };
  Json json = Json::parse(text, within_limit, false);
  // Tested first because dropped values can leave a result that looks discarded or merely
  // incomplete.
  if (too_deep)
    return std::unexpected(fmt::format("bridge: the message nests deeper than {} levels", kMaxBridgeMessageDepth));
  // With exceptions turned off, a syntax error arrives as a discarded value.
  if (json.is_discarded() || !json.is_object())
    return std::unexpected(std::string("bridge: the message is not a JSON object"));
  BridgeMessage message;
  // A message with both "cmd" and "shell" is a command; the "shell" key is then not looked at.
  if (auto cmd = json.find("cmd"); cmd != json.end()) {
    if (!cmd->is_string()) return std::unexpected(std::string("bridge: the command name is not a string"));
    message.name = cmd->get<std::string>();
    if (auto args = json.find("args"); args != json.end()) message.args = std::move(*args);
    return message;
  }
  auto shell = json.find("shell");
  if (shell == json.end() || !shell->is_string())
    return std::unexpected(std::string("bridge: the message names nothing to call"));
  message.kind = BridgeMessage::Kind::Shell;
  message.name = shell->get<std::string>();
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = json.find(key);
    // A missing, negative, fractional or non-numeric value counts as absent and does not fail the
    // message.
    if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  message.release = number("release");
  message.progress = number("progress");
  return message;
}

Answer untrusted_page_answer(const BridgeMessage& message) {
  return Answer::failure(utf8_lossy(fmt::format("Command {} not found", message.name)));
}

Answer answer_command(Dispatcher& dispatcher, App& app, const BridgeMessage& message) {
  Answer answer;
  // An exception from a command becomes an ordinary failed answer, so the page's call is rejected
  // with a text.
  try {
    answer = dispatcher.dispatch(message.name, Payload::json(message.args), app);
  } catch (const std::exception& e) {
    answer = Answer::failure(fmt::format("command {} failed: {}", message.name, e.what()));
  } catch (...) {
    answer = Answer::failure(fmt::format("command {} failed: unknown exception", message.name));
  }
  // Replies are written by the JSON writer, which refuses invalid UTF-8 (its
  // failure is an error text); error texts may carry paths and names as they were.
  if (!answer.ok) answer.text = utf8_lossy(answer.text);
  return answer;
}

}  // namespace qs
