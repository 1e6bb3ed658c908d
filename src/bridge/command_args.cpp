/*
 * Finds a command's arguments in its payload and words the errors that the key readers return.
 */
#include "bridge/command_args.hpp"

#include <fmt/format.h>

namespace qs {

// A member holding JSON null yields a non-null pointer, which lets required keys tell null from
// missing. The pointer refers into this payload and must not outlive it.
const Json* Payload::member(std::string_view key) const {
  const Json* args = std::get_if<Json>(&value_);
  if (args == nullptr || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

std::expected<const Json*, std::string> CallArgs::lookup(std::string_view key) const {
  if (payload_.is_bytes())
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
  return payload_.member(key);
}

std::string CallArgs::missing_key_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string CallArgs::invalid_args_text(std::string_view key, std::string_view why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

}  // namespace qs
