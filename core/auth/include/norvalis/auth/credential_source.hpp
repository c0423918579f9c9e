#pragma once

// The credential source: the object that turns the Vexil command-line tool
// into the user's account credential, for one pair of CLI locations.
//
// - It runs at most one exchange with the tool at a time (single flight) and
//   keeps the last good credential. Other callers poll the cache, or follow
//   the running refresh by its id: forced callers follow only a refresh that
//   asked the tool to refresh its token, uncached callers follow any. A
//   followed refresh that was cancelled is ignored.
// - It counts account generations: +1 for every change of identity (the first
//   one included) and +1 for every revocation of an observed identity. The
//   counter only grows.
// - Accounts that were signed out, replaced or rejected queue up as
//   revocations until the application has claimed and completed their
//   cleanup. A failed completion pauses the next claim (100 ms doubling per
//   attempt up to 3.2 s, then 5 s), and the poller tells the change observer
//   when the pause is over. With 255 or more revocations pending, a refresh
//   that would change the identity fails with kind 3 until cleanups complete.
// - The poller thread ("norvalis-vexil-auth-poller") refreshes once per
//   period (300 s unless the options say otherwise) while no other refresh
//   runs.
// - Observers run on the thread that finished the refresh (or the poller,
//   for cleanup retries), never under the source's lock; the change observer
//   before the diagnostic one, the screening observer last. A callback may call back into the source,
//   `close_source` included.
// - Nothing blocks without bound: a caller waiting for another refresh
//   sleeps in steps of at most 25 ms that re-check the cancel flag and the
//   deadline, and a resolution is bounded by 10 seconds. The poller sleeps on
//   its channel until its next refresh or the end of a cleanup pause; a
//   wake-up message re-arms it and the stop message ends it.
// - Lifecycle listeners (the core's own threads that follow the admitted
//   account) are called without arguments, outside the source's lock,
//   whenever the observed or admitted identity may have changed: after a
//   committed refresh and after a completed cleanup.
// - A refresh always ends recorded as finished, unless the state lock broke:
//   then every later operation fails with kind 3 (`lifecycle_status` reads 0).
// - The cached bearer is wiped when it is dropped.
//
// All operations may be called from any thread. Time is read from the clock
// given in the options (monotonic for deadlines and pauses, wall for the
// credential's expiry).
//
// The documents written for the C interface are compact JSON objects with
// their members in this order; unsigned integers are JSON numbers and an
// absent identity is `null`:
//   credential  {"bearer","accountId","subject","scopeFingerprint",
//                "credentialGeneration","accountGeneration","expiresAtUnixMs"}
//   identity    {"accountId","subject","scopeFingerprint","generation"}
//   lifecycle   {"observed","admitted","nextRevocation","pendingRevocations","generation"}
//   claim       {"revoked","observed","generation","attempt"}, or `null` when
//               nothing can be claimed

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/auth/records.hpp"
#include "norvalis/support/clock.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::auth {

inline constexpr const char* kPollerThreadName = "norvalis-vexil-auth-poller";
inline constexpr std::chrono::seconds kDefaultRefreshPeriod{300};
// The longest a resolution may take (longer timeouts are cut to it).
inline constexpr std::chrono::seconds kMaxResolveTimeout{10};
// At this many pending revocations, a change of identity is refused.
inline constexpr std::size_t kMaxPendingRevocations = 255;

struct SourceOptions {
    // The clock of every wait, pause and expiry check; the system clock when null.
    const support::Clock* clock = nullptr;
    // How often the poller refreshes.
    std::chrono::nanoseconds refresh_period = kDefaultRefreshPeriod;
    // The token claims' namespace key; the build's hosted origin + "/auth" when empty.
    std::string auth_claims_key;
};

// Called as (account generation, revoked flag 0 or 1).
using ChangeObserver = std::function<void(std::uint64_t, std::uint8_t)>;
// Called as (stage, category) of the failure being reported.
using DiagnosticObserver = std::function<void(FailureStage, FailureCategory)>;
// Called after every exchange with the tool with the screening rule its files
// broke, or None (they passed, or the exchange ended for another reason).
using ScreeningObserver = std::function<void(ScreeningRule)>;

