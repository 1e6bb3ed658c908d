/*
 * Keeps named byte values as items of the desktop's Secret Service, through libsecret. Each public
 * method checks the name and then makes one ServiceCall, which has to connect first and which
 * carries a single time limit and the error texts through the blocking calls that follow. Requests
 * to prompt the user are answered with an error, so a locked keyring ends in a result and not in a
 * dialog. A name can match several items: load accepts them only when their values agree, while
 * store removes all but the one it wrote.
 */
#include "platform/libsecret_secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qs {

namespace {

// ---- ownership of GLib objects ----

// unique_ptr deleters: releases a non-null pointer with the given function.
template <auto Release>
struct ReleaseWith {
  // The release function is a template argument, so the deleter has no state and the pointer types
  // can be default-constructed.
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;
using HashTablePtr = std::unique_ptr<GHashTable, ReleaseWith<g_hash_table_unref>>;
using SecretValuePtr = std::unique_ptr<SecretValue, ReleaseWith<secret_value_unref>>;
using GErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;

// A list of items that owns one reference to each.
class ItemList {
 public:
  // Takes over the list and one reference per item. Null is GLib's empty list, which the
  // destructor may free like any other.
  explicit ItemList(GList* list) : list_(list) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  // Leaves the source null, so that only one of the two lists drops the references.
  ItemList(ItemList&& o) noexcept : list_(std::exchange(o.list_, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  bool empty() const { return list_ == nullptr; }
  template <class F>
  void for_each(F&& f) const {
    // `f` gets a borrowed item: to keep it beyond the call it would need a reference of its own.
    for (GList* p = list_; p; p = p->next) f(static_cast<SecretItem*>(p->data));
  }

 private:
  GList* list_;
};

// ---- schema ----

const SecretSchema& value_schema() {
  // Built once, on first use. The zeroed struct leaves a null name after the two attributes, which
  // is how libsecret finds the end of the array.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSecretSchemaName.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kSecretNameAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kSecretFormatAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// An item without attributes, or without the format attribute, does not count as raw bytes.
bool is_raw_bytes_item(SecretItem* item) {
  HashTablePtr attrs(secret_item_get_attributes(item));
  if (!attrs) return false;
  const auto* format = static_cast<const char*>(g_hash_table_lookup(attrs.get(), kSecretFormatAttribute.data()));
  return format && kSecretFormatRawBytes == format;
}

// ---- a service that never prompts ----

constexpr const char* kPromptRefused =
    "the Secret Service asked to prompt the user (to unlock or create a keyring), which this program never does";

// A domain of its own lets kind_of() tell this refusal from errors of GLib and libsecret.
GQuark prompt_refused_quark() { return g_quark_from_static_string("qs-secret-store-prompt-refused"); }

void dismiss_prompt(SecretPrompt* prompt) {
  // No reply is awaited: the prompt is simply never shown.
  g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                    nullptr);
}

// Null together with a set error is GLib's sign of failure, so the operation that wanted the
// prompt fails with this text.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*, GError** error) {
  dismiss_prompt(prompt);
  g_set_error_literal(error, prompt_refused_quark(), 1, kPromptRefused);
  return nullptr;
}

// The error travels in a GTask and reaches the caller through its callback. The task keeps itself
// alive until then, so our reference can go at once. The text is passed through "%s" so that it is
// not read as a format.
void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
  dismiss_prompt(prompt);
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_task_return_new_error(task, prompt_refused_quark(), 1, "%s", kPromptRefused);
  g_object_unref(task);
}

// Moves the error out of the task that refuse_prompt_async made; the returned pointer is then
// null.
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// The three are replaced together: libsecret may prompt by the blocking or the asynchronous way,
// and finish understands only the task that our async function creates.
void no_prompt_class_init(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}

// Registers a subclass of SecretService at run time. It adds no fields, so the parent's class and
// instance sizes, asked by query, fit it. The static makes this happen once, since GLib refuses a
// second type of the same name.
GType no_prompt_service_type() {
  static const GType type = [] {
    GTypeQuery query{};
    g_type_query(SECRET_TYPE_SERVICE, &query);
    return g_type_register_static_simple(SECRET_TYPE_SERVICE, "QsNoPromptSecretService", query.class_size,
                                         no_prompt_class_init, query.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

// ---- the session bus, without letting GLib launch one ----

// Why no session bus can be reached, or nothing when GLib will find one.
// GLib takes DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in the user's
// runtime folder, else runs dbus-launch, whose bus outlives the program.
std::optional<std::string> session_bus_problem() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty is treated as unset.
  if (address && *address) {
    if (std::string_view(address).starts_with("autolaunch:"))
      return "DBUS_SESSION_BUS_ADDRESS asks for a bus to be launched, which this program does not do";
    return std::nullopt;
  }
  const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
  struct stat st {};
  // A missing path, something other than a socket, or a socket of another user ends in the error
  // below.
  if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) return std::nullopt;
  return "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
}

// ---- time limit ----

// Cancels its GCancellable when the time runs out before it is destroyed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), thread_([this, limit] { watch(limit); }) {}
  // `done_` changes under the mutex so that the watcher can't miss it between its test and its
  // sleep. The lock is released before the join because the watcher has to take it again to
  // finish, and the join comes before the members it uses are destroyed.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_.load(); }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Gives the value of `done_` at the end, so false means that the time ran out first; a
    // spurious wake-up goes back to waiting.
    if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
      // Set before the cancel, so that a call which returns because of it already finds expired()
      // true in fail().
      expired_.store(true);
      g_cancellable_cancel(cancellable_.get());
    }
  }

  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;  // last: starts once everything it uses exists
};

