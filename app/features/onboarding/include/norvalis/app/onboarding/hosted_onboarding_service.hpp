#pragma once

// Whether the hosted feature is enabled and configured for the signed-in
// account scope, answered from a small cache, the hosted service's settings
// preferences, or the connector fallback; fenced by the hosted-account epoch.
//
// `decision(fingerprint, forceRefresh)` never fails (every failure is
// {unavailable, no source, no notice}):
//   1. With an authority: no current state, an inactive one, or one of
//      another scope answers unavailable. The first generation served, when
//      0 or 1, trusts the cache document; a first generation of 2 or more, or
//      any change of generation, purges first (a failed purge answers
//      unavailable) and then serves the new generation.
//   2. Cache rules, first match (t now, C the current record): no C or
//      forceRefresh verifies; C enabled, verified > 0 and 0 <= t - verified
//      <= 259200000 answers {enabled, cache}; no attempt, an attempt in the
//      future or 900000 ms old or older verifies; C disabled with a verified
//      time > 0 answers {disabled, cache}; verified >= attempt verifies;
//      otherwise unavailable (a failed attempt younger than 15 minutes is not
//      repeated).
//   3. Verifying joins the flight of "fingerprint#generation" (the bare
//      fingerprint without an authority) or starts one with a 30 s deadline.
//      When the flight ends, the caller removes it (same id only), fences
//      again (an ended or changed epoch answers unavailable and records
//      nothing), re-reads the record and stores the new one: verified ones
//      with both times now; failed ones keep the verified time and bump the
//      attempt. The cannot-verify notice is presented only when a record that
//      was verified enabled fails again on an ordinary decision for a reason
//      other than connectivity, at most once per 86400000 ms; forceRefresh
//      never presents it. One diagnostics event per recorded result:
//      "norvalis:hosted-onboarding:verified" (info; "source", "enabled") or
//      "norvalis:hosted-onboarding:unavailable" ("notice" present|suppressed,
//      "connectivity" offline|available; warn when presented).
//
// The flight: up to two attempts (cached credential, then one forced refresh
// after a 401). The credential must carry the fingerprint and the state's
// generation; its token (65536 bytes) and account id (256 bytes) must pass
// the field check, or the attempt sends nothing and fails. GET
// `apiRoot`/settings/preferences with User-Agent (the release name),
// Authorization "Bearer <token>", Velmora-Account-Id (when not empty),
// "Cache-Control: no-store, max-age=0", through the size-bounded reader with
// at most 65536 body bytes and a time-out of the time left, at most 15 s. A
// 2xx JSON object whose flags answer is verified by "api"; anything else
// fails, and the connector fallback (when present) gets the same deadline.
// A failure is a connectivity failure when the session could not reach the
// host or lost the connection.
//
// Cache document ("hosted-onboarding-v1.json", at most 4096 bytes, written
// through the private control-JSON writer: sorted keys, mode 0600):
//   {"enabled": bool, "lastAttemptAtMs": int, "lastFailureNoticeAtMs": int,
//    "schemaVersion": 1, "scopeFingerprint": "v1:<64 hex>", "verifiedAtMs": int}
// Accepted only with "schemaVersion" the integer 1, a valid fingerprint, a
// JSON boolean "enabled" and three integer times within 0...2^63-1; anything
// else reads as absent. A purge removes the document of any regular file of
// the current user, accepted or not (a given fingerprint keeps another
// scope's accepted document); a link or another owner's file fails it.
//
// Milliseconds clock: the wall time's seconds × 1000, truncated; negative,
// not finite or 2^63 and above give 0.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/accounts/auth_credential.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/onboarding/hosted_onboarding.hpp"
#include "norvalis/app/onboarding/hosted_onboarding_connector_fallback.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/https_session.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::onboarding {

// The verification record of one account scope.
struct VelmoraNorvalisHostedOnboardingCache {
    std::string scopeFingerprint;
    bool enabled = false;
    std::int64_t verifiedAtMs = 0;
    std::int64_t lastAttemptAtMs = 0;
    std::int64_t lastFailureNoticeAtMs = 0;
    friend bool operator==(const VelmoraNorvalisHostedOnboardingCache&,
                           const VelmoraNorvalisHostedOnboardingCache&) = default;
};

class VelmoraNorvalisHostedOnboardingService final : public runtime::Actor<VelmoraNorvalisHostedOnboardingService> {
public:
    using Decision = VelmoraNorvalisHostedOnboardingDecision;
    using Cache = VelmoraNorvalisHostedOnboardingCache;
    using Deadline = std::chrono::system_clock::time_point;
    using CredentialResolver =
        std::function<runtime::Async<std::expected<accounts::AuthCredential, accounts::AuthServiceError>>(
            accounts::AuthCredentialFreshness, Deadline)>;
    using ConnectorFallback =
        std::function<runtime::Async<std::expected<bool, accounts::AuthServiceError>>(std::string, Deadline)>;
    // What a flight can fail with; only its connectivity matters to the cache.
    using Failure = std::variant<support::NorvalisError, support::URLError, accounts::AuthServiceError>;

    struct Verified {
        bool answer = false;
        VelmoraNorvalisHostedOnboardingSource source = VelmoraNorvalisHostedOnboardingSource::api;
        friend bool operator==(const Verified&, const Verified&) = default;
    };
    struct Unavailable {
        bool connectivity = false;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    using VerificationResult = std::variant<Verified, Unavailable>;

