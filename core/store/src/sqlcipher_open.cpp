/*
 * Turns a database path into one open store: the plaintext store, the encrypted store beside it,
 * or a substitute when neither may be used. Control starts in open_location, which looks at the
 * files under the bootstrap guard, or directly in policy_open, which reads the policy row and asks
 * for the key. A retired plaintext store then leads to the encrypted one, a disabled policy to the
 * plaintext one, and an enabled policy to a migration. The two fallback functions take over when a
 * key, an open or a migration fails. Handles are moved from step to step, so whatever is needed
 * from one must be read first.
 */
#include "norvalis/store/sqlcipher_open.hpp"

#include "encrypted_move.hpp"
#include "instance.hpp"
#include "memory_store_internal.hpp"
#include "norvalis/store/memory_store.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/policy_open.hpp"
#include "norvalis/store/policy_row.hpp"
#include "outbox_journal.hpp"
#include "private_store.hpp"

namespace norvalis::store::sqlcipher {

namespace ps = store::private_store;
using audio_key::AudioSealingKey;
using audio_key::diagnostics::EncryptionEvent;
using store::StoreErrorKind;

namespace {

using OptionalKey = std::optional<AudioSealingKey>;

// Where the key comes from and whether it must be admitted before a move:
// the engine's key source, or the storage generation code's own key.
struct KeyOrigin {
    // Selects the mode: when set, the key and its admission come from the engine and `given` is
    // not read; when null, `given` must be set and recordings_directory is not read.
    const engine::EngineKeyServices* engine = nullptr;
    const std::filesystem::path* recordings_directory = nullptr;
    const OptionalKey* given = nullptr;

    // What the key is asked for: whether the policy wants encryption, and
    // whether the plaintext store is retired already.
    struct KeyRequest {
        bool policy_enabled = false;
        bool plaintext_retired = false;
    };

    // Three outcomes matter to the callers. An error ends the open, an empty optional means there
    // is no key and leads to a fallback, and a value is the key to use. An engine without a key
    // source gives the error, not the empty optional.
    std::expected<OptionalKey, StoreError> key(KeyRequest request) const {
        if (engine == nullptr) return *given;
        if (!engine->key_source) return std::unexpected(StoreError::encryption_key_unavailable());
        return engine->key_source(request.policy_enabled, request.plaintext_retired);
    }

