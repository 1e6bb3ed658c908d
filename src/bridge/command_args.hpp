#pragma once
// The arguments of one command call and the kinds of key a command reads.
//
// A command lists its keys in the order it reads them (dispatcher.hpp). Each
// key is a small description, read only when the dispatcher reaches it, so the
// first key that fails ends the call and the keys after it are never read.
// Keys are matched by exact text; members no key names are ignored.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/json_read.hpp"
#include "bridge/request_record.hpp"

namespace qs {

// What a call carries: normally a JSON value (an object of arguments), or raw
// bytes, which no command accepts.
class Payload {
  using Raw = std::vector<std::uint8_t>;
  using Value = std::variant<Json, Raw>;

 public:
  static Payload json(Json args) { return Payload(std::in_place_type<Json>, std::move(args)); }
  static Payload empty() { return json(Json::object()); }
  static Payload bytes(Raw raw) { return Payload(std::in_place_type<Raw>, std::move(raw)); }

  bool is_bytes() const { return std::holds_alternative<Raw>(value_); }
  // The member under the key; null when absent or when the payload is not an object.
  const Json* member(std::string_view key) const;

 private:
  // Built in place: GCC 12 (-O1 with the sanitizers) takes the move of a
  // whole variant for a read of the alternative it does not hold.
  template <class T, class A>
  Payload(std::in_place_type_t<T> kind, A&& value) : value_(kind, std::forward<A>(value)) {}
  Value value_;
};

// One call as the key readers see it.
class CallArgs {
 public:
  CallArgs(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  std::string_view command() const { return command_; }
  // The value under the key, or null when the key is missing; a bytes payload fails.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;
  // "command {} missing required key {}"
  std::string missing_key_text(std::string_view key) const;
  // "invalid args `{}` for command `{}`: {}"
  std::string invalid_args_text(std::string_view key, std::string_view why) const;

 private:
  std::string_view command_;
  const Payload& payload_;
};

namespace key_detail {

template <class T>
inline constexpr bool is_list = false;
template <class T, class A>
inline constexpr bool is_list<std::vector<T, A>> = true;

// The kind of a key's value as the command table writes it.
template <class T>
std::string kind_name() {
  if constexpr (std::same_as<T, std::string>)
    return "string";
  else if constexpr (std::same_as<T, bool>)
    return "bool";
  else if constexpr (std::same_as<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::same_as<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::same_as<T, std::vector<std::string>>)
    return "list of strings";
  else if constexpr (is_list<T>)
    return "list of " + kind_name<typename T::value_type>();
  else if constexpr (DescribedRecord<T>)
    return std::string(record_description(RecordTag<T>{}).name);
  else
    return "json";
}

}  // namespace key_detail

// A key whose absence fails the call; null fails as a wrong type.
template <class T>
struct RequiredKey {
  using value_type = T;
  std::string_view key;

  static std::string kind() { return key_detail::kind_name<T>(); }

  std::expected<T, std::string> read(const CallArgs& args) const {
    auto found = args.lookup(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::unexpected(args.missing_key_text(key));
    auto v = JsonReader<T>::read(**found);
    if (!v) return std::unexpected(args.invalid_args_text(key, v.error()));
    return std::move(*v);
  }
};

// A key that is absent when missing or null.
template <class T>
struct OptionalKey {
  using value_type = std::optional<T>;
  std::string_view key;

  static std::string kind() { return "optional " + key_detail::kind_name<T>(); }

  std::expected<std::optional<T>, std::string> read(const CallArgs& args) const {
    auto found = args.lookup(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto v = JsonReader<T>::read(**found);
    if (!v) return std::unexpected(args.invalid_args_text(key, v.error()));
    return std::optional<T>(std::move(*v));
  }
};

// Anything with a value_type and read(CallArgs) can stand in a command's key list.
template <class K>
concept CommandKey = requires(const K& k, const CallArgs& args) {
  typename K::value_type;
  { k.read(args) } -> std::same_as<std::expected<typename K::value_type, std::string>>;
};

namespace key_detail {

inline bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }
inline bool holds_nul(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (holds_nul(t)) return true;
  return false;
}
template <class T>
bool holds_nul(const std::optional<T>& value) {
  return value && holds_nul(*value);
}

}  // namespace key_detail

// A text key that is a path or a name, of the same kind as its base: every
// system call would cut it at a NUL (and a name would hide what follows), so
// one that holds a NUL fails the call: "{what} contains a NUL character".
template <class Key>
struct NulFreeKey : Key {
  std::string_view what;

  std::expected<typename Key::value_type, std::string> read(const CallArgs& args) const {
    auto v = Key::read(args);
    if (v && key_detail::holds_nul(*v))
      return std::unexpected(args.invalid_args_text(this->key, std::string(what) + " contains a NUL character"));
    return v;
  }
};

// The kinds of the command table.
constexpr RequiredKey<std::string> req_text(std::string_view key) { return {key}; }
constexpr OptionalKey<std::string> opt_text(std::string_view key) { return {key}; }
constexpr OptionalKey<std::uint64_t> opt_u64(std::string_view key) { return {key}; }
constexpr OptionalKey<std::uint16_t> opt_u16(std::string_view key) { return {key}; }
constexpr RequiredKey<bool> req_bool(std::string_view key) { return {key}; }
constexpr OptionalKey<bool> opt_bool(std::string_view key) { return {key}; }
constexpr RequiredKey<std::vector<std::string>> req_texts(std::string_view key) { return {key}; }
constexpr OptionalKey<std::vector<std::string>> opt_texts(std::string_view key) { return {key}; }
constexpr NulFreeKey<RequiredKey<std::string>> req_path(std::string_view key) { return {{key}, "path"}; }
constexpr NulFreeKey<OptionalKey<std::string>> opt_path(std::string_view key) { return {{key}, "path"}; }
constexpr NulFreeKey<RequiredKey<std::vector<std::string>>> req_paths(std::string_view key) { return {{key}, "path"}; }
constexpr NulFreeKey<OptionalKey<std::string>> opt_name(std::string_view key) { return {{key}, "name"}; }
template <DescribedRecord R>
constexpr RequiredKey<std::vector<R>> req_records(std::string_view key) {
  return {key};
}
template <DescribedRecord R>
constexpr RequiredKey<R> req_record(std::string_view key) {
  return {key};
}

// A command's keys in reading order.
template <CommandKey... K>
struct Keys {
  std::tuple<K...> keys;
};

template <CommandKey... K>
constexpr Keys<K...> keys(K... k) {
  return {{k...}};
}

}  // namespace qs
