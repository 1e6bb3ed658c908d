#pragma once
// Events pushed from the application to the page.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs {

// Where events go: the window's pages, the test runner's output, a test's record.
// May be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// An event name holds only ASCII letters and digits, "-", "/", ":" and "_",
// and at least one of them.
bool is_valid_event_name(std::string_view name);

// Checks the name and hands the event to the sink. A name that breaks the rule
// fails with a text and nothing is emitted.
std::expected<void, std::string> emit_event(EventSink& sink, std::string_view name,
                                            const nlohmann::ordered_json& payload);

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// Keeps every event in the order of emission; safe to use from several threads.
class RecordingEventSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  std::vector<RecordedEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace qs
