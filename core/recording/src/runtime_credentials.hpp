#pragma once

// The recording runtime's only way to the account: an adapter over the
// companion-CLI credential source that the engine was opened with.
//
// - The admitted identity is the only identity the runtime may act for: the
//   credential source's admitted account, and none while a revocation is
//   pending (an account that was signed out or replaced is cleaned up first)
//   or when the engine was opened without an account manager.
// - The record-stream client sees the adapter as its CredentialSource: the
//   upload gate is `recovery_allowed`, a credential is `network_credential`
//   (cached, or refreshed when forced) and `authorises` is
//   `credential_matches`. Every credential it hands out belongs to the
//   admitted account and generation, and carries a GenerationWatcher as its
//   authorization state (unchanged: valid; changed: authorization changed;
//   revoked: invalid).
// - The recovery policy is set per account scope by the application. A
//   policy for a scope other than the admitted one is dropped; with no
//   admitted identity it is kept. It is replaced, never cleared.
// - Nothing here fails on its own: an unreadable credential state answers
//   none, false, 0 or "unavailable". The policy mutex is never held while the
//   credential source is called.
//
// Every operation may be called from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/auth/credential_source.hpp"
#include "norvalis/network/record_stream_credentials.hpp"

namespace norvalis::recording {

// The application's choice, for one account scope ("v1:" + 64 lowercase hex
// digits), whether interrupted recordings may be recovered and uploaded.
struct RecoveryPolicy {
    std::string scope_fingerprint;
    bool allow = false;
};

struct AdmittedIdentity {
    std::string account_id;
    std::string scope_fingerprint;
    std::uint64_t account_generation = 0;
    friend bool operator==(const AdmittedIdentity&, const AdmittedIdentity&) = default;
};

// Whether a credential handed out earlier still belongs to the account
// generation it was issued for.
class GenerationWatcher final : public network::record_stream::AuthorizationState {
public:
    explicit GenerationWatcher(auth::GenerationWatcher watcher) : watcher_(std::move(watcher)) {}
    // 0 unchanged; 1 the account generation moved on; 2 the account's token was revoked.
    std::uint8_t generation_changed() const;
    network::record_stream::AuthorizationStateValue state() const override;

private:
    auth::GenerationWatcher watcher_;
};

// What the record-stream client is given: the bearer, the account id and
// generation (always present), the admitted scope, the credential
// generation, the expiry, and a GenerationWatcher as the authorization state.
using RecordStreamCredential = network::record_stream::CredentialSnapshot;

enum class CredentialFailure : std::uint8_t { Unavailable = 1, AccountChanged = 2 };

enum class RefreshMode : std::uint8_t { Cached = 0, Refresh = 1 };

class RuntimeCredentials final : public network::record_stream::CredentialSource {
public:
    // `source` is null when the engine was opened without an account manager.
    explicit RuntimeCredentials(std::shared_ptr<auth::CliCredentialSource> source);

    // The record-stream client's view.
    bool upload_gate() override { return recovery_allowed(); }
    std::expected<network::record_stream::CredentialSnapshot, network::record_stream::RecordStreamError> credential(
        bool force_refresh) override;
    bool authorises(const std::optional<std::string>& account_id, std::string_view account_scope,
                    std::uint64_t credential_generation) override;

    bool recovery_allowed() const;
    std::expected<RecordStreamCredential, CredentialFailure> network_credential(RefreshMode mode) const;
    bool credential_matches(std::string_view account_id, std::string_view scope_fingerprint,
                            std::uint64_t credential_generation) const;
    std::optional<AdmittedIdentity> account_lifecycle() const;
    // Nonzero while the credential source reports the user signed out; 0 without a source.
    std::uint8_t lifecycle_status() const;

    // `allow` absent changes nothing.
    void set_recovery_policy(std::string_view scope_fingerprint, std::optional<bool> allow);

    const std::shared_ptr<auth::CliCredentialSource>& source() const noexcept { return source_; }

private:
    std::shared_ptr<auth::CliCredentialSource> source_;
    mutable std::mutex policy_mutex_;
    std::optional<RecoveryPolicy> policy_;
};

}  // namespace norvalis::recording
