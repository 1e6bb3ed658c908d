#include "test_commands.hpp"

#include <errno.h>
#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "files/write_faults.hpp"
#include "state/app_state.hpp"

namespace qs::invoke {
namespace {

struct EchoReply {
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> list;
};

Json to_json(const EchoReply& r) {
  Json j = Json::object();
  j["text"] = reply_json(r.text);
  j["number"] = reply_json(r.number);
  j["flag"] = reply_json(r.flag);
  j["list"] = reply_json(r.list);
  return j;
}

// Runs fn on the named guarded field of the state: the seven locks by name.
template <class F>
std::expected<Json, std::string> on_field(AppState& s, std::string_view field, F&& fn) {
  if (field == "pending_totp") return fn(s.pending_totp);
  if (field == "unlocked_vaults") return fn(s.unlocked_vaults);
  if (field == "edit_sessions") return fn(s.edit_sessions);
  if (field == "pad_handles") return fn(s.pad_handles);
  if (field == "dongles") return fn(s.dongles);
  if (field == "session_access_token") return fn(s.session_access_token);
  if (field == "session_refresh_token") return fn(s.session_refresh_token);
  return std::unexpected("no such field: " + std::string(field));
}

constexpr std::string_view kGuardedFields[] = {"pending_totp",         "unlocked_vaults", "edit_sessions",
                                               "pad_handles",          "dongles",         "session_access_token",
                                               "session_refresh_token"};

}  // namespace

void register_test_commands(Dispatcher& d) {
  // Answers its arguments as a record.
  d.add("test_echo", keys(opt_text("text"), opt_u64("number"), opt_bool("flag"), opt_texts("list")),
        [](App&, auto text, auto number, auto flag, auto list) -> std::expected<EchoReply, std::string> {
          return EchoReply{std::move(text), number, flag, std::move(list)};
        });

  // Fails with the given text.
  d.add("test_fail", keys(req_text("message")),
        [](App&, std::string message) -> std::expected<void, std::string> { return std::unexpected(message); });

  // Throws from inside the body.
  d.add("test_throw", [](App&) -> std::expected<void, std::string> { throw std::runtime_error("thrown on purpose"); });

  // Emits one event, then answers null (or the emitter's failure).
  d.add("test_emit", keys(req_text("name"), RequiredKey<Json>{"payload"}),
        [](App& app, std::string name, Json payload) { return emit_event(app, name, payload); });

  // Throws inside a write section of the named field, which marks its lock.
  d.add("test_poison", keys(req_text("field")), [](App& app, std::string field) {
    return on_field(app.state, field, [](auto& guarded) -> std::expected<Json, std::string> {
      (void)guarded.write([](auto&) { throw std::runtime_error("fault inside a write section"); });
      return Json(nullptr);
    });
  });

  // From now on the runner kills itself (SIGKILL, as a crash would) when a
  // writer asks the write-fault hook about its step number `after`, counted
  // from 0 over every step of every later command. With `named`, the writers
  // work as on a file system without unnamed files (FAT): their temporary
  // files have names from the start.
  d.add("test_kill_at_write", keys(RequiredKey<std::uint64_t>{"after"}, opt_bool("named")),
        [](App&, std::uint64_t after, std::optional<bool> named) -> std::expected<void, std::string> {
          auto seen = std::make_shared<std::uint64_t>(0);
          set_write_fault_hook_for_tests([seen, after, named = named.value_or(false)](WriteStep step) {
            if ((*seen)++ == after) ::raise(SIGKILL);
            return named && step == WriteStep::UnnamedTmpCreate ? EOPNOTSUPP : 0;
          });
          return {};
        });

  // Each guarded field: "ok" when it can still be read, else the mark's text.
  d.add("test_read_state", [](App& app) -> std::expected<Json, std::string> {
    Json out = Json::object();
    for (std::string_view field : kGuardedFields) {
      auto r = on_field(app.state, field, [](auto& guarded) -> std::expected<Json, std::string> {
        auto read = guarded.read([](const auto&) {});
        return read ? Json("ok") : Json(read.error().text());
      });
      out[std::string(field)] = *r;
    }
    return out;
  });
}

}  // namespace qs::invoke
