#pragma once
// The command bridge: selects a command by its exact name, reads its keys in
// the declared order, runs its body and answers the call exactly once.
//
// Each command is registered in one line beside its body:
//
//   d.add("get_pad_usage", keys(opt_text("keyUidHex")),
//         [](App& app, std::optional<std::string> uid) { return get_pad_usage(app.state, uid); });
//
// The keys are read in the order listed, before the body runs; the first key
// that fails answers the call with its text, and neither the later keys nor the
// body run. A body returns std::expected<R, std::string>: a value answers with
// the JSON of reply_json(value), written by reply_text (void answers null), an error text answers as it is. An
// exception from a body or from writing its reply is answered as a text too.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/command_args.hpp"
#include "bridge/reply.hpp"
#include "bridge/reply_text.hpp"
#include "state/app.hpp"

namespace qs {

// The answer to one call.
struct Answer {
  bool ok = false;
  // ok: the reply as JSON text; otherwise the error text.
  std::string text;

  static Answer success(std::string json_text) { return {true, std::move(json_text)}; }
  static Answer failure(std::string error) { return {false, std::move(error)}; }
};

namespace dispatch_detail {

template <class T>
inline constexpr bool is_text_expected = false;
template <class R>
inline constexpr bool is_text_expected<std::expected<R, std::string>> = true;

// The writer's own failure (for example text that is not UTF-8) is the answer.
template <class R>
Answer answer_from(std::expected<R, std::string>&& result) {
  if (!result) return Answer::failure(std::move(result.error()));
  try {
    if constexpr (std::is_void_v<R>)
      return Answer::success("null");
    else
      return Answer::success(reply_text(*result));
  } catch (const std::exception& e) {
    return Answer::failure(e.what());
  }
}

template <class F, class... K, std::size_t... I>
Answer run(const CallArgs& args, App& app, const Keys<K...>& keys, const F& body, std::index_sequence<I...>) {
  [[maybe_unused]] std::tuple<std::optional<typename K::value_type>...> values;
  [[maybe_unused]] std::string failure;
  [[maybe_unused]] auto read_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    auto v = std::get<J>(keys.keys).read(args);
    if (!v) {
      failure = std::move(v.error());
      return false;
    }
    std::get<J>(values).emplace(std::move(*v));
    return true;
  };
  // && folds left to right and stops at the first false.
  if (!(read_one(std::integral_constant<std::size_t, I>{}) && ...)) return Answer::failure(std::move(failure));
  using Result = std::invoke_result_t<const F&, App&, typename K::value_type...>;
  static_assert(is_text_expected<Result>, "a command body returns std::expected<R, std::string>");
  return answer_from(std::invoke(body, app, std::move(*std::get<I>(values))...));
}

}  // namespace dispatch_detail

// One key of a registered command: its name and its kind as the command
// table writes it ("optional u64", "list of strings", "CreateVaultRequest").
struct KeySignature {
  std::string key;
  std::string kind;

  friend bool operator==(const KeySignature&, const KeySignature&) = default;
};

class Dispatcher {
 public:
  template <class... K, class F>
  void add(std::string name, Keys<K...> keys, F body) {
    std::vector<KeySignature> signature;
    std::apply([&](const auto&... k) { (signature.push_back(key_signature(k)), ...); }, keys.keys);
    add_handler(std::move(name), std::move(signature),
                [keys = std::move(keys), body = std::move(body)](const CallArgs& args, App& app) {
                  return dispatch_detail::run(args, app, keys, body, std::index_sequence_for<K...>{});
                });
  }

  // A command without keys.
  template <class F>
  void add(std::string name, F body) {
    add(std::move(name), Keys<>{}, std::move(body));
  }

  // Answers the call; a name that no command has answers "Command {} not found".
  Answer dispatch(std::string_view name, const Payload& payload, App& app) const;

  // Every registered command with its keys in reading order, by name.
  const std::map<std::string, std::vector<KeySignature>, std::less<>>& signatures() const { return signatures_; }

 private:
  using Handler = std::function<Answer(const CallArgs&, App&)>;
  // A name registered twice is a programming error: std::logic_error.
  void add_handler(std::string name, std::vector<KeySignature> signature, Handler handler);

  template <class K>
  static KeySignature key_signature(const K& k) {
    if constexpr (requires { K::kind(); })
      return {std::string(k.key), K::kind()};
    else
      return {std::string(k.key), "custom"};
  }

  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, std::vector<KeySignature>, std::less<>> signatures_;
};

}  // namespace qs
