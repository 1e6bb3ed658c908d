#pragma once
// One message of the page's bridge, read and answered without the window:
// the commands through the dispatcher, behind the check that the page asking
// is the program's own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_args.hpp"
#include "bridge/dispatcher.hpp"

namespace qs {

struct BridgeMessage {
  enum class Kind : std::uint8_t { Command, Shell };
  Kind kind = Kind::Command;
  // The command's name, or the shell service ("version", "update_check"...).
  std::string name;
  // A command's arguments (null when the page sent none).
  Json args;
  // update_install: the release from the check, and the page's progress id.
  std::optional<std::uint64_t> release;
  std::optional<std::uint64_t> progress;
};

// How deep a message's objects and arrays may nest, its own object counted:
// no command takes arguments nested more than a few levels, and each level
// costs a frame of the stack wherever the arguments are copied or compared.
inline constexpr std::size_t kMaxBridgeMessageDepth = 64;

// Reads the JSON text the page posted; a text saying what is wrong otherwise
// ("bridge: the message nests deeper than 64 levels" among them).
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// The answer of a page that is not the program's own: whatever it asks for
// does not exist. "Command {} not found".
Answer untrusted_page_answer(const BridgeMessage& message);

// Runs a command message through the dispatcher. Every text of the answer is
// valid UTF-8 (what is not becomes U+FFFD), and nothing escapes as an exception.
Answer answer_command(Dispatcher& dispatcher, App& app, const BridgeMessage& message);

}  // namespace qs
