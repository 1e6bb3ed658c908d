#pragma once
// A dispatcher with test-only commands and a real AppState, for the bridge tests.

#include <string>
#include <string_view>

#include "bridge/dispatcher.hpp"
#include "state/app.hpp"

namespace qs::test {

class BridgeFixture {
 public:
  BridgeFixture() : state_(new_app_state()), app_{*state_, events_, platform_} {}

  Dispatcher dispatcher;

  // Calls with the arguments given as JSON text (so 7.0 stays a fraction).
  Answer call(std::string_view name, std::string_view args_json = "{}") {
    return dispatcher.dispatch(name, Payload::json(Json::parse(args_json)), app_);
  }
  Answer call_payload(std::string_view name, const Payload& payload) {
    return dispatcher.dispatch(name, payload, app_);
  }

  App& app() { return app_; }
  RecordingEventSink& events() { return events_; }

 private:
  std::unique_ptr<AppState> state_;
  RecordingEventSink events_;
  PlatformServices platform_;
  App app_;
};

}  // namespace qs::test
