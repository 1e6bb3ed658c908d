/*
 * Checks event names before they reach a sink, and keeps a mutex-guarded record of emitted events.
 * Names are checked in emit_event alone: a direct call of RecordingEventSink::emit stores whatever
 * name it gets.
 */
#include "state/events.hpp"

#include <fmt/format.h>

namespace qs {
namespace {

bool event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!event_name_char(c)) return false;
  return true;
}

std::expected<void, std::string> emit_event(EventSink& sink, std::string_view name,
                                            const nlohmann::ordered_json& payload) {
  // is_valid_event_name refuses an empty name too; testing it first gives that case its own text.
  if (name.empty()) return std::unexpected(std::string("invalid event name: the name is empty"));
  if (!is_valid_event_name(name))
    return std::unexpected(
        fmt::format("invalid event name '{}': only letters, digits, '-', '/', ':' and '_' are allowed", name));
  return sink.emit(name, payload);
}

std::expected<void, std::string> RecordingEventSink::emit(std::string_view name,
                                                          const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload});
  return {};
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so later emits don't change the caller's list.
  return events_;
}

}  // namespace qs