    static constexpr std::string_view documentName = "hosted-onboarding-v1.json";
    static constexpr std::string_view apiRootPath = "/backend-api/meetings";
    static constexpr std::int64_t maximumDocumentBytes = 4096;
    static constexpr std::int64_t maximumReplyBytes = 65'536;
    static constexpr std::int64_t enabledFreshMs = 259'200'000;
    static constexpr std::int64_t attemptHoldMs = 900'000;
    static constexpr std::int64_t noticeIntervalMs = 86'400'000;
    static constexpr std::chrono::seconds flightBudget{30};
    static constexpr std::chrono::seconds requestBudget{15};

    static constexpr std::string_view inTimeText = "Velmora Norvalis setup could not be verified in time.";
    static constexpr std::string_view activeAccountText = "Velmora Norvalis setup could not verify the active account.";
    static constexpr std::string_view oversizedText = "Velmora Norvalis setup returned an oversized response.";
    static constexpr std::string_view noHTTPResponseText = "Velmora Norvalis setup returned no HTTP response.";
    static constexpr std::string_view notVerifiedText = "Velmora Norvalis setup could not be verified.";
    static constexpr std::string_view verifiedEvent = "norvalis:hosted-onboarding:verified";
    static constexpr std::string_view unavailableEvent = "norvalis:hosted-onboarding:unavailable";

    struct Configuration {
        std::string fileURL;  // the cache document's path
        std::string apiRoot;  // the hosted origin + apiRootPath
        std::shared_ptr<support::NorvalisURLSession> session;
        CredentialResolver credentialResolver;
        ConnectorFallback connectorFallback;                                       // optional
        std::shared_ptr<accounts::HostedAccountAuthority> hostedAccountAuthority;  // optional
        std::function<std::chrono::system_clock::time_point()> now;
        std::shared_ptr<observability::Logger> logger;  // optional
        // Flight ids; random UUIDs unless a test passes its own.
        std::function<std::string()> makeUUID;
        // Where flights and their requests run.
        boost::asio::any_io_executor io;
    };

    VelmoraNorvalisHostedOnboardingService(boost::asio::any_io_executor actors, Configuration configuration);

    // The application's service: the accounts service's credential, its
    // hosted account authority (the one the accounts service was built with),
    // and the connector fallback over a scope provider (with the
    // default presentation service for `origin`) and a transport factory on
    // the same accounts service, trying `preferredServer` first. `apiRoot`
    // is `origin` + apiRootPath; the session is the bounded reader's.
    static std::shared_ptr<VelmoraNorvalisHostedOnboardingService> makeForApplication(
        boost::asio::any_io_executor actors, boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
        std::string documentPath, std::shared_ptr<observability::Logger> logger,
        std::shared_ptr<accounts::AuthService> authService, std::shared_ptr<accounts::HostedAccountAuthority> authority,
        std::optional<std::string> preferredServer, std::string origin, std::shared_ptr<ports::Clock> clock);

    runtime::Async<Decision> decision(std::string scopeFingerprint, bool forceRefresh);
    // False only when the document had to go and could not be removed.
    runtime::Async<bool> invalidate(accounts::HostedAccountEpoch epoch);

    // Run on the actor.
    runtime::Async<Decision> decisionOnActor(std::string scopeFingerprint, bool forceRefresh);
    bool invalidateOnActor(accounts::HostedAccountEpoch epoch);
    std::optional<Cache> loadDurableCache(const std::string& scopeFingerprint) const;
    std::optional<Cache> currentCache(const std::string& scopeFingerprint) const;
    void persist(const Cache& record);
    bool purgeDurableState(const std::optional<std::string>& scopeFingerprint);
    std::optional<std::uint64_t> activeHostedGeneration() const noexcept { return activeHostedGeneration_; }
    std::optional<std::uint64_t> trustedDurableReceiptGeneration() const noexcept {
        return trustedDurableReceiptGeneration_;
    }
    std::size_t flightCount() const noexcept { return verificationFlights_.size(); }

    // Pure parts.
    static std::int64_t milliseconds(std::chrono::system_clock::time_point date);
    static std::int64_t milliseconds(double secondsSince1970);
    static std::string flightKey(std::string_view scopeFingerprint, std::optional<std::uint64_t> generation);
    static std::optional<Cache> acceptedDocument(const support::JSON& document);
    static support::JSON documentOf(const Cache& record);
    static bool isConnectivityFailure(const Failure& failure);

private:
    struct VerificationFlight {
        std::string id;
        std::optional<std::uint64_t> accountGeneration;
        runtime::Task<VerificationResult> task;
    };

    static runtime::Async<VerificationResult> flightBody(Configuration configuration, std::string scopeFingerprint,
                                                         std::shared_ptr<accounts::HostedAccountState> state,
                                                         Deadline deadline);
    static runtime::Async<std::expected<bool, Failure>> checkHostedService(
        Configuration configuration, std::string scopeFingerprint, std::shared_ptr<accounts::HostedAccountState> state,
        Deadline deadline);
    runtime::Async<void> logResult(std::string_view event, observability::LogLevel level,
                                   observability::LogMetadata metadata);
    std::int64_t nowMs() const;

    const Configuration configuration_;
    std::map<std::string, VerificationFlight> verificationFlights_;
    std::map<std::string, Cache> failureReceipts_;
    std::optional<std::uint64_t> activeHostedGeneration_;
    std::optional<std::uint64_t> trustedDurableReceiptGeneration_;
};

}  // namespace norvalis::app::onboarding
