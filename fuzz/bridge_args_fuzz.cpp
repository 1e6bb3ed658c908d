// A message the page posts to the program's bridge: {"cmd", "args"} for a
// command, {"shell", "release", "progress"} for the shell's own services. The
// target reads a command's arguments as the dispatcher does, under every
// member's key and under a key that is missing, with every kind of key the
// command table uses (texts, paths and names, numbers, booleans, lists and the
// request records), and checks that each kind takes exactly the values it
// describes, refuses the rest in the dispatcher's words, and that a record
// read from an object reads the same from the array of its values.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "bridge/command_args.hpp"
#include "commands/vault_catalog_cmds.hpp"
#include "shell/bridge_call.hpp"
#include "support/fuzz_support.hpp"
#include "vault_ops/vault_layout.hpp"

using namespace qs;

namespace {

// At most this many members of the arguments are read, each under its own key.
constexpr std::size_t kMaxKeys = 16;

bool is_string_list(const Json* v) {
  if (v == nullptr || !v->is_array()) return false;
  for (const Json& e : *v)
    if (!e.is_string()) return false;
  return true;
}

// A text, or a list of texts, that holds a NUL.
bool holds_nul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (!v.is_array()) return false;
  for (const Json& e : v)
    if (holds_nul(e)) return true;
  return false;
}

bool fits_unsigned(const Json* v, std::uint64_t max) {
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() <= max;
  if (v->is_number_integer()) return v->get<std::int64_t>() >= 0 && std::uint64_t(v->get<std::int64_t>()) <= max;
  return false;
}

// The failure of a key is the dispatcher's text, valid UTF-8 and naming the key.
void check_refusal(const CallArgs& args, std::string_view key, const Json* value, const std::string& why) {
  fuzz::check(is_valid_utf8(why), "a refusal is valid UTF-8");
  if (value == nullptr)
    fuzz::check(why == args.missing_key_text(key), "a missing key is refused as missing");
  else
    fuzz::check(why.starts_with(args.invalid_args_text(key, "")), "a value is refused as invalid args of its key");
}

// The key read as one kind, which takes the value exactly when `takes` says so.
template <class Key, class Same>
void read_as(const CallArgs& args, const Key& key, const Json* value, bool takes, Same same) {
  const auto read = key.read(args);
  fuzz::check(read.has_value() == takes, "a kind of key takes exactly its values");
  if (read)
    same(*read);
  else
    check_refusal(args, key.key, value, read.error());
}

bool is_absent(const Json* v) { return v == nullptr || v->is_null(); }

Json location_values(const CreateLocationDto& l) { return Json::array({l.kind, l.locator, l.display_name, l.active}); }

bool same_location(const CreateLocationDto& a, const CreateLocationDto& b) {
  return a.kind == b.kind && a.locator == b.locator && a.display_name == b.display_name && a.active == b.active;
}

bool same_locations(const std::vector<CreateLocationDto>& a, const std::vector<CreateLocationDto>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_location(a[i], b[i])) return false;
  return true;
}

// A record read again from the array of its values.
template <class R>
R read_back(const Json& values) {
  auto again = JsonReader<R>::read(values);
  fuzz::check(again.has_value(), "a record's values read as the record");
  return std::move(*again);
}