    // A given key needs no admission. An engine must have an admission callback that answers
    // Admitted, so a missing callback refuses the key.
    bool admits(CoreStore& plaintext, const AudioSealingKey& candidate) const {
        if (engine == nullptr) return true;
        return engine->admission &&
               engine->admission(plaintext, *recordings_directory, candidate) == engine::KeyAdmission::Admitted;
    }
};

// The counts of one open, all in the context chosen when it began.
struct OpenCounts {
    DecisionCounter& counter;
    // policy_open fills this in from the call that counts the open attempt, so no event may go
    // through this object before that.
    std::uint8_t context = 0;
    void operator()(EncryptionEvent event) const { counter.count(context, event); }
};

PolicyOpenResult with_key(CoreStore store, OptionalKey key) {
    return PolicyOpenResult{std::move(store), std::move(key)};
}

// The move could not happen or failed.
std::expected<PolicyOpenResult, StoreError> fallback_a(CoreStore plaintext, bool fail_closed, OptionalKey key,
                                                       const OpenCounts& count) {
    // Read again, not taken from the caller, because a migration that failed late may already have
    // retired the plaintext store.
    auto retired = is_retired(plaintext.db());
    if (!retired) return std::unexpected(std::move(retired.error()));
    // The plaintext store itself is handed out only if it is neither retired nor under a
    // fail-closed policy. Not retired but fail-closed gives a copy, and retired gives an empty
    // substitute whatever fail_closed says.
    if (!*retired && !fail_closed) {
        count(EncryptionEvent::SqlcipherPlaintextFallback);
        return with_key(std::move(plaintext), std::move(key));
    }
    count(EncryptionEvent::SqlcipherMemoryFallback);
    // Fail-closed: a copy, so that the plaintext file is no longer written.
    // Retired meanwhile: an empty substitute.
    auto memory = finish_store_open(std::move(plaintext), !*retired);
    if (!memory) return std::unexpected(std::move(memory.error()));
    return with_key(std::move(*memory), std::move(key));
}

// P is retired and E cannot be used.
std::expected<PolicyOpenResult, StoreError> fallback_b(CoreStore plaintext, store::FailureClass failure_class,
                                                       const OpenCounts& count) {
    // Unlike fallback_a, this never hands out the plaintext store, always starts the substitute
    // empty and returns no key.
    count(EncryptionEvent::SqlcipherMemoryFallback);
    // Must come before finish_store_open, which takes the plaintext handle away.
    auto source = retired_source_instance(plaintext.db());
    if (!source) return std::unexpected(std::move(source.error()));
    auto memory = finish_store_open(std::move(plaintext), false);
    if (!memory) return std::unexpected(std::move(memory.error()));
    // Lets the holder of the substitute see which store it stands in for and why that store could
    // not be used.
    memory->set_fallback(store::StoreFallback{std::move(*source), failure_class});
    return with_key(std::move(*memory), std::nullopt);
}

// E takes P as its companion once P has been scrubbed.
PolicyOpenResult encrypted_result(CoreStore encrypted, CoreStore plaintext, AudioSealingKey key,
                                  const OpenCounts& count) {
    // A failed scrub is only counted: the encrypted store is already usable and is still returned.
    // open_retired comes through here as well, so the scrub is tried again at each later
    // successful open of a retired store.
    if (!scrub_plaintext(plaintext)) count(EncryptionEvent::SqlcipherCleanupFailed);
    encrypted.set_plaintext_companion(std::move(plaintext));
    return with_key(std::move(encrypted), std::move(key));
}

// Needs a plaintext store that is already retired. No key or a failed open gives a substitute,
// while an unreadable or differing instance id ends the open with an error.
std::expected<PolicyOpenResult, StoreError> open_retired(CoreStore plaintext, const OptionalKey& key,
                                                         const OpenCounts& count) {
    if (!key) {
        count(EncryptionEvent::SqlcipherKeyUnavailable);
        count(EncryptionEvent::SqlcipherFailed);
        return fallback_b(std::move(plaintext), store::FailureClass::KeyMissing, count);
    }
    // The retired row names the instance that the encrypted store must carry, and the open below
    // is given that id.
    auto source = retired_source_instance(plaintext.db());
    if (!source) return std::unexpected(std::move(source.error()));
    auto encrypted =
        store::open_store(encrypted_path(plaintext.database_path()).string(), store::kOpenTimeout, key, false, *source);
    if (!encrypted) {
        // Only a too-new schema keeps its own failure class. Any other open error, such as a
        // timeout, is reported as CannotDecrypt, but the decryption event is counted only for a
        // real decryption error.
        const bool too_new = encrypted.error().is(StoreErrorKind::DatabaseTooNew);
        if (encrypted.error().is(StoreErrorKind::DatabaseDecryptionFailed)) {
            count(EncryptionEvent::SqlcipherDecryptionFailed);
        }
        count(EncryptionEvent::SqlcipherFailed);
        return fallback_b(std::move(plaintext),
                          too_new ? store::FailureClass::DatabaseTooNew : store::FailureClass::CannotDecrypt, count);
    }
    // Both sides are read after the open: the row again, in case it changed meanwhile, and the id
    // held by the encrypted store itself. The success events wait until the two agree.
    auto again = retired_source_instance(plaintext.db());
    if (!again) return std::unexpected(std::move(again.error()));
    auto instance = store::read_store_instance_id(encrypted->db());
    if (!instance) return std::unexpected(std::move(instance.error()));
    if (*again != *instance) return std::unexpected(StoreError::database_decryption_failed());
    count(EncryptionEvent::SqlcipherOpenEncrypted);
    count(EncryptionEvent::SqlcipherOpenSucceeded);
    return encrypted_result(std::move(*encrypted), std::move(plaintext), *key, count);
}

// Needs an enabled policy and a plaintext store not yet retired. The key is checked first, then
// its admission, then the move is tried; each failure ends in fallback_a, which also returns the
// key it was given.
std::expected<PolicyOpenResult, StoreError> open_wanting_encryption(CoreStore plaintext, const SqlcipherPolicy& policy,
                                                                    const OptionalKey& key, const KeyOrigin& origin,
                                                                    const OpenCounts& count) {
    if (!key) {
        count(EncryptionEvent::SqlcipherKeyUnavailable);
        count(EncryptionEvent::SqlcipherFailed);
        return fallback_a(std::move(plaintext), policy.fail_closed, key, count);
    }
    // Asked before the migration, so that a refused key never becomes the key of the encrypted
    // store. The refusal is counted as a decryption failure although nothing was decrypted.
    if (!origin.admits(plaintext, *key)) {
        count(EncryptionEvent::SqlcipherDecryptionFailed);
        count(EncryptionEvent::SqlcipherFailed);
        return fallback_a(std::move(plaintext), policy.fail_closed, key, count);
    }
    count(EncryptionEvent::SqlcipherMigrationAttempt);
    // The plaintext handle is lent, not moved, because it is needed afterwards either for the
    // fallback or as the companion.
    auto encrypted = migrate_plaintext_to_encrypted(plaintext, *key);
    if (!encrypted) {
        // The move's own error is not passed on: the location stays usable.
        if (encrypted.error().is(StoreErrorKind::DatabaseDecryptionFailed)) {
            count(EncryptionEvent::SqlcipherDecryptionFailed);
        }
        count(EncryptionEvent::SqlcipherFailed);
        return fallback_a(std::move(plaintext), policy.fail_closed, key, count);
    }
    count(EncryptionEvent::SqlcipherMigrationSucceeded);
    count(EncryptionEvent::SqlcipherOpenEncrypted);
    count(EncryptionEvent::SqlcipherOpenSucceeded);
    return encrypted_result(std::move(*encrypted), std::move(plaintext), *key, count);
}

std::expected<PolicyOpenResult, StoreError> policy_open(const std::string& path, const KeyOrigin& origin,
                                                        bool context_flag, const PolicyOpenOptions& options) {
    // Opened without a key first, since the policy and the retired mark are stored in the
    // plaintext database.
    auto plaintext = store::open_store_without_key(path, store::kOpenTimeout);
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    auto policy = read_policy(plaintext->db());
    if (!policy) return std::unexpected(std::move(policy.error()));
    auto retired = is_retired(plaintext->db());
    if (!retired) return std::unexpected(std::move(retired.error()));

    DecisionCounter& counter = options.counter != nullptr ? *options.counter : process_decision_counter();
    OpenCounts count{counter};
    // Both branches count the attempt and keep the context it returns, so that all later events of
    // this open land in the same one, even if the counter's flags change meanwhile.
    if (!context_flag) {
        counter.set_context_flags(false, policy->enabled, policy->fail_closed);
        count.context = counter.count_current(EncryptionEvent::SqlcipherOpenAttempt);
    } else {
        count.context =
            counter.count_with_flags(EncryptionEvent::SqlcipherOpenAttempt, policy->enabled, policy->fail_closed);
    }

    // Asked for even when the policy is off, because the key is returned to the caller along with
    // the plaintext store. If the source fails, the attempt stays counted without a success or
    // failure event.
    auto key = origin.key({.policy_enabled = policy->enabled, .plaintext_retired = *retired});
    if (!key) return std::unexpected(std::move(key.error()));

    // Comes before the policy check: once retired, the plaintext store is not used again, even if
    // encryption has been switched off since.
    if (*retired) return open_retired(std::move(*plaintext), *key, count);
    if (!policy->enabled) {
        count(EncryptionEvent::SqlcipherOpenSucceeded);
        return with_key(std::move(*plaintext), std::move(*key));
    }
    return open_wanting_encryption(std::move(*plaintext), *policy, *key, origin, count);
}

// Only E exists: it is not opened, and an empty substitute stands in.
std::expected<PolicyOpenResult, StoreError> orphaned_open(const std::string& path, const KeyOrigin& origin,
                                                          const PolicyOpenOptions& options) {
    DecisionCounter& counter = options.counter != nullptr ? *options.counter : process_decision_counter();
    // The policy row would be in the missing plaintext store, so no policy flags are set and the
    // counter's current context is used.
    const std::uint8_t context = counter.count_current(EncryptionEvent::SqlcipherOpenAttempt);
    auto key = origin.key({.policy_enabled = false, .plaintext_retired = true});
    if (!key) return std::unexpected(std::move(key.error()));
    const OpenCounts count{counter, context};
    // With a key at hand the cause is still counted as a decryption failure, since the encrypted
    // store is left unopened without the plaintext row that names its instance.
    count(key->has_value() ? EncryptionEvent::SqlcipherDecryptionFailed : EncryptionEvent::SqlcipherKeyUnavailable);
    count(EncryptionEvent::SqlcipherFailed);
    count(EncryptionEvent::SqlcipherMemoryFallback);

    auto substitute = open_memory_handle(nullptr, path, make_policy_flags(0), SqlcipherPolicy{});
    if (!substitute) return std::unexpected(std::move(substitute.error()));
    // No source instance can be named, because that id is read from the plaintext store.
    substitute->set_fallback(store::StoreFallback{
        std::nullopt, key->has_value() ? store::FailureClass::CannotDecrypt : store::FailureClass::KeyMissing});
    return with_key(std::move(*substitute), std::nullopt);
}

std::expected<PolicyOpenResult, StoreError> open_location(const std::string& path, const KeyOrigin& origin,
                                                          bool context_flag, const PolicyOpenOptions& options) {
    auto guard = ps::acquire_bootstrap(path, store::kOpenTimeout);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Probed under the guard, so that a bootstrap that holds it elsewhere is not seen half done.
    // The guard is released before the open, but its object is kept for the end of this function.
    auto only_encrypted = only_encrypted_store_exists(path);
    if (!only_encrypted) return std::unexpected(std::move(only_encrypted.error()));
    if (auto released = ps::release_bootstrap(*guard); !released) return std::unexpected(std::move(released.error()));

    auto result =
        *only_encrypted ? orphaned_open(path, origin, options) : policy_open(path, origin, context_flag, options);
    // A substitute keeps the directory locked against other processes for as
    // long as it lives.
    if (result && result->store.bootstrap_guard() == nullptr) result->store.hold_bootstrap_guard(std::move(*guard));
    return result;
}

}  // namespace

}  // namespace norvalis::store::sqlcipher