struct AccountLifecycle {
    std::optional<AccountIdentity> observed;  // the identity of the last successful refresh
    std::optional<AccountIdentity> admitted;  // usable for account-scoped data; observed once nothing is pending
    std::optional<AccountIdentity> next_revocation;
    std::uint64_t pending_revocations = 0;
    std::uint64_t generation = 0;  // the account generation counter
};

struct CleanupClaim {
    AccountIdentity revoked;
    std::optional<AccountIdentity> observed;
    std::uint64_t generation = 0;  // the account generation counter
    std::uint32_t attempt = 0;     // 1 for the first claim of this revocation
};

class CliCredentialSource;

// A source with empty state and no poller; no refresh runs yet.
std::shared_ptr<CliCredentialSource> make_credential_source(CliLocations locations, SourceOptions options = {});

// Starts the poller thread unless it runs already; kind 3 when it cannot be started.
AuthResult<void> start_poller(const std::shared_ptr<CliCredentialSource>& source);

// A copy of the current credential: from the cache when it has not expired
// (unless `force`), else from a refresh (one that asks the tool to refresh
// its token when forced or when the cached one had expired). Refusals: a
// malformed expected fingerprint (kind 1, before anything else), another
// scope than expected (2), the cancel flag (5), the deadline (4; `timeout`
// defaults to and is cut to 10 s).
AuthResult<CliCredential> resolve_credential(CliCredentialSource& source, bool force,
                                             std::optional<std::string_view> expected_scope, CancelFlag cancel,
                                             std::optional<std::chrono::nanoseconds> timeout);

// The same, never answered from the cache: joins any running refresh, or runs
// one that neither asks for a token refresh nor drops the cached credential.
AuthResult<CliCredential> resolve_credential_uncached(CliCredentialSource& source,
                                                      std::optional<std::string_view> expected_scope, CancelFlag cancel,
                                                      std::optional<std::chrono::nanoseconds> timeout);

AuthResult<AccountLifecycle> account_lifecycle(CliCredentialSource& source);

// The head of the revocation queue, or nothing while a claim is outstanding,
// a pause runs or the queue is empty.
AuthResult<std::optional<CleanupClaim>> claim_account_cleanup(CliCredentialSource& source);

// Ends the outstanding claim, which must match (kind 2 and no change
// otherwise). Completed: the head leaves the queue. Failed: the next claim
// pauses.
AuthResult<AccountLifecycle> complete_account_cleanup(CliCredentialSource& source, std::uint64_t generation,
                                                      std::uint32_t attempt, bool failed);

// Makes every holder of the current account's credential see it invalidated,
// makes a running refresh end with kind 2, and drops the cached credential.
void invalidate_credential(CliCredentialSource& source);

// Replace the observer (an empty function removes it).
void set_observer(CliCredentialSource& source, ChangeObserver observer);

using LifecycleListener = std::shared_ptr<const std::function<void()>>;
void add_lifecycle_listener(CliCredentialSource& source, LifecycleListener listener);
// Takes out a listener added before (the same object).
void remove_lifecycle_listener(CliCredentialSource& source, const LifecycleListener& listener);
void set_diagnostic_observer(CliCredentialSource& source, DiagnosticObserver observer);
void set_screening_observer(CliCredentialSource& source, ScreeningObserver observer);

// 1 after a refresh reported the user signed out, 0 after any success (and
// when the state lock is broken).
std::uint8_t lifecycle_status(CliCredentialSource& source);

// 2 when the watcher's token is revoked; 1 when its epoch moved on (or is at
// the largest value), or the watcher holds no token; 0 when still current.
std::uint8_t generation_changed(const GenerationWatcher& watcher);

// Raises the closed flag, stops the poller (without waiting for it when
// called on the poller thread itself) and empties both observer slots. A
// running exchange ends with kind 5 at its next check.
void close_source(CliCredentialSource& source);

// The closed flag, for callers that pass it as their cancel flag.
CancelFlag closed_flag(const CliCredentialSource& source);

// The credential document; kind 1 when the bearer is not UTF-8. The text
// holds the bearer, so it lives in wiped storage.
AuthResult<support::SecretBytes> credential_document(const CliCredential& credential);
std::string lifecycle_document(const AccountLifecycle& lifecycle);
std::string claim_document(const std::optional<CleanupClaim>& claim);

}  // namespace norvalis::auth