void read_every_kind(const CallArgs& args, std::string_view key, const Json* v) {
  auto text_is = [&](const std::string& s) { fuzz::check(s == v->get<std::string>(), "a text reads as sent"); };
  auto opt_text_is = [&](const std::optional<std::string>& s) {
    fuzz::check(s.has_value() == !is_absent(v) && (!s || *s == v->get<std::string>()), "a text reads as sent");
  };
  auto texts_are = [&](const std::vector<std::string>& list) {
    fuzz::check(Json(list) == *v, "a list of texts reads as sent");
  };
  auto opt_texts_are = [&](const std::optional<std::vector<std::string>>& list) {
    fuzz::check(list.has_value() == !is_absent(v) && (!list || Json(*list) == *v), "a list of texts reads as sent");
  };
  auto number_is = [&](const auto& n) {
    fuzz::check(n.has_value() == !is_absent(v) && (!n || Json(*n) == *v), "a number reads as sent");
  };
  auto flag_is = [&](const auto& b) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(b)>, bool>)
      fuzz::check(Json(b) == *v, "a boolean reads as sent");
    else
      fuzz::check(b.has_value() == !is_absent(v) && (!b || Json(*b) == *v), "a boolean reads as sent");
  };

  const bool is_text = v != nullptr && v->is_string();
  read_as(args, req_text(key), v, is_text, text_is);
  read_as(args, opt_text(key), v, is_absent(v) || is_text, opt_text_is);
  read_as(args, req_path(key), v, is_text && !holds_nul(*v), text_is);
  read_as(args, opt_path(key), v, is_absent(v) || (is_text && !holds_nul(*v)), opt_text_is);
  read_as(args, opt_name(key), v, is_absent(v) || (is_text && !holds_nul(*v)), opt_text_is);
  read_as(args, opt_u64(key), v, is_absent(v) || fits_unsigned(v, std::numeric_limits<std::uint64_t>::max()),
          number_is);
  read_as(args, opt_u16(key), v, is_absent(v) || fits_unsigned(v, 65535), number_is);
  read_as(args, req_bool(key), v, v != nullptr && v->is_boolean(), flag_is);
  read_as(args, opt_bool(key), v, is_absent(v) || v->is_boolean(), flag_is);
  read_as(args, req_texts(key), v, is_string_list(v), texts_are);
  read_as(args, opt_texts(key), v, is_absent(v) || is_string_list(v), opt_texts_are);
  read_as(args, req_paths(key), v, is_string_list(v) && !holds_nul(*v), texts_are);

  // The request records: whatever reads reads the same from its values.
  if (auto vault = req_record<CreateVaultRequest>(key).read(args); vault) {
    Json locations = Json::array();
    for (const auto& l : vault->locations) locations.push_back(location_values(l));
    const auto again = read_back<CreateVaultRequest>(Json::array({vault->name, locations}));
    fuzz::check(again.name == vault->name && same_locations(again.locations, vault->locations),
                "a vault request reads back from its values");
  } else {
    check_refusal(args, key, v, vault.error());
  }
  if (auto list = req_records<CreateLocationDto>(key).read(args); list) {
    Json values = Json::array();
    for (const auto& l : *list) values.push_back(location_values(l));
    fuzz::check(same_locations(read_back<std::vector<CreateLocationDto>>(values), *list),
                "locations read back from their values");
  } else {
    check_refusal(args, key, v, list.error());
  }
  if (auto changes = req_records<VaultLayoutChangeDto>(key).read(args); changes) {
    Json values = Json::array();
    for (const auto& c : *changes)
      values.push_back(
          Json::array({c.file_object_id_hex, c.parent_object_id_hex ? Json(*c.parent_object_id_hex) : Json(nullptr)}));
    const auto again = read_back<std::vector<VaultLayoutChangeDto>>(values);
    fuzz::check(again.size() == changes->size(), "layout changes read back from their values");
    for (std::size_t i = 0; i < again.size(); ++i)
      fuzz::check(again[i].file_object_id_hex == (*changes)[i].file_object_id_hex &&
                      again[i].parent_object_id_hex == (*changes)[i].parent_object_id_hex,
                  "a layout change reads back from its values");
  } else {
    check_refusal(args, key, v, changes.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = parse_bridge_message(text);
  if (!message) {
    fuzz::check(is_valid_utf8(message.error()), "a refused message is told in UTF-8");
    return 0;
  }
  if (message->kind == BridgeMessage::Kind::Shell) return 0;

  const Payload payload = Payload::json(message->args);
  const CallArgs args(message->name, payload);
  // A key that no member has: null for an argument object, and every key for anything else.
  read_every_kind(args, "missingKey", args.lookup("missingKey").value());
  if (!message->args.is_object()) return 0;
  std::size_t keys = 0;
  for (const auto& [key, value] : message->args.items()) {
    if (++keys > kMaxKeys) break;
    if (key == "missingKey") continue;
    const Json* found = args.lookup(key).value();
    fuzz::check(found != nullptr && *found == value, "a member is found under its key");
    read_every_kind(args, key, found);
  }
  return 0;
}