// ---- errors ----

SecretStoreErrorKind kind_of(const GError* error) {
  // An error code has a meaning only within its domain, so the domain is compared first: code 1 is
  // our refusal here and something else in another domain.
  if (error->domain == prompt_refused_quark()) return SecretStoreErrorKind::Unavailable;
  if (error->domain == SECRET_ERROR)
    return error->code == SECRET_ERROR_IS_LOCKED ? SecretStoreErrorKind::Unavailable : SecretStoreErrorKind::Other;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      // The service answered, but with an error of its own.
      case G_DBUS_ERROR_FAILED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_PROPERTY_READ_ONLY:
      case G_DBUS_ERROR_INVALID_ARGS:
      case G_DBUS_ERROR_INVALID_SIGNATURE:
      case G_DBUS_ERROR_NOT_SUPPORTED:
        return SecretStoreErrorKind::Other;
      default:  // no such service, no reply, access denied, activation failed...
        return SecretStoreErrorKind::Unavailable;
    }
  }
  // These codes mean that the connection failed or was cut. A cancel by the time limit is normally
  // reported by fail() before it gets here.
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_NOT_FOUND:
        return SecretStoreErrorKind::Unavailable;
      default:
        break;
    }
  }
  return SecretStoreErrorKind::Other;
}

// True when the item vanished between the search and the delete, which for a removal is as good as
// success. A null error gives false.
bool is_gone(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// ---- one operation: a connection, a time limit and the texts ----

class ServiceCall {
 public:
  // The clock starts here, before connect(), and is not restarted: a slow connection leaves less
  // time for the search and what follows.
  ServiceCall(std::string step, std::chrono::milliseconds timeout)
      : step_(std::move(step)), deadline_(timeout), timeout_(timeout) {}

  // Has to succeed before service() or find() is used. The bus is checked first because opening
  // the service could otherwise make GLib launch one.
  std::optional<SecretStoreError> connect() {
    if (auto problem = session_bus_problem()) return fault(SecretStoreErrorKind::Unavailable, *problem);
    GError* error = nullptr;
    // The type given here makes this an instance that refuses prompts. The session for passing
    // secrets is opened now, so that its failure shows up as a failed connection.
    service_.reset(secret_service_open_sync(no_prompt_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            cancellable(), &error));
    if (!service_) {
      SecretStoreError e = fail("connect", error);
      // Whatever the error was, without a connection the store can't be used, so the kind found by
      // fail() is replaced.
      e.kind = SecretStoreErrorKind::Unavailable;
      return e;
    }
    return std::nullopt;
  }

  SecretService* service() const { return service_.get(); }
  GCancellable* cancellable() const { return deadline_.cancellable(); }

  // Puts the step before the cause: "read secret 'db' from the Secret Service" and "no such item"
  // become "read secret 'db' from the Secret Service: no such item".
  SecretStoreError fault(SecretStoreErrorKind kind, std::string_view cause) const {
    return {kind, fmt::format("{}: {}", step_, cause)};
  }

  // Takes the error over.
  SecretStoreError fail(std::string_view what, GError* raw) const {
    GErrorPtr error(raw);
    if (!error) return fault(SecretStoreErrorKind::Other, fmt::format("{}: failed without a reason", what));
    // Asked before the error is classified, because a call stopped by the deadline reports only
    // that it was cancelled. With a limit of 5000 ms a search gives "search: no answer from the
    // Secret Service within 5000 ms" after the step.
    if (deadline_.expired())
      return fault(SecretStoreErrorKind::Unavailable,
                   fmt::format("{}: no answer from the Secret Service within {} ms", what, timeout_.count()));
    return fault(kind_of(error.get()), fmt::format("{}: {}", what, error->message));
  }

  // Every item of our schema under the name, locked or not.
  SecretStoreResult<ItemList> find(std::string_view name, bool load_secrets) const {
    // libsecret wants a C string, and a string_view need not end in a null.
    const std::string value_name(name);
    // Only the name is given, not the format, so that items of the name in another format are
    // found too.
    HashTablePtr attrs(
        secret_attributes_build(&value_schema(), kSecretNameAttribute.data(), value_name.c_str(), nullptr));
    // Without SECRET_SEARCH_ALL only one match would come back. Unlocking is not asked for, so
    // locked items arrive locked and the callers decide what that means.
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* error = nullptr;
    GList* list = secret_service_search_sync(service(), &value_schema(), attrs.get(), flags, cancellable(), &error);
    // A null list is also the answer for no match, so the error alone tells a failure.
    if (error) {
      g_list_free_full(list, g_object_unref);
      return std::unexpected(fail("search", error));
    }
    return ItemList(list);
  }

 private:
  std::string step_;
  Deadline deadline_;
  std::chrono::milliseconds timeout_;
  GObjectPtr<SecretService> service_;
};

// A SecretValue over a buffer of our own, which is zeroed when libsecret lets go of it.
constexpr std::size_t kLengthPrefix = sizeof(std::size_t);

// libsecret passes only the data pointer, so the size is read from the prefix that make_value()
// put before it. For a 32-byte secret with an 8-byte prefix, the block starts 8 bytes before
// `data` and 40 bytes are zeroed.
void zero_and_free_secret(gpointer data) {
  auto* base = static_cast<char*>(data) - kLengthPrefix;
  std::size_t size = 0;
  std::memcpy(&size, base, kLengthPrefix);
  secure_zero(base, kLengthPrefix + size);
  g_free(base);
}

SecretValuePtr make_value(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  auto* base = static_cast<char*>(g_malloc(kLengthPrefix + size));
  std::memcpy(base, &size, kLengthPrefix);
  // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
  if (size) std::memcpy(base + kLengthPrefix, bytes.data(), size);
  // The value takes over the buffer without copying it, and zero_and_free_secret runs when its
  // last reference goes.
  return SecretValuePtr(secret_value_new_full(base + kLengthPrefix, static_cast<gssize>(size),
                                              "application/octet-stream", zero_and_free_secret));
}

// Copies the item's secret out and zeroes the item's copy.
std::optional<SecretBytes> take_secret(SecretItem* item) {
  SecretValuePtr value(secret_item_get_secret(item));
  if (!value) return std::nullopt;
  gsize size = 0;
  const gchar* data = secret_value_get(value.get(), &size);
  // The const is cast away because the buffer is overwritten below. It is shared with the item, so
  // a second call for the same item would read zeros: take each secret once.
  std::span<std::uint8_t> held(reinterpret_cast<std::uint8_t*>(const_cast<gchar*>(data)), data ? size : 0);
  SecretBytes copy(held);
  secure_zero(held);
  return copy;
}

// Deletes every item of the list but the one at `keep`. Every item that can go
// goes; the first failure is returned.
std::optional<SecretStoreError> delete_items(const ServiceCall& call, const ItemList& items, std::string_view what,
                                             std::string_view keep = {}) {
  std::optional<SecretStoreError> first;
  items.for_each([&](SecretItem* item) {
    // The default `keep` is an empty view, which equals no object path, so every item is then a
    // candidate.
    if (keep == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) return;
    // Deleting a locked item could call for a prompt, so it is left in place and noted as a
    // failure.
    if (secret_item_get_locked(item)) {
      if (!first) first = call.fault(SecretStoreErrorKind::Unavailable, "an item of this name is locked");
      return;
    }
    GError* error = nullptr;
    // Only the first real failure goes to fail(), which frees the error; the pointer is then
    // nulled so that it is not freed twice. Later errors, and those of items already gone, are
    // freed by g_clear_error.
    if (!secret_item_delete_sync(item, call.cancellable(), &error) && !is_gone(error) && !first) {
      first = call.fail(what, error);
      error = nullptr;
    }
    g_clear_error(&error);
  });
  return first;
}

// Turns a C++ exception, such as a failed allocation or a Deadline thread that can't start, into
// an ordinary error result. The objects of `body` are already destroyed by then, so the watcher
// thread has been joined.
template <class T, class F>
SecretStoreResult<T> guarded(const std::string& step, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return secret_fail(SecretStoreErrorKind::Other, fmt::format("{}: {}", step, e.what()));
  }
}

}  // namespace

