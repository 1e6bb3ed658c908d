// quillstave-invoke: the command runner of the tests. One process with one
// AppState and the real dispatcher (every command of the program plus a few
// test-only ones), driven by JSON lines on standard input:
//
//   {"cmd": NAME, "args": {...}}        args missing: an empty object
//   {"cmd": NAME, "bytes": "<hex>"}     a call with a raw bytes payload
//
// Each call answers one line {"ok": REPLY} or {"err": TEXT}; every event is a
// line {"event": NAME, "payload": ...}, and events emitted during a call come
// before its answer. A line that is not a request answers {"err": ...} and the
// runner goes on; blank lines are skipped. Every line is flushed. The platform
// doubles are chosen by environment variables (tests/README.md).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_options.hpp"
#include "app/application.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "platform/opener_recording.hpp"
#include "support/local_pad_len.hpp"
#include "test_commands.hpp"
#include "vault_ops/edit/edit_log.hpp"
#include "vault_ops/edit/edit_threads.hpp"

namespace {

using qs::Json;

// Writes whole lines to standard output, one writer at a time (events may come
// from other threads).
class LineWriter {
 public:
  void write(const Json& line) { write_text(line.dump(-1, ' ', false, Json::error_handler_t::replace)); }
  void write_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class LineEventSink final : public qs::EventSink {
 public:
  explicit LineEventSink(LineWriter& out) : out_(out) {}
  std::expected<void, std::string> emit(std::string_view name, const Json& payload) override {
    Json line = Json::object();
    line["event"] = std::string(name);
    line["payload"] = payload;
    out_.write(line);
    return {};
  }

 private:
  LineWriter& out_;
};

Json error_line(std::string text) {
  Json line = Json::object();
  line["err"] = std::move(text);
  return line;
}

// One request line: the call it asks for, or the text of what is wrong with it.
struct Request {
  std::string cmd;
  qs::Payload payload = qs::Payload::empty();
};

std::expected<Request, std::string> parse_request(const std::string& line) {
  Json j;
  try {
    j = Json::parse(line);
  } catch (const Json::parse_error& e) {
    return std::unexpected(std::string("invalid request line: ") + e.what());
  }
  constexpr std::string_view kShape = R"(invalid request line: expected {"cmd": NAME, "args": {...}})";
  if (!j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) return std::unexpected(std::string(kShape));
  Request r{j["cmd"].get<std::string>()};
  bool has_args = j.contains("args");
  if (j.contains("bytes")) {
    std::optional<std::vector<std::uint8_t>> raw;
    if (j["bytes"].is_string()) raw = qs::hex_decode(j["bytes"].get<std::string>());
    if (has_args || !raw) return std::unexpected("invalid request line: \"bytes\" must be hex text, without \"args\"");
    r.payload = qs::Payload::bytes(std::move(*raw));
  } else if (has_args) {
    r.payload = qs::Payload::json(j["args"]);
  }
  return r;
}

}  // namespace

int main() {
  LineWriter out;
  LineEventSink events(out);
  auto application = qs::application_from_env(events);
  if (!application) {
    std::fprintf(stderr, "[quillstave-invoke] %s\n", application.error().c_str());
    return 2;
  }
  if (auto account = qs::invoke::apply_account_test_options(); !account) {
    std::fprintf(stderr, "[quillstave-invoke] %s\n", account.error().c_str());
    return 2;
  }
  if (!qs::test::apply_local_pad_len_from_env()) {
    std::fprintf(stderr, "[quillstave-invoke] QUILLSTAVE_TEST_LOCAL_PAD_BYTES must be a length in bytes\n");
    return 2;
  }
  qs::invoke::register_test_commands((*application)->dispatcher());
  // The desktop's opener, or with QUILLSTAVE_TEST_OPENER=record one that
  // opens nothing and hands back no editor process.
  if (const char* opener = std::getenv("QUILLSTAVE_TEST_OPENER"); opener && *opener) {
    if (std::string_view(opener) != "record") {
      std::fprintf(stderr, "[quillstave-invoke] QUILLSTAVE_TEST_OPENER must be \"record\" or empty\n");
      return 2;
    }
    (*application)->services().opener = std::make_shared<qs::RecordingOpener>();
  }
  // Standard output carries the answers: the edit-session trace comes as
  // events "edit-log" {"stream": "out" | "err", "line": ...}.
  qs::set_edit_log_sink([&events](qs::EditLogStream stream, std::string_view text) {
    Json payload = Json::object();
    payload["stream"] = stream == qs::EditLogStream::Out ? "out" : "err";
    payload["line"] = std::string(text);
    (void)events.emit("edit-log", payload);
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (qs::is_blank(line)) continue;
    auto request = parse_request(line);
    if (!request) {
      out.write(error_line(request.error()));
      continue;
    }
    qs::Answer answer = (*application)->dispatch(request->cmd, request->payload);
    if (answer.ok)
      out.write_text("{\"ok\":" + answer.text + "}");
    else
      out.write(error_line(std::move(answer.text)));
  }
  // Sessions still open keep their detached threads until the process ends:
  // their trace goes nowhere from here, and the application they hold stays.
  qs::set_edit_log_sink([](qs::EditLogStream, std::string_view) {});
  if (qs::edit_threads_running() > 0) (void)application->release();
  return 0;
}
