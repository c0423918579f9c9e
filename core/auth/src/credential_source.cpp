#include "norvalis/auth/credential_source.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app_server_documents.hpp"
#include "app_server_exchange.hpp"
#include "norvalis/support/channel.hpp"
#include "norvalis/support/poison_mutex.hpp"
#include "norvalis/support/thread_name.hpp"

namespace norvalis::auth {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr nanoseconds kWaitStep = 25ms;

// What started the refresh in progress.
enum class RefreshKind : std::uint8_t {
    Cached = 0,        // a resolution that found no usable cached credential
    TokenRefresh = 1,  // a resolution that asks the tool to refresh its token
    Uncached = 2,
    Poller = 3,
    None = 4,  // no refresh running
};

// The recorded result of the last finished refresh: a failure kind, or one of these.
constexpr std::uint8_t kResultSuccess = 6;
constexpr std::uint8_t kResultNone = 7;

enum class PollerMessage { Wake, Stop };

struct OutstandingClaim {
    bool present = false;
    std::uint64_t generation = 0;
    std::uint32_t attempt = 0;
};

struct SourceState {
    std::optional<CliCredential> cached;
    std::optional<AccountIdentity> observed;
    std::optional<AccountIdentity> admitted;
    std::deque<AccountIdentity> revocations;
    OutstandingClaim claim;
    std::uint32_t attempts = 0;
    std::optional<nanoseconds> retry_not_before;  // on the clock's monotonic scale
    std::uint8_t lifecycle_status = 0;

    bool refresh_in_progress = false;
    RefreshKind refresh_kind = RefreshKind::None;
    std::uint64_t refresh_counter = 0;  // the id of the latest refresh started
    std::uint64_t refresh_epoch = 0;    // advanced by every invalidation
    std::uint64_t last_finished_id = 0;
    std::uint8_t last_result = kResultNone;

    std::string current_scope;
    std::map<std::string, std::shared_ptr<AccountToken>, std::less<>> tokens;
    std::set<std::pair<FailureStage, FailureCategory>> reported;
};

// An account change event for the change observer.
struct ChangeEvent {
    std::uint64_t generation = 0;
    std::uint8_t revoked = 0;
};

AuthFailure failure(FailureKind kind) { return failure_from_kind(kind); }

// a + b, held at the largest value instead of wrapping.
nanoseconds saturating_add(nanoseconds a, nanoseconds b) noexcept {
    if (b.count() > 0 && a.count() > std::numeric_limits<nanoseconds::rep>::max() - b.count()) {
        return nanoseconds::max();
    }
    return a + b;
}

// The pause after a failed cleanup of the given attempt.
nanoseconds cleanup_backoff(std::uint32_t attempt) noexcept {
    const std::uint32_t a = std::max<std::uint32_t>(attempt, 1);
    if (a >= 7) return 5s;
    return 100ms * (1u << (a - 1));
}

AccountIdentity identity_of(const CliCredential& credential, std::uint64_t generation) {
    return {credential.account_id, credential.subject, credential.scope_fingerprint, generation};
}

}  // namespace

class CliCredentialSource {
public:
    CliCredentialSource(CliLocations where, SourceOptions options)
        : locations(std::move(where)),
          clock(options.clock != nullptr ? *options.clock : support::system_clock()),
          refresh_period(std::max(options.refresh_period, nanoseconds::zero())),
          claims_key(options.auth_claims_key.empty() ? default_auth_claims_key() : std::move(options.auth_claims_key)) {
    }

    ~CliCredentialSource() { stop_poller(); }

    CliCredentialSource(const CliCredentialSource&) = delete;
    CliCredentialSource& operator=(const CliCredentialSource&) = delete;