SecretStoreResult<SecretBytes> LibsecretSecretStore::load(std::string_view name) {
  const std::string step = fmt::format("read secret '{}' from the Secret Service", name);
  if (auto ok = check_secret_name(step, name); !ok) return std::unexpected(ok.error());
  return guarded<SecretBytes>(step, [&]() -> SecretStoreResult<SecretBytes> {
    ServiceCall call(step, timeout_);
    if (auto err = call.connect()) return std::unexpected(*err);
    auto items = call.find(name, true);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::unexpected(call.fault(SecretStoreErrorKind::NotFound, "no such item"));

    // The items are all looked at before anything is decided, so the result does not depend on the
    // order in which the service lists them.
    bool locked = false;
    bool missing_secret = false;
    bool differ = false;
    std::size_t raw_items = 0;
    std::optional<SecretBytes> found;
    items->for_each([&](SecretItem* item) {
      if (secret_item_get_locked(item)) {
        locked = true;
        return;
      }
      if (!is_raw_bytes_item(item)) return;
      ++raw_items;
      auto bytes = take_secret(item);
      if (!bytes) {
        missing_secret = true;
      } else if (!found) {
        // The first value is the one the others are compared with: for values A, A, B the third
        // sets `differ`, and the error speaks of 3 items.
        found = std::move(bytes);
      } else if (!(*bytes == *found)) {
        differ = true;
      }
    });
    // Tested before the count: a locked item is skipped uncounted, so a name with only locked
    // items would otherwise be reported as WrongType.
    if (locked) return std::unexpected(call.fault(SecretStoreErrorKind::Unavailable, "an item of this name is locked"));
    if (raw_items == 0)
      return std::unexpected(call.fault(SecretStoreErrorKind::WrongType, "the item does not hold raw bytes"));
    if (missing_secret) return std::unexpected(call.fault(SecretStoreErrorKind::Other, "the service gave no secret"));
    if (differ)
      return std::unexpected(call.fault(SecretStoreErrorKind::Other,
                                        fmt::format("{} items of this name hold different values", raw_items)));
    // `found` is set here: there was at least one raw item, and none lacked its secret.
    return std::move(*found);
  });
}

