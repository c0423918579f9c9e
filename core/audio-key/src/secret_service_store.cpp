// The Secret Service (org.freedesktop.secrets) through libsecret.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "norvalis/audio_key/secret_store.hpp"

namespace norvalis::audio_key {

namespace {

// The schema is built once, on the first call, and each call returns the same address.
// Initialising a static local is thread-safe in C++, so callers need no lock.
const SecretSchema* item_schema() {
    static const SecretSchema schema = [] {
        // Zeroing the struct leaves attributes[2].name null, and libsecret reads the attribute
        // list up to the first null name.
        SecretSchema s{};
        s.name = "com.tavlin.velmora-norvalis.secret";
        // Items are found by their two attributes alone.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Maps a libsecret or D-Bus failure to a status and frees it.
SecretStatus status_from(GError* error) {
    // This result stands for a null error and for failures outside the branches below. A cancelled
    // call, for instance, is a G_IO_ERROR and becomes kSecretServiceUnavailable.
    SecretStatus status = kSecretOperationFailed;
    if (error != nullptr) {
        if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
            status = kSecretInteractionNotAllowed;
        } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
            status = kSecretItemNotFound;
        } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
            status = kSecretServiceUnavailable;
        }
        g_error_free(error);
    }
    return status;
}

// Owns the attribute table that identifies one item by service and account. The views are copied
// into strings first because libsecret needs null-terminated text, which a string_view does not
// promise. The build can yield null, so users test get() before passing it on.
class Attributes {
public:
    Attributes(std::string_view service, std::string_view account)
        : service_(service),
          account_(account),
          table_(secret_attributes_build(item_schema(), "service", service_.c_str(), "account", account_.c_str(),
                                         nullptr)) {}
    ~Attributes() {
        if (table_ != nullptr) g_hash_table_unref(table_);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const noexcept { return table_; }

private:
    // Both strings must stay declared before table_: members are initialised in declaration order,
    // and building the table reads them.
    std::string service_;
    std::string account_;
    GHashTable* table_;
};

// Cancels the calls given its cancellable once `limit` has passed: a session
// bus (or a service on it) may take the connection and never answer, and
// GDBus puts no time limit on connecting and authenticating.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), timer_([this, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              // The predicate is always false, so wait_for returns false on timeout and on a stop
              // request alike, and a spurious wake-up just goes on waiting. The stop_requested
              // test tells the two apart, so that a deadline destroyed early does not cancel.
              if (!wake_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    // The stop request wakes the wait through its token, so destruction does not sit out the
    // limit. The join has to come before the unref, or the timer thread could cancel an object
    // already freed.
    ~CallDeadline() {
        timer_.request_stop();
        timer_.join();
        g_object_unref(cancellable_);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;
    GCancellable* cancellable() const noexcept { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Declared last so that the thread starts after the mutex and condition variable it uses have
    // been constructed.
    std::jthread timer_;
};

// How long opening the default collection may take, the connection to the
// session bus included.
constexpr std::chrono::seconds kOpenLimit{10};

// Owns the list and one reference to each item in it. The pointer from first() is borrowed and
// must not outlive this object. A null list means no match; freeing it does nothing.
class ItemList {
public:
    explicit ItemList(GList* items) noexcept : items_(items) {}
    ~ItemList() { g_list_free_full(items_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    SecretItem* first() const noexcept { return items_ != nullptr ? SECRET_ITEM(items_->data) : nullptr; }

private:
    GList* items_;
};

// Takes over the caller's references to the service and the collection and drops them on
// destruction. The interaction setting is a copy made at opening, so a later change in the store
// does not reach a collection already open.
class ServiceCollection : public norvalis::audio_key::SecretCollection {
public:
    ServiceCollection(SecretService* service, ::SecretCollection* collection, bool interaction)
        : service_(service), collection_(collection), interaction_(interaction) {}
    ~ServiceCollection() override {
        g_object_unref(collection_);
        g_object_unref(service_);
    }

    SecretStatus find(std::string_view service, std::string_view account, support::SecretBytes& data) override {
        const Attributes attributes(service, account);
        if (attributes.get() == nullptr) return kSecretOperationFailed;
        // Loading the secrets within the search lets secret_item_get_secret below read the value
        // from the item. Without SECRET_SEARCH_ALL at most one match comes back. Unlocking may
        // prompt the user, so it is requested only when interaction is allowed.
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS |
                                                    (interaction_ ? SECRET_SEARCH_UNLOCK : SECRET_SEARCH_NONE));
        GError* error = nullptr;
        const ItemList items(
            secret_collection_search_sync(collection_, item_schema(), attributes.get(), flags, nullptr, &error));
        if (error != nullptr) return status_from(error);
        SecretItem* item = items.first();
        if (item == nullptr) return kSecretItemNotFound;
        SecretValue* value = secret_item_get_secret(item);
        // The search can find an item whose secret could not be loaded. If the item is locked,
        // that is reported as missing permission to interact, not as a missing item.
        if (value == nullptr) {
            return secret_item_get_locked(item) ? kSecretInteractionNotAllowed : kSecretOperationFailed;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The bytes belong to value, so they are copied before the reference is dropped.
        data = support::SecretBytes::copy_of(std::string_view(bytes, length));
        secret_value_unref(value);
        return kSecretOk;
    }

    SecretStatus add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override {
        if (secret_collection_get_locked(collection_)) {
            if (!interaction_) return kSecretInteractionNotAllowed;
            // A one-element list on the stack is enough, as the call just reads it, and nothing
            // here has to be freed.
            GList objects{collection_, nullptr, nullptr};
            GError* error = nullptr;
            secret_service_unlock_sync(service_, &objects, nullptr, nullptr, &error);
            if (error != nullptr) return status_from(error);
            // Unlocking can end without an error and still leave the collection locked, for
            // example when the user dismisses the prompt.
            if (secret_collection_get_locked(collection_)) return kSecretInteractionNotAllowed;
        }
        const Attributes attributes(service, account);
        if (attributes.get() == nullptr) return kSecretOperationFailed;
        // The service would happily keep two items with the same attributes,
        // so an existing one is reported as a duplicate, as a creation race is.
        GError* error = nullptr;
        const ItemList existing(secret_collection_search_sync(collection_, item_schema(), attributes.get(),
                                                              SECRET_SEARCH_ALL, nullptr, &error));
        if (error != nullptr) return status_from(error);
        if (existing.first() != nullptr) return kSecretDuplicateItem;

        // The length is passed explicitly, so key bytes equal to zero do not cut the value short.
        // libsecret keeps its own copy.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                              static_cast<gssize>(data.size()), "application/octet-stream");
        const std::string label(service);
        // Created without the replace flag, so the call does not ask the service to overwrite a
        // matching item. The label is for display; lookups go by the attributes.
        SecretItem* item = secret_item_create_sync(collection_, item_schema(), attributes.get(), label.c_str(), value,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &error);
        secret_value_unref(value);
        if (item == nullptr) return status_from(error);
        g_object_unref(item);
        return kSecretOk;
    }

private:
    SecretService* service_;
    ::SecretCollection* collection_;
    bool interaction_;
};

// Keeps the interaction setting in the process and does not send it to the service. It takes
// effect when open_default copies it into the new collection.
class SecretServiceStore : public SecretStore {
public:
    SecretStatus interaction_allowed(bool& allowed) override {
        allowed = interaction_.load();
        return kSecretOk;
    }

    SecretStatus set_interaction_allowed(bool allowed) override {
        interaction_.store(allowed);
        return kSecretOk;
    }

    // Writes out only on success. Each failure here, a timeout included, is reported as
    // kSecretServiceUnavailable.
    SecretStatus open_default(std::unique_ptr<norvalis::audio_key::SecretCollection>& out) override {
        GError* error = nullptr;
        // One limit covers the three blocking calls below together. It ends when this function
        // returns, so find and add on the opened collection are not bound by it.
        const CallDeadline deadline(kOpenLimit);
        // The shared session bus connection must never end the process when
        // the bus goes away: the key is then merely unavailable.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return kSecretServiceUnavailable;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);

        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
        if (service == nullptr) {
            g_clear_error(&error);
            return kSecretServiceUnavailable;
        }
        ::SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
        // A null collection may come with no error at all, when no default collection exists.
        // g_clear_error accepts that case.
        if (collection == nullptr) {
            g_object_unref(service);
            g_clear_error(&error);
            return kSecretServiceUnavailable;
        }
        // Both references pass to the new object, so neither is released here.
        out = std::make_unique<ServiceCollection>(service, collection, interaction_.load());
        return kSecretOk;
    }

private:
    std::atomic<bool> interaction_{true};
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

SecretStore& default_secret_store() {
    // The store is released from its unique_ptr and never deleted, so the reference stays valid
    // even while other static objects are being destroyed at exit.
    static SecretStore* const store = make_secret_service_store().release();
    return *store;
}

}  // namespace norvalis::audio_key