    // Raises the stop flag, sends the stop message and waits for the thread,
    // unless this is the poller thread itself.
    void stop_poller() {
        poller_stop = true;
        std::optional<support::Sender<PollerMessage>> sender;
        std::thread thread;
        {
            std::lock_guard lock(poller_mutex);
            sender.swap(poller_sender);
            thread.swap(poller_thread);
        }
        if (sender) sender->send(PollerMessage::Stop);
        sender.reset();
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // it sees the stop flag once the callback returns
        } else {
            thread.join();
        }
    }

    void wake_poller() {
        std::lock_guard lock(poller_mutex);
        if (poller_sender) poller_sender->send(PollerMessage::Wake);
    }

    const CliLocations locations;
    const support::Clock& clock;
    const nanoseconds refresh_period;
    const std::string claims_key;

    std::atomic<std::uint64_t> credential_counter{0};
    std::atomic<std::uint64_t> account_generation{0};
    support::PoisonMutex<SourceState> state;

    // The poller's sending end and thread, taken and stored together.
    std::mutex poller_mutex;
    std::optional<support::Sender<PollerMessage>> poller_sender;
    std::thread poller_thread;
    std::atomic<bool> poller_stop{false};

    support::PoisonMutex<std::shared_ptr<const ChangeObserver>> change_observer;
    support::PoisonMutex<std::shared_ptr<const DiagnosticObserver>> diagnostic_observer;
    support::PoisonMutex<std::shared_ptr<const ScreeningObserver>> screening_observer;
    std::mutex listeners_mutex;
    std::vector<LifecycleListener> lifecycle_listeners;

    std::atomic<bool> closed{false};
};

