#pragma once
// Drives the command runner quillstave-invoke (QS_INVOKE_PATH) from a test:
// starts it with a chosen environment, sends calls and reads its answer and
// event lines, so a test can run whole command roads through the real runner.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs::test {

using InvokeJson = nlohmann::ordered_json;

// Variables to set for the runner; a nullopt value unsets one.
using InvokeEnv = std::map<std::string, std::optional<std::string>>;

struct InvokeEvent {
  std::string name;
  InvokeJson payload;
};

// One call's outcome: the events emitted before its answer, then the answer.
struct InvokeResult {
  std::vector<InvokeEvent> events;
  std::optional<InvokeJson> ok;
  std::optional<std::string> err;
};

// The names of a call's events, in order.
inline std::vector<std::string> event_names(const InvokeResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(e.name);
  return out;
}

class InvokeClient {
 public:
  // The child inherits this process's environment (HOME and XDG_* are already
  // private to the test process) with the changes of `env`.
  explicit InvokeClient(const InvokeEnv& env = {});
  // Kills and reaps the runner unless finish() already did.
  ~InvokeClient();
  InvokeClient(const InvokeClient&) = delete;
  InvokeClient& operator=(const InvokeClient&) = delete;

  // Sends {"cmd": cmd, "args": args} and reads lines up to its answer.
  InvokeResult call(std::string_view cmd, const InvokeJson& args = InvokeJson::object());
  // Sends one raw line (a newline is added) and reads lines up to the answer.
  InvokeResult call_raw(std::string_view line);

  // Sends one raw line without reading anything.
  void send_line(std::string_view line);
  // The next line of the runner's output, parsed. Throws at the end of output.
  InvokeJson read_line();
  // Reads lines up to the answer of a call sent with send_line().
  InvokeResult answer() { return read_until_answer(); }

  // Closes the runner's input and waits for it; returns the wait status.
  int finish();

 private:
  InvokeResult read_until_answer();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

}  // namespace qs::test