namespace norvalis::store::engine {

// Goes through open_location and so handles a lone encrypted store. The origin only borrows `keys`
// and the directory, which need to live just for this call.
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_store_with_policy(
    const std::string& path, const EngineKeyServices& keys, const std::filesystem::path& recordings_directory,
    bool context_flag, const sqlcipher::PolicyOpenOptions& options) {
    const sqlcipher::KeyOrigin origin{&keys, &recordings_directory, nullptr};
    return sqlcipher::open_location(path, origin, context_flag, options);
}

// Skips the bootstrap guard and the search for a lone encrypted store; use open_store_with_policy
// where either matters.
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_with_policy(
    const std::string& path, const EngineKeyServices& keys, const std::filesystem::path& recordings_directory,
    bool context_flag, const sqlcipher::PolicyOpenOptions& options) {
    const sqlcipher::KeyOrigin origin{&keys, &recordings_directory, nullptr};
    return sqlcipher::policy_open(path, origin, context_flag, options);
}

}  // namespace norvalis::store::engine

namespace norvalis::store::storage_generation {

// Same path as the engine's function of this name, but the key is used as given: no key source is
// called and a migration needs no admission.
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_store_with_policy(
    const std::string& path, const std::optional<audio_key::AudioSealingKey>& key, bool context_flag,
    const sqlcipher::PolicyOpenOptions& options) {
    const sqlcipher::KeyOrigin origin{nullptr, nullptr, &key};
    return sqlcipher::open_location(path, origin, context_flag, options);
}

// Goes straight to policy_open, without guard or file check. An empty key is allowed and leads to
// the fallbacks if encryption is needed.
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_with_policy(
    const std::string& path, const std::optional<audio_key::AudioSealingKey>& key, bool context_flag,
    const sqlcipher::PolicyOpenOptions& options) {
    const sqlcipher::KeyOrigin origin{nullptr, nullptr, &key};
    return sqlcipher::policy_open(path, origin, context_flag, options);
}

}  // namespace norvalis::store::storage_generation
