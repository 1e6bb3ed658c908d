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
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "commands/all.hpp"
#include "key_pad/pad_fek.hpp"
#include "platform/secret_store.hpp"
#include "platform/services.hpp"
#include "platform/volume_folders.hpp"
#include "platform/volume_mount_table.hpp"
#include "bridge/dispatcher.hpp"
#include "state/app.hpp"
#include "test_commands.hpp"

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

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// QUILLSTAVE_TEST_VOLUMES: folders separated by ":", in order; empty parts are
// skipped, so an empty value means no volumes at all.
std::vector<std::filesystem::path> split_volumes(std::string_view list) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    auto colon = list.find(':');
    auto part = list.substr(0, colon);
    if (!part.empty()) out.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// The doubles the environment asks for; a value the runner does not know is
// refused rather than silently replaced by the real service.
std::expected<qs::PlatformServices, std::string> services_from_env() {
  qs::PlatformServices services;
  if (auto volumes = env("QUILLSTAVE_TEST_VOLUMES"))
    services.volumes = std::make_shared<qs::FolderVolumeSource>(split_volumes(*volumes));
  else
    services.volumes = std::make_shared<qs::MountTableVolumeSource>();
  auto secrets = qs::make_secret_store_from_env();
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  services.secrets = std::move(*secrets);
  // The local pad's key lives in the same store the runner was given.
  qs::set_pad_fek_store(services.secrets);
  return services;
}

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
  auto services = services_from_env();
  if (!services) {
    std::fprintf(stderr, "[quillstave-invoke] %s\n", services.error().c_str());
    return 2;
  }
  auto state = qs::new_app_state();
  LineWriter out;
  LineEventSink events(out);
  qs::App app{*state, events, *services};

  qs::Dispatcher dispatcher;
  qs::register_all_commands(dispatcher);
  qs::invoke::register_test_commands(dispatcher);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (qs::is_blank(line)) continue;
    auto request = parse_request(line);
    if (!request) {
      out.write(error_line(request.error()));
      continue;
    }
    qs::Answer answer = dispatcher.dispatch(request->cmd, request->payload, app);
    if (answer.ok)
      out.write_text("{\"ok\":" + answer.text + "}");
    else
      out.write(error_line(std::move(answer.text)));
  }
  return 0;
}