// Writes the new item first and removes the others afterwards, so a failed write does not cost the
// older ones. If only the removal fails, an error is returned although the new value is already
// stored.
SecretStoreResult<void> LibsecretSecretStore::store(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string step = fmt::format("store secret '{}' in the Secret Service", name);
  if (auto ok = check_secret_name(step, name); !ok) return ok;
  if (bytes.size() > kMaxSecretValueSize) return secret_fail(SecretStoreErrorKind::Other, step + ": value too large");
  return guarded<void>(step, [&]() -> SecretStoreResult<void> {
    ServiceCall call(step, timeout_);
    if (auto err = call.connect()) return std::unexpected(*err);

    GError* error = nullptr;
    // Only looks the alias up: a missing collection is not created (that would prompt).
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        call.service(), kSecretCollectionAlias.data(), SECRET_COLLECTION_NONE, call.cancellable(), &error));
    if (error) return std::unexpected(call.fail("find the default keyring", error));
    if (!collection)
      return std::unexpected(call.fault(SecretStoreErrorKind::Unavailable,
                                        "there is no default keyring (the desktop's keyring manager can make one)"));
    // Creating an item in a locked collection would need a prompt, so this stops first with a
    // clearer text.
    if (secret_collection_get_locked(collection.get()))
      return std::unexpected(call.fault(SecretStoreErrorKind::Unavailable,
                                        "the default keyring is locked (the desktop's keyring manager can unlock it)"));

    const std::string value_name(name);
    // The format is part of the attributes, so SECRET_ITEM_CREATE_REPLACE overwrites an item of
    // the same name and format in this collection; one in another format stays for the clean-up
    // below.
    HashTablePtr attrs(secret_attributes_build(&value_schema(), kSecretNameAttribute.data(), value_name.c_str(),
                                               kSecretFormatAttribute.data(), kSecretFormatRawBytes.data(), nullptr));
    const std::string label = fmt::format("{} ({})", label_, name);
    SecretValuePtr value = make_value(bytes);
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &value_schema(), attrs.get(), label.c_str(),
                                                        value.get(), SECRET_ITEM_CREATE_REPLACE, call.cancellable(),
                                                        &error));
    if (!item) return std::unexpected(call.fail("create the item", error));

    // Other items of the name (another format, another collection) would make
    // a later load ambiguous: they go.
    const std::string kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
    // Deleting needs no secrets, so they are not loaded. The search also finds the item just
    // written, which `kept` protects.
    auto items = call.find(name, false);
    if (!items) return std::unexpected(items.error());
    if (auto err = delete_items(call, *items, "remove an older item of this name", kept)) return std::unexpected(*err);
    return {};
  });
}

// A name without items is a success, since there is nothing to delete. After an error some items
// may already be gone, because delete_items goes on past a failure.
SecretStoreResult<void> LibsecretSecretStore::remove(std::string_view name) {
  const std::string step = fmt::format("remove secret '{}' from the Secret Service", name);
  if (auto ok = check_secret_name(step, name); !ok) return ok;
  return guarded<void>(step, [&]() -> SecretStoreResult<void> {
    ServiceCall call(step, timeout_);
    if (auto err = call.connect()) return std::unexpected(*err);
    auto items = call.find(name, false);
    if (!items) return std::unexpected(items.error());
    if (auto err = delete_items(call, *items, "remove the item")) return std::unexpected(*err);
    return {};
  });
}

}  // namespace qs
