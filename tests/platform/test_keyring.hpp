/*
 * Connects to the Secret Service and its default collection on construction, then lists, plants
 * and locks items there through libsecret itself. Both connections are held until destruction and
 * shared by the methods, so a test checks ok() before it calls any other. Searching and planting
 * use the same schema name and name attribute as the store, which is how the two see each other's
 * items. Failures are reported as test failures and do not stop the caller.
 */
#pragma once
// Plain libsecret access to the test keyring, to look behind LibsecretSecretStore
// and to plant items it would not write itself.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/secret_bytes.hpp"
#include "platform/libsecret_secret_store.hpp"

namespace qs::test {

class TestKeyring {
 public:
  TestKeyring() {
    GError* error = nullptr;
    // Opening the session here readies the transfer of secret values, which planting an item
    // needs.
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service_) ADD_FAILURE() << "no Secret Service: " << error->message;
    // Also sets error back to null, as GLib requires before the variable is passed to the next
    // call.
    g_clear_error(&error);
    if (service_)
      collection_ = secret_collection_for_alias_sync(service_, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    // Prints no error text: an alias that points to no collection gives null without setting an
    // error.
    if (service_ && !collection_) ADD_FAILURE() << "no default collection";
    g_clear_error(&error);
  }
  ~TestKeyring() {
    if (collection_) g_object_unref(collection_);
    if (service_) g_object_unref(service_);
  }
  // A copy would release the same two references a second time.
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  // The collection is fetched only once the service is there, so this one pointer vouches for
  // both.
  bool ok() const { return collection_ != nullptr; }
  std::string collection_path() const { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_)); }

  // Every item of our schema under the name; the caller frees the list with free_items.
  GList* items(const std::string& name) const {
    // The table has no free functions and merely borrows its keys and values, so name must live
    // until the search returns.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>(kSecretNameAttribute.data()), const_cast<char*>(name.c_str()));
    SecretSchema schema{};
    schema.name = kSecretSchemaName.data();
    schema.attributes[0] = {kSecretNameAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    // SECRET_SEARCH_ALL asks for every match; without it the search would stop at one, and
    // duplicates would stay hidden. Nothing asks to unlock, so locked items are listed as they
    // are.
    GList* list = secret_service_search_sync(service_, &schema, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    g_clear_error(&error);
    g_hash_table_unref(attrs);
    return list;
  }
  static void free_items(GList* list) { g_list_free_full(list, g_object_unref); }

  // A new item of our schema and name in the default collection, beside any
  // there are, with the given format mark (none: absent).
  void add_item(const std::string& name, std::string_view bytes, std::optional<std::string_view> format) const {
    // A string_view need not end in a zero, but the table wants C strings. This copy lives until
    // the item has been created.
    const std::string format_text(format.value_or(""));
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    // No schema is passed to the create call below, so its name must be added by hand for searches
    // by schema to find the item.
    g_hash_table_insert(attrs, const_cast<char*>("xdg:schema"), const_cast<char*>(kSecretSchemaName.data()));
    g_hash_table_insert(attrs, const_cast<char*>(kSecretNameAttribute.data()), const_cast<char*>(name.c_str()));
    if (format)
      g_hash_table_insert(attrs, const_cast<char*>(kSecretFormatAttribute.data()),
                          const_cast<char*>(format_text.c_str()));
    // The length is passed along, so zero bytes inside the value survive.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    // SECRET_ITEM_CREATE_NONE adds a second item even when one with equal attributes exists; the
    // replace flag would overwrite that one, and no duplicates could be planted.
    SecretItem* item = secret_item_create_sync(collection_, nullptr, attrs, "planted by a test", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    EXPECT_NE(item, nullptr) << (error ? error->message : "");
    if (item) g_object_unref(item);
    g_clear_error(&error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
  }
  // Carries the raw-bytes mark, unlike an item planted with another mark or none.
  void add_raw_item(const std::string& name, const SecretBytes& bytes) const {
    add_item(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kSecretFormatRawBytes);
  }

  // Locks the default collection, without any prompt.
  bool lock() const {
    // The list only borrows collection_, so it is freed without releasing its element.
    GList* list = g_list_append(nullptr, collection_);
    GError* error = nullptr;
    const gint locked = secret_service_lock_sync(service_, list, nullptr, nullptr, &error);
    g_list_free(list);
    EXPECT_EQ(error, nullptr) << error->message;
    g_clear_error(&error);
    // The call returns how many objects it locked; one was passed, so 1 means success.
    return locked == 1;
  }

 private:
  SecretService* service_ = nullptr;
  SecretCollection* collection_ = nullptr;
};

}  // namespace qs::test