namespace {

template <class Callback>
std::shared_ptr<const Callback> observer_copy(support::PoisonMutex<std::shared_ptr<const Callback>>& slot) {
    auto guard = slot.lock();
    if (guard.poisoned()) return nullptr;
    return *guard;
}

void notify_change(CliCredentialSource& source, const std::optional<ChangeEvent>& event) {
    if (!event) return;
    if (const auto observer = observer_copy(source.change_observer)) (*observer)(event->generation, event->revoked);
}

// On a copy of the list, so that a listener may remove itself.
void notify_lifecycle_listeners(CliCredentialSource& source) {
    std::vector<LifecycleListener> listeners;
    {
        std::lock_guard lock(source.listeners_mutex);
        listeners = source.lifecycle_listeners;
    }
    for (const auto& listener : listeners) {
        if (listener && *listener) (*listener)();
    }
}

AccountLifecycle lifecycle_of(const SourceState& state, std::uint64_t generation) {
    AccountLifecycle lifecycle;
    lifecycle.observed = state.observed;
    lifecycle.admitted = state.admitted;
    if (!state.revocations.empty()) lifecycle.next_revocation = state.revocations.front();
    lifecycle.pending_revocations = state.revocations.size();
    lifecycle.generation = generation;
    return lifecycle;
}

// A copy of the cached credential for a caller that may expect a scope.
AuthResult<CliCredential> cached_copy(const SourceState& state, std::optional<std::string_view> expected_scope) {
    if (!state.cached) return std::unexpected(failure(FailureKind::Unavailable));
    if (expected_scope && *expected_scope != state.cached->scope_fingerprint) {
        return std::unexpected(failure(FailureKind::AccountChanged));
    }
    return state.cached->clone();
}

void record_finished(SourceState& state, std::uint64_t refresh_id, std::uint8_t result) {
    state.refresh_in_progress = false;
    state.refresh_kind = RefreshKind::None;
    state.last_finished_id = refresh_id;
    state.last_result = result;
}

// A refresh ended signedOut or invalidCredential: the observed identity is
// taken out and queued for cleanup.
ChangeEvent revoke(CliCredentialSource& source, SourceState& state, bool signed_out) {
    if (signed_out) {
        state.lifecycle_status = 1;
        for (auto& [scope, token] : state.tokens) token->revoked = true;
    }
    std::optional<AccountIdentity> old = std::exchange(state.observed, std::nullopt);
    state.cached.reset();
    state.admitted.reset();
    if (old) {
        state.revocations.push_back(std::move(*old));
        ++source.account_generation;
    }
    return {source.account_generation.load(), 1};
}

// Commits one refresh (the exchange's result) and tells the observers.
AuthResult<CliCredential> credential_from_cli(CliCredentialSource& source, std::uint64_t noted_epoch,
                                              std::uint64_t refresh_id, AuthResult<CliCredential> exchanged) {
    const auto diagnostic = observer_copy(source.diagnostic_observer);
    const auto screening = observer_copy(source.screening_observer);
    const ScreeningRule screened = exchanged ? ScreeningRule::None : exchanged.error().rule;
    std::optional<ChangeEvent> event;
    std::optional<AuthFailure> report;
    AuthResult<CliCredential> outcome = std::unexpected(failure(FailureKind::Unavailable));
    {
        auto state = source.state.lock();
        if (state.poisoned()) return std::unexpected(failure(FailureKind::Unavailable));
        if (state->refresh_epoch != noted_epoch) {
            // Invalidated while the exchange ran: the credential is discarded.
            record_finished(*state, refresh_id, static_cast<std::uint8_t>(FailureKind::AccountChanged));
            return std::unexpected(failure(FailureKind::AccountChanged));
        }
        if (!exchanged) {
            const AuthFailure failed = exchanged.error();
            if (failed.kind == FailureKind::SignedOut || failed.kind == FailureKind::InvalidCredential) {
                event = revoke(source, *state, failed.kind == FailureKind::SignedOut);
            }
            record_finished(*state, refresh_id, static_cast<std::uint8_t>(failed.kind));
            const bool reportable = failed.kind == FailureKind::InvalidCredential ||
                                    failed.kind == FailureKind::Unavailable || failed.kind == FailureKind::TimedOut;
            if (reportable && diagnostic) {
                // A closed output counts the same whatever the exit status was.
                FailureCategory folded = failed.category;
                if (folded == FailureCategory::ProcessOutputClosedExitedSuccess ||
                    folded == FailureCategory::ProcessOutputClosedExitedFailure) {
                    folded = FailureCategory::ProcessOutputClosed;
                }
                if (state->reported.emplace(failed.stage, folded).second) report = failed;
            }
            outcome = std::unexpected(failed);
        } else {
            CliCredential credential = std::move(*exchanged);
            const AccountIdentity fresh = identity_of(credential, 0);
            const bool same = state->observed && state->observed->same_account(fresh);
            if (!same && state->revocations.size() >= kMaxPendingRevocations) {
                // Recorded as finished all the same, so that later refreshes can run.
                record_finished(*state, refresh_id, static_cast<std::uint8_t>(FailureKind::Unavailable));
                return std::unexpected(failure(FailureKind::Unavailable));
            }
            const std::uint64_t generation = same ? state->observed->generation : ++source.account_generation;
            if (same && state->cached && state->cached->bearer == credential.bearer) {
                credential.credential_generation = state->cached->credential_generation;
            }
            state->lifecycle_status = 0;
            auto& token = state->tokens[credential.scope_fingerprint];
            if (!token || token->revoked) token = std::make_shared<AccountToken>();
            credential.account_token = {token, token->epoch.load()};
            credential.account_generation = generation;
            state->current_scope = credential.scope_fingerprint;

            if (state->observed && !same) {
                state->revocations.push_back(*state->observed);
                state->admitted.reset();
            }
            state->observed = identity_of(credential, generation);
            if (state->revocations.empty()) state->admitted = state->observed;
            event = ChangeEvent{generation, 0};  // first, unchanged or changed: the same values
            outcome = credential.clone();
            state->cached = std::move(credential);  // the previous bearer is wiped here
            record_finished(*state, refresh_id, kResultSuccess);
            state->reported.clear();
        }
    }
    notify_change(source, event);
    if (event) notify_lifecycle_listeners(source);
    if (report && diagnostic) (*diagnostic)(report->stage, report->category);
    if (screening) (*screening)(screened);
    return outcome;
}

std::chrono::steady_clock::time_point steady_deadline(const support::Clock& clock, nanoseconds deadline) {
    const auto now = std::chrono::steady_clock::now();
    const nanoseconds left = deadline - clock.monotonic();
    if (left <= nanoseconds::zero()) return now;
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    return left >= room ? std::chrono::steady_clock::time_point::max()
                        : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

AuthResult<CliCredential> run_refresh(CliCredentialSource& source, std::uint64_t epoch, std::uint64_t refresh_id,
                                      ExchangeRequest request) {
    ExchangeSource exchange{&source.locations, source.claims_key, &source.credential_counter, &source.clock};
    auto result = run_app_server_exchange(exchange, request);
    return credential_from_cli(source, epoch, refresh_id, std::move(result));
}

enum class Mode { Normal, Forced, Uncached };

AuthResult<CliCredential> resolve(CliCredentialSource& source, Mode mode,
                                  std::optional<std::string_view> expected_scope, CancelFlag cancel,
                                  std::optional<nanoseconds> timeout) {
    if (expected_scope && !is_scope_fingerprint(*expected_scope)) {
        return std::unexpected(failure(FailureKind::InvalidCredential));
    }
    if (raised(cancel)) return std::unexpected(failure(FailureKind::Closed));
    const nanoseconds budget =
        std::clamp<nanoseconds>(timeout.value_or(kMaxResolveTimeout), nanoseconds::zero(), kMaxResolveTimeout);
    const nanoseconds start = source.clock.monotonic();
    if (start > nanoseconds::max() - budget) return std::unexpected(failure(FailureKind::Unavailable));
    const nanoseconds deadline = start + budget;

    std::optional<std::uint64_t> following;
    bool expired_seen = false;
    while (true) {
        if (raised(cancel)) return std::unexpected(failure(FailureKind::Closed));
        std::uint64_t epoch = 0;
        std::uint64_t refresh_id = 0;
        RefreshKind kind = RefreshKind::None;
        {
            auto state = source.state.lock();
            if (state.poisoned()) return std::unexpected(failure(FailureKind::Unavailable));
            if (following && state->last_finished_id == *following && state->last_result != kResultNone) {
                const std::uint8_t result = state->last_result;
                if (result != static_cast<std::uint8_t>(FailureKind::Closed)) {
                    if (raised(cancel)) return std::unexpected(failure(FailureKind::Closed));
                    if (result == kResultSuccess) return cached_copy(*state, expected_scope);
                    return std::unexpected(failure(static_cast<FailureKind>(result)));
                }
                following.reset();  // that refresh was cancelled: as if nothing was followed
            }
            if (mode == Mode::Normal && state->cached) {
                const std::int64_t now_ms = source.clock.wall_ms();
                if (now_ms < 0) return std::unexpected(failure(FailureKind::Unavailable));
                if (static_cast<std::uint64_t>(now_ms) < state->cached->expiry_unix_ms) {
                    return cached_copy(*state, expected_scope);
                }
                expired_seen = true;
            }
            if (!state->refresh_in_progress) {
                if (mode == Mode::Uncached) {
                    kind = RefreshKind::Uncached;
                } else {
                    state->cached.reset();
                    kind = mode == Mode::Forced || expired_seen ? RefreshKind::TokenRefresh : RefreshKind::Cached;
                }
                epoch = state->refresh_epoch;
                refresh_id = ++state->refresh_counter;
                state->refresh_in_progress = true;
                state->refresh_kind = kind;
            } else if (mode == Mode::Uncached ||
                       (mode == Mode::Forced && state->refresh_kind == RefreshKind::TokenRefresh)) {
                following = state->refresh_counter;
            }
        }
        if (kind != RefreshKind::None) {
            ExchangeRequest request;
            request.token_refresh = kind == RefreshKind::TokenRefresh;
            request.foreground = mode != Mode::Uncached;
            if (expected_scope) request.expected_scope = std::string(*expected_scope);
            request.cancel = cancel;
            request.deadline = steady_deadline(source.clock, deadline);
            return run_refresh(source, epoch, refresh_id, std::move(request));
        }
        const nanoseconds now = source.clock.monotonic();
        if (now >= deadline) return std::unexpected(failure(FailureKind::TimedOut));
        source.clock.sleep_for(std::min(deadline - now, kWaitStep));
    }
}

// The poller's periodic refresh, unless another one runs.
void poller_refresh(CliCredentialSource& source) {
    std::uint64_t epoch = 0;
    std::uint64_t refresh_id = 0;
    {
        auto state = source.state.lock();
        if (state.poisoned() || state->refresh_in_progress) return;
        epoch = state->refresh_epoch;
        refresh_id = ++state->refresh_counter;
        state->refresh_in_progress = true;
        state->refresh_kind = RefreshKind::Poller;
    }
    ExchangeRequest request;
    request.cancel = &source.poller_stop;
    request.deadline = std::chrono::steady_clock::now() + kMaxResolveTimeout;
    (void)run_refresh(source, epoch, refresh_id, std::move(request));
}

// Announces the end of a cleanup pause (the application is expected to claim again).
void announce_due_retry(CliCredentialSource& source, nanoseconds now) {
    std::optional<ChangeEvent> event;
    {
        auto state = source.state.lock();
        if (state.poisoned()) return;
        if (!state->claim.present && !state->revocations.empty() && state->retry_not_before &&
            now >= *state->retry_not_before) {
            state->retry_not_before.reset();
            if (state->observed) {
                event = ChangeEvent{state->observed->generation, 0};
            } else {
                event = ChangeEvent{source.account_generation.load(), 1};
            }
        }
    }
    notify_change(source, event);
}

// The source is held only while it works, so that dropping the last other
// reference ends the poller. `next` is the first refresh's instant.
//
// Between refreshes the thread sleeps on its channel until the next instant
// that is due: whatever changes that instant (a failed cleanup arming its
// pause) wakes it with a message, and closing or releasing the source sends
// the stop message, so nothing needs looking at in between.
void poller_main(std::weak_ptr<CliCredentialSource> weak, support::Receiver<PollerMessage> receiver, nanoseconds next) {
    while (true) {
        auto source = weak.lock();
        if (!source || source->poller_stop) return;
        // Used after the source is let go: the clock is not the source's, and
        // the source's release either joins this thread or, run here, leaves
        // the stop message queued, which is taken before the clock is read.
        const support::Clock& clock = source->clock;
        const nanoseconds now = clock.monotonic();
        nanoseconds until = next;
        {
            auto state = source->state.lock();
            if (!state.poisoned() && state->retry_not_before) {
                // A pause is armed only between a failed completion and the next claim.
                assert(!state->claim.present && !state->revocations.empty());
                until = std::min(until, *state->retry_not_before);
            }
        }
        if (now < until) {
            source.reset();
            const auto message = receiver.receive_until(clock, until);
            if (message && *message == PollerMessage::Stop) return;
            if (!message && message.error() == support::ReceiveError::Disconnected) return;
            continue;
        }
        announce_due_retry(*source, now);
        if (now >= next) {
            next = saturating_add(now, source->refresh_period);
            poller_refresh(*source);
        }
    }
}

}  // namespace

std::shared_ptr<CliCredentialSource> make_credential_source(CliLocations locations, SourceOptions options) {
    return std::make_shared<CliCredentialSource>(std::move(locations), std::move(options));
}

AuthResult<void> start_poller(const std::shared_ptr<CliCredentialSource>& source) {
    std::lock_guard lock(source->poller_mutex);
    if (source->poller_sender) return {};
    auto [sender, receiver] = support::make_channel<PollerMessage>();
    source->poller_stop = false;
    // Read here rather than on the new thread, so that the period counts from this call.
    const nanoseconds next = saturating_add(source->clock.monotonic(), source->refresh_period);
    std::thread thread;
    try {
        thread = support::spawn_named_thread(
            kPollerThreadName, [weak = std::weak_ptr<CliCredentialSource>(source), receiver = std::move(receiver),
                                next]() mutable { poller_main(weak, std::move(receiver), next); });
    } catch (const std::system_error&) {
        return std::unexpected(failure(FailureKind::Unavailable));
    }
    source->poller_sender = std::move(sender);
    // Stopping empties both slots together, so no thread is left in this one.
    assert(!source->poller_thread.joinable());
    source->poller_thread = std::move(thread);
    return {};
}

AuthResult<CliCredential> resolve_credential(CliCredentialSource& source, bool force,
                                             std::optional<std::string_view> expected_scope, CancelFlag cancel,
                                             std::optional<std::chrono::nanoseconds> timeout) {
    return resolve(source, force ? Mode::Forced : Mode::Normal, expected_scope, cancel, timeout);
}

AuthResult<CliCredential> resolve_credential_uncached(CliCredentialSource& source,
                                                      std::optional<std::string_view> expected_scope, CancelFlag cancel,
                                                      std::optional<std::chrono::nanoseconds> timeout) {
    return resolve(source, Mode::Uncached, expected_scope, cancel, timeout);
}

AuthResult<AccountLifecycle> account_lifecycle(CliCredentialSource& source) {
    auto state = source.state.lock();
    if (state.poisoned()) return std::unexpected(failure(FailureKind::Unavailable));
    return lifecycle_of(*state, source.account_generation.load());
}

AuthResult<std::optional<CleanupClaim>> claim_account_cleanup(CliCredentialSource& source) {
    auto state = source.state.lock();
    if (state.poisoned()) return std::unexpected(failure(FailureKind::Unavailable));
    if (state->claim.present || state->revocations.empty()) return std::nullopt;
    if (state->retry_not_before && source.clock.monotonic() < *state->retry_not_before) return std::nullopt;
    if (state->attempts < std::numeric_limits<std::uint32_t>::max()) ++state->attempts;
    state->retry_not_before.reset();
    const AccountIdentity& head = state->revocations.front();
    state->claim = {true, head.generation, state->attempts};
    return CleanupClaim{head, state->observed, source.account_generation.load(), state->attempts};
}

AuthResult<AccountLifecycle> complete_account_cleanup(CliCredentialSource& source, std::uint64_t generation,
                                                      std::uint32_t attempt, bool failed) {
    AccountLifecycle lifecycle;
    {
        auto state = source.state.lock();
        if (state.poisoned()) return std::unexpected(failure(FailureKind::Unavailable));
        const OutstandingClaim& claim = state->claim;
        if (!claim.present || claim.generation != generation || claim.attempt != attempt ||
            state->revocations.empty() || state->revocations.front().generation != generation) {
            return std::unexpected(failure(FailureKind::AccountChanged));
        }
        state->claim = {};
        if (!failed) {
            state->revocations.pop_front();
            state->attempts = 0;
            state->retry_not_before.reset();
            if (state->revocations.empty()) state->admitted = state->observed;
        } else {
            state->retry_not_before = saturating_add(source.clock.monotonic(), cleanup_backoff(attempt));
        }
        lifecycle = lifecycle_of(*state, source.account_generation.load());
    }
    if (failed) {
        source.wake_poller();
    } else {
        notify_lifecycle_listeners(source);
    }
    return lifecycle;
}

void invalidate_credential(CliCredentialSource& source) {
    auto state = source.state.lock();
    if (state.poisoned()) return;
    if (const auto token = state->tokens.find(state->current_scope); token != state->tokens.end()) {
        std::uint64_t epoch = token->second->epoch.load();
        while (epoch != std::numeric_limits<std::uint64_t>::max() &&
               !token->second->epoch.compare_exchange_weak(epoch, epoch + 1)) {
        }
    }
    ++state->refresh_epoch;
    state->cached.reset();
}

void set_observer(CliCredentialSource& source, ChangeObserver observer) {
    std::shared_ptr<const ChangeObserver> replacement;
    if (observer) replacement = std::make_shared<const ChangeObserver>(std::move(observer));
    auto slot = source.change_observer.lock();
    if (slot.poisoned()) return;
    slot->swap(replacement);  // the previous one is released after the lock
}

void add_lifecycle_listener(CliCredentialSource& source, LifecycleListener listener) {
    std::lock_guard lock(source.listeners_mutex);
    source.lifecycle_listeners.push_back(std::move(listener));
}

void remove_lifecycle_listener(CliCredentialSource& source, const LifecycleListener& listener) {
    std::lock_guard lock(source.listeners_mutex);
    std::erase(source.lifecycle_listeners, listener);
}

void set_diagnostic_observer(CliCredentialSource& source, DiagnosticObserver observer) {
    std::shared_ptr<const DiagnosticObserver> replacement;
    if (observer) replacement = std::make_shared<const DiagnosticObserver>(std::move(observer));
    auto slot = source.diagnostic_observer.lock();
    if (slot.poisoned()) return;
    slot->swap(replacement);
}

void set_screening_observer(CliCredentialSource& source, ScreeningObserver observer) {
    std::shared_ptr<const ScreeningObserver> replacement;
    if (observer) replacement = std::make_shared<const ScreeningObserver>(std::move(observer));
    auto slot = source.screening_observer.lock();
    if (slot.poisoned()) return;
    slot->swap(replacement);
}

std::uint8_t lifecycle_status(CliCredentialSource& source) {
    auto state = source.state.lock();
    if (state.poisoned()) return 0;
    return state->lifecycle_status;
}

std::uint8_t generation_changed(const GenerationWatcher& watcher) {
    if (!watcher.token) return 1;
    if (watcher.token->revoked.load()) return 2;
    const std::uint64_t epoch = watcher.token->epoch.load();
    if (epoch != watcher.epoch || epoch == std::numeric_limits<std::uint64_t>::max()) return 1;
    return 0;
}

void close_source(CliCredentialSource& source) {
    source.closed = true;
    source.stop_poller();
    std::shared_ptr<const ChangeObserver> change;
    std::shared_ptr<const DiagnosticObserver> diagnostic;
    {
        auto slot = source.change_observer.lock();
        change.swap(*slot);
    }
    {
        auto slot = source.diagnostic_observer.lock();
        diagnostic.swap(*slot);
    }
    std::shared_ptr<const ScreeningObserver> screening;
    {
        auto slot = source.screening_observer.lock();
        screening.swap(*slot);
    }
}

CancelFlag closed_flag(const CliCredentialSource& source) { return &source.closed; }

}  // namespace norvalis::auth
