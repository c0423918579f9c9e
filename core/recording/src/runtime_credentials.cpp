#include "runtime_credentials.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace norvalis::recording {

namespace rs = network::record_stream;

std::uint8_t GenerationWatcher::generation_changed() const { return auth::generation_changed(watcher_); }

rs::AuthorizationStateValue GenerationWatcher::state() const {
    // The numbers differ from the client's: a revoked token is an invalid
    // credential, a moved generation a changed authorization.
    switch (generation_changed()) {
        case 0: return rs::AuthorizationStateValue::Valid;
        case 2: return rs::AuthorizationStateValue::Invalid;
        default: return rs::AuthorizationStateValue::Changed;
    }
}

RuntimeCredentials::RuntimeCredentials(std::shared_ptr<auth::CliCredentialSource> source)
    : source_(std::move(source)) {}

std::optional<AdmittedIdentity> RuntimeCredentials::account_lifecycle() const {
    if (!source_) return std::nullopt;
    const auto lifecycle = auth::account_lifecycle(*source_);
    if (!lifecycle) return std::nullopt;
    // An account waiting for its cleanup hides every identity: nothing may be
    // done for the new account before the old one's data is gone.
    if (lifecycle->pending_revocations != 0 || !lifecycle->admitted) return std::nullopt;
    return AdmittedIdentity{lifecycle->admitted->account_id, lifecycle->admitted->scope_fingerprint,
                            lifecycle->admitted->generation};
}

bool RuntimeCredentials::recovery_allowed() const {
    const auto identity = account_lifecycle();
    if (!identity) return false;
    std::lock_guard lock(policy_mutex_);
    if (!policy_ || policy_->scope_fingerprint != identity->scope_fingerprint) return true;
    return policy_->allow;
}

void RuntimeCredentials::set_recovery_policy(std::string_view scope_fingerprint, std::optional<bool> allow) {
    if (!allow) return;
    const auto identity = account_lifecycle();
    if (identity && identity->scope_fingerprint != scope_fingerprint) return;
    std::lock_guard lock(policy_mutex_);
    policy_ = RecoveryPolicy{std::string(scope_fingerprint), *allow};
}

std::expected<RecordStreamCredential, CredentialFailure> RuntimeCredentials::network_credential(
    RefreshMode mode) const {
    const auto identity = account_lifecycle();
    if (!identity || !source_) return std::unexpected(CredentialFailure::Unavailable);
    auto resolved = auth::resolve_credential(*source_, mode == RefreshMode::Refresh, identity->scope_fingerprint,
                                             nullptr, std::nullopt);
    if (!resolved) return std::unexpected(CredentialFailure::Unavailable);
    if (resolved->account_id != identity->account_id || resolved->account_generation != identity->account_generation) {
        return std::unexpected(CredentialFailure::AccountChanged);
    }
    RecordStreamCredential credential;
    credential.account_generation = resolved->account_generation;
    credential.expires_at_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(resolved->expiry_unix_ms, std::numeric_limits<std::int64_t>::max()));
    credential.bearer_token = std::make_shared<const support::SecretBytes>(std::move(resolved->bearer));
    credential.account_scope = identity->scope_fingerprint;
    credential.account_id = identity->account_id;
    credential.credential_generation = resolved->credential_generation;
    credential.authorization = std::make_shared<const GenerationWatcher>(std::move(resolved->account_token));
    return credential;
}

bool RuntimeCredentials::credential_matches(std::string_view account_id, std::string_view scope_fingerprint,
                                            std::uint64_t credential_generation) const {
    const auto identity = account_lifecycle();
    if (!identity || !source_) return false;
    const auto resolved = auth::resolve_credential(*source_, false, scope_fingerprint, nullptr, std::nullopt);
    if (!resolved) return false;
    return resolved->credential_generation == credential_generation && resolved->account_id == identity->account_id &&
           identity->account_generation != 0 && identity->account_generation == resolved->account_generation &&
           identity->account_id == account_id && identity->scope_fingerprint == scope_fingerprint;
}

std::uint8_t RuntimeCredentials::lifecycle_status() const { return source_ ? auth::lifecycle_status(*source_) : 0; }

std::expected<rs::CredentialSnapshot, rs::RecordStreamError> RuntimeCredentials::credential(bool force_refresh) {
    auto credential = network_credential(force_refresh ? RefreshMode::Refresh : RefreshMode::Cached);
    if (credential) return std::move(*credential);
    return std::unexpected(rs::RecordStreamError::of(credential.error() == CredentialFailure::AccountChanged
                                                         ? rs::RecordStreamErrorKind::AuthorizationChanged
                                                         : rs::RecordStreamErrorKind::InvalidCredential));
}

bool RuntimeCredentials::authorises(const std::optional<std::string>& account_id, std::string_view account_scope,
                                    std::uint64_t credential_generation) {
    // A request that names no account cannot be authorised for the admitted one.
    if (!account_id) return false;
    return credential_matches(*account_id, account_scope, credential_generation);
}

}  // namespace norvalis::recording
