#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/audio_key/secret_store.hpp"

namespace norvalis::audio_key {

// An in-memory secret store for tests: items in a map, every call logged,
// and a scripted status per operation to make any call fail.
class MemorySecretStore : public SecretStore {
public:
    using ItemKey = std::pair<std::string, std::string>;  // service, account

    std::map<ItemKey, std::vector<std::uint8_t>> items;
    bool interaction = true;

    // Scripted results, consumed one per call; an empty queue or a 0 entry
    // lets the call behave normally.
    std::deque<SecretStatus> get_interaction_statuses;
    std::deque<SecretStatus> set_interaction_statuses;
    std::deque<SecretStatus> open_statuses;
    std::deque<SecretStatus> find_statuses;
    std::deque<SecretStatus> add_statuses;

    // Run just before an add stores its item and just after (to play another
    // process, or a store that loses or changes what it was given).
    std::function<void(MemorySecretStore&)> before_add;
    std::function<void(MemorySecretStore&)> after_add;

    // "interaction?", "interaction=false", "open", "find", "add", "release", in call order.
    std::vector<std::string> calls;
    int open_collections = 0;

    SecretStatus interaction_allowed(bool& allowed) override;
    SecretStatus set_interaction_allowed(bool allowed) override;
    SecretStatus open_default(std::unique_ptr<SecretCollection>& collection) override;

    SecretStatus find_item(std::string_view service, std::string_view account, support::SecretBytes& data);
    SecretStatus add_item(std::string_view service, std::string_view account, std::span<const std::uint8_t> data);
};

}  // namespace norvalis::audio_key
