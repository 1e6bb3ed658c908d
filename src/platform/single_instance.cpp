/*
 * Makes one start per application and data folder the owner of a D-Bus name, and lets later starts
 * ask that owner to come forward. claim connects, exports an object with an Activate method, then
 * requests the name; when another start owns it, claim calls that start's Activate instead. The
 * owner's answer_call runs the stored callback before it replies. release gives the name back and
 * takes the object down, and the destructor then drops the connection.
 */
#include "platform/single_instance.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace qs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'><method name='Activate'>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method></interface></node>";
// RequestName's flag and answers, as D-Bus numbers them.
constexpr guint32 kDoNotQueue = 4;
// Any answer but these two is taken to mean that another connection has the name.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr int kBusTimeoutMs = 5000;
// The running start may be busy for a moment (a dialog opening): it is given time.
constexpr int kRaiseTimeoutMs = 20000;
// An owner that ends between our request and our call makes us try again.
constexpr int kAttempts = 3;

std::string consume_error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// "/com/example/app" for "com.example.app".
std::string object_path_of(std::string_view app_id) {
  // A D-Bus path allows no dots or hyphens: "com.example.my-app" becomes "/com/example/my_app".
  std::string path = "/";
  for (const char c : app_id) path += c == '.' ? '/' : (c == '-' ? '_' : c);
  return path;
}

// The session bus the environment names (its variable, else the user's
// runtime folder's "bus"); never one autolaunched for us.
bool environment_names_a_bus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

void answer_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Activate") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  auto* on_raise = static_cast<std::function<void()>*>(data);
  // Runs before the reply, so the calling start learns of success only after the callback has
  // returned; an empty callback still leads to a reply.
  if (*on_raise) (*on_raise)();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVtable = {answer_call, nullptr, nullptr, {}};

}  // namespace

std::string single_instance_name(std::string_view app_id, const fs::path& data_folder) {
  // FNV-1a, 64 bits: stable across builds, so that an updated program finds the older one.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits of the
  // hash. The path is hashed as spelled, so "/a" and "/a/" give different names.
  for (const unsigned char c : data_folder.string()) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // The "i" is there because a part of a bus name may not start with a digit, as the 16 hex digits
  // can.
  return fmt::format("{}.i{:016x}", app_id, hash);
}

SingleInstance SingleInstance::claim(std::string_view app_id, const fs::path& data_folder,
                                     std::function<void()> on_raise, const std::string& bus_address) {
  SingleInstance self;
  self.name_ = single_instance_name(app_id, data_folder);
  self.on_raise_ = std::make_unique<std::function<void()>>(std::move(on_raise));
  const std::string path = object_path_of(app_id);

  GError* error = nullptr;
  if (!bus_address.empty()) {
    // A connection by address is not the shared one; the message-bus flag makes GLib say Hello,
    // without which the bus takes no requests.
    self.bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  } else if (environment_names_a_bus()) {
    self.bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    self.note_ = "no session bus";
    return self;
  }
  if (!self.bus_) {
    self.note_ = fmt::format("session bus: {}", consume_error_text(error));
    return self;
  }

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Exported before the name is requested, so that a start that finds the name taken finds the
  // object there too. The callback pointer goes to GLib, which is why on_raise_ lives on the heap:
  // its address stays the same when self is moved.
  self.object_ = g_dbus_connection_register_object(self.bus_, path.c_str(), node->interfaces[0], &kVtable,
                                                   self.on_raise_.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (self.object_ == 0) {
    self.note_ = fmt::format("export {}: {}", path, consume_error_text(error));
    return self;
  }

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    GVariant* reply =
        g_dbus_connection_call_sync(self.bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", self.name_.c_str(), kDoNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (!reply) {
      self.note_ = fmt::format("request {}: {}", self.name_, consume_error_text(error));
      self.role_ = Role::Alone;
      return self;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      self.role_ = Role::Primary;
      self.owned_ = true;
      return self;
    }
    // Owned by another start: it brings its window to the front.
    reply =
        g_dbus_connection_call_sync(self.bus_, self.name_.c_str(), path.c_str(), kInterface, "Activate",
                                    g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRaiseTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      self.role_ = Role::Raised;
      return self;
    }
    // Only an owner that has left the bus leads to another attempt; after a timeout or another
    // error it may still be running, so the claim ends as Unanswered.
    const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    self.note_ = fmt::format("the running start did not answer: {}", consume_error_text(error));
    self.role_ = Role::Unanswered;
    if (!gone) return self;
  }
  return self;
}

// Takes over the connection, object and name, and leaves null, 0 and false behind, so that the
// destructor of the emptied instance releases nothing.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      note_(std::move(other.note_)),
      name_(std::move(other.name_)),
      bus_(std::exchange(other.bus_, nullptr)),
      object_(std::exchange(other.object_, 0)),
      owned_(std::exchange(other.owned_, false)),
      on_raise_(std::move(other.on_raise_)) {}

SingleInstance::~SingleInstance() {
  release();
  if (bus_) g_object_unref(bus_);
}

// May be called more than once: each part is marked as given up when it is released. The name goes
// first, so the object is still there for as long as the name leads to it.
void SingleInstance::release() {
  if (!bus_) return;
  if (std::exchange(owned_, false)) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (reply)
      g_variant_unref(reply);
    else
      g_error_free(error);
  }
  if (object_) g_dbus_connection_unregister_object(bus_, std::exchange(object_, 0));
}

}  // namespace qs
