/*
 * Plays a secret store in memory, with results that a test can dictate. Opening the store yields a
 * small collection object that forwards find and add back to the store, where the items, the call
 * log and the scripted statuses live. An operation logs itself first, then takes its scripted
 * status, and touches the items or the setting only if that status is kSecretOk.
 */
#include "memory_secret_store.hpp"

namespace norvalis::audio_key {

namespace {

// Takes one entry off the queue per call, kSecretOk entries included, so a test can aim at a later
// call: with kSecretOk then kSecretOperationFailed queued, the first call runs normally and the
// second fails.
SecretStatus scripted(std::deque<SecretStatus>& statuses) {
    if (statuses.empty()) return kSecretOk;
    const SecretStatus status = statuses.front();
    statuses.pop_front();
    return status;
}

class MemoryCollection : public SecretCollection {
public:
    // Holds a plain reference, so the store must outlive its collections; the destructor still
    // writes to it. The counter lets a test check that each opened collection was released.
    explicit MemoryCollection(MemorySecretStore& store) : store_(store) { ++store_.open_collections; }
    ~MemoryCollection() override {
        --store_.open_collections;
        store_.calls.emplace_back("release");
    }
    SecretStatus find(std::string_view service, std::string_view account, support::SecretBytes& data) override {
        return store_.find_item(service, account, data);
    }
    SecretStatus add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override {
        return store_.add_item(service, account, data);
    }

private:
    MemorySecretStore& store_;
};

}  // namespace

SecretStatus MemorySecretStore::interaction_allowed(bool& allowed) {
    calls.emplace_back("interaction?");
    if (const auto status = scripted(get_interaction_statuses); status != kSecretOk) return status;
    allowed = interaction;
    return kSecretOk;
}

SecretStatus MemorySecretStore::set_interaction_allowed(bool allowed) {
    calls.emplace_back(allowed ? "interaction=true" : "interaction=false");
    if (const auto status = scripted(set_interaction_statuses); status != kSecretOk) return status;
    interaction = allowed;
    return kSecretOk;
}

SecretStatus MemorySecretStore::open_default(std::unique_ptr<SecretCollection>& collection) {
    calls.emplace_back("open");
    if (const auto status = scripted(open_statuses); status != kSecretOk) return status;
    collection = std::make_unique<MemoryCollection>(*this);
    return kSecretOk;
}

SecretStatus MemorySecretStore::find_item(std::string_view service, std::string_view account,
                                          support::SecretBytes& data) {
    calls.emplace_back("find");
    if (const auto status = scripted(find_statuses); status != kSecretOk) return status;
    const auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return kSecretItemNotFound;
    data = support::SecretBytes::copy_of(it->second);
    return kSecretOk;
}

SecretStatus MemorySecretStore::add_item(std::string_view service, std::string_view account,
                                         std::span<const std::uint8_t> data) {
    calls.emplace_back("add");
    if (const auto status = scripted(add_statuses); status != kSecretOk) return status;
    // Runs ahead of the duplicate check, so a hook that inserts the same key makes this add return
    // kSecretDuplicateItem, as if another process had won.
    if (before_add) before_add(*this);
    ItemKey key{std::string(service), std::string(account)};
    // An existing value is left as it was, and after_add does not run.
    if (items.contains(key)) return kSecretDuplicateItem;
    items.emplace(std::move(key), std::vector<std::uint8_t>(data.begin(), data.end()));
    if (after_add) after_add(*this);
    return kSecretOk;
}

}  // namespace norvalis::audio_key
