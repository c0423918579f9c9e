#include "hosted_calendar_refresher.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "norvalis/support/json.hpp"
#include "norvalis/support/secret.hpp"
#include "norvalis/support/thread_name.hpp"

namespace norvalis::recording::hosted_calendar {

namespace {

using namespace std::chrono_literals;

struct HostedIdentity {
    std::string account_id;
    std::string scope_fingerprint;
    std::uint64_t generation = 0;
    friend bool operator==(const HostedIdentity&, const HostedIdentity&) = default;
};

struct IdentityKey {
    std::string scope_fingerprint;
    std::uint64_t generation = 0;
    friend bool operator==(const IdentityKey&, const IdentityKey&) = default;
};

const support::Clock& clock_of(const HostedCalendarState& state) {
    return state.options.clock != nullptr ? *state.options.clock : support::system_clock();
}

std::optional<HostedIdentity> hosted_identity(const HostedCalendarState& state) {
    if (!state.credentials) return std::nullopt;  // opened without an account manager
    const auto lifecycle = auth::account_lifecycle(*state.credentials);
    if (!lifecycle || !lifecycle->admitted) return std::nullopt;
    return HostedIdentity{lifecycle->admitted->account_id, lifecycle->admitted->scope_fingerprint,
                          lifecycle->admitted->generation};
}

std::optional<IdentityKey> identity_key(const HostedCalendarState& state) {
    auto identity = hosted_identity(state);
    if (!identity) return std::nullopt;
    return IdentityKey{std::move(identity->scope_fingerprint), identity->generation};
}

std::chrono::seconds clamp_interval(std::uint64_t seconds) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, kMinInterval.count(), kMaxInterval.count()));
}

std::uint64_t next_revision(std::uint64_t revision) {
    return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

HostedCalendarSnapshot reset_snapshot(std::string phase, std::uint64_t revision) {
    HostedCalendarSnapshot snapshot;
    snapshot.phase = std::move(phase);
    snapshot.revision = revision;
    return snapshot;
}

bool ready_for(const HostedCalendarSnapshot& snapshot, const HostedIdentity& identity) {
    return snapshot.phase == "ready" && snapshot.has_result && snapshot.generation == identity.generation &&
           snapshot.scope_fingerprint == identity.scope_fingerprint;
}

void notify_observers(HostedCalendarState& state) {
    std::vector<CalendarObserver> observers;
    {
        std::lock_guard lock(state.observer_mutex);
        observers = state.observers;
    }
    for (const auto& observer : observers) {
        if (observer && *observer) (*observer)();
    }
}

void publish_auth_unavailable(HostedCalendarState& state) {
    {
        std::lock_guard lock(state.snapshot_mutex);
        state.snapshot = reset_snapshot("auth-unavailable", next_revision(state.snapshot.revision));
    }
    notify_observers(state);
}

bool apply_fetched(HostedCalendarState& state, const HostedIdentity& identity, std::int64_t now_ms,
                   HostedCalendarFetched fetched) {
    {
        std::lock_guard lock(state.snapshot_mutex);
        HostedCalendarSnapshot candidate;
        candidate.has_result = true;
        candidate.generation = identity.generation;
        candidate.events = std::move(fetched.events);
        candidate.scope_fingerprint = identity.scope_fingerprint;
        candidate.generated_at = std::move(fetched.generated_at);
        candidate.phase = "ready";
        candidate.refreshed_at_ms = static_cast<std::uint64_t>(now_ms);
        candidate.revision = next_revision(state.snapshot.revision);
        candidate.policy = fetched.policy;
        candidate.stale = fetched.stale;
        candidate.truncated = fetched.truncated;
        // Events go from the end until the answer fits; one that cannot
        // fit even without events is not stored at all. Each event is
        // written once to learn its size (not the whole answer per event).
        if (write_snapshot_json(candidate).size() > kMaxSnapshotJsonBytes) {
            auto events = std::move(candidate.events);
            candidate.events.clear();
            candidate.truncated = true;
            std::size_t size = write_snapshot_json(candidate).size();
            if (size > kMaxSnapshotJsonBytes) return false;
            std::size_t kept = 0;
            std::string event_json;
            for (; kept < events.size(); ++kept) {
                event_json.clear();
                serialize(events[kept], event_json);
                const std::size_t with_event = size + event_json.size() + (kept == 0 ? 0 : 1);
                if (with_event > kMaxSnapshotJsonBytes) break;
                size = with_event;
            }
            events.resize(kept);
            candidate.events = std::move(events);
            assert(write_snapshot_json(candidate).size() == size);
        }
        state.snapshot = std::move(candidate);
    }
    notify_observers(state);
    return true;
}

void apply_disabled(HostedCalendarState& state, const HostedIdentity& identity, const HostedCalendarPolicy& policy) {
    {
        std::lock_guard lock(state.control_mutex);
        state.control.enabled = false;
        state.control.refresh_requested = false;
        state.control.interval = clamp_interval(static_cast<std::uint64_t>(state.control.interval.count()));
    }
    {
        std::lock_guard lock(state.snapshot_mutex);
        auto& snapshot = state.snapshot;
        if (!ready_for(snapshot, identity)) {
            snapshot = reset_snapshot("unavailable", next_revision(snapshot.revision));
        } else if (snapshot.policy != policy) {
            snapshot.policy = policy;
            snapshot.revision = next_revision(snapshot.revision);
        }
    }
    notify_observers(state);
}

void apply_failed(HostedCalendarState& state, const HostedIdentity& identity) {
    {
        std::lock_guard lock(state.snapshot_mutex);
        auto& snapshot = state.snapshot;
        if (ready_for(snapshot, identity)) {
            snapshot.stale = true;
            snapshot.revision = next_revision(snapshot.revision);
        } else {
            snapshot = reset_snapshot("unavailable", next_revision(snapshot.revision));
        }
    }
    notify_observers(state);
}

std::optional<auth::CliCredential> credential_for(HostedCalendarState& state, const HostedIdentity& identity,
                                                  bool force) {
    auto credential =
        auth::resolve_credential(*state.credentials, force, identity.scope_fingerprint, &state.stop, kCredentialBudget);
    if (!credential || credential->account_id != identity.account_id ||
        credential->account_generation != identity.generation) {
        return std::nullopt;
    }
    return std::move(*credential);
}

// The bearer goes out as a plain string: wipe it once the requests are done.
struct RequestAuth {
    HostedRequestAuth auth;
    ~RequestAuth() { support::wipe(auth.bearer_token.data(), auth.bearer_token.size()); }
    void use(const auth::CliCredential& credential) {
        support::wipe(auth.bearer_token.data(), auth.bearer_token.size());
        auth.bearer_token.assign(credential.bearer.view());
    }
};

// One refresh, from the identity check to the stored result; whether a
// fetched result was stored.
bool refresh_once(HostedCalendarState& state, bool forced) {
    const auto identity = hosted_identity(state);
    if (!identity) {
        publish_auth_unavailable(state);
        return false;
    }
    const auto credential = credential_for(state, *identity, false);
    if (!credential) {
        publish_auth_unavailable(state);
        return false;
    }
    const std::int64_t now_ms = std::max<std::int64_t>(clock_of(state).wall_ms(), 0);

    RequestAuth request;
    request.auth.account_id = identity->account_id;
    request.use(*credential);
    auto result = fetch_calendar_and_settings(request.auth, now_ms, forced, state.options.service);
    const auto* failed = std::get_if<HostedCalendarFailed>(&result);
    if (failed != nullptr && failed->error == HostedRequestError::Unauthorized) {
        // One forced credential refresh, and one more fetch with its token.
        if (const auto fresh = credential_for(state, *identity, true)) {
            request.use(*fresh);
            result = fetch_calendar_and_settings(request.auth, now_ms, forced, state.options.service);
        }
    }

    // The account may have changed while the requests ran: nothing fetched
    // for the previous one may be shown for the next.
    const auto after = hosted_identity(state);
    if (!after || *after != *identity || state.stop.load()) {
        publish_auth_unavailable(state);
        return false;
    }
    if (auto* fetched = std::get_if<HostedCalendarFetched>(&result)) {
        return apply_fetched(state, *identity, now_ms, std::move(*fetched));
    }
    if (const auto* disabled = std::get_if<HostedCalendarDisabled>(&result)) {
        apply_disabled(state, *identity, disabled->policy);
        return false;
    }
    apply_failed(state, *identity);
    return false;
}

// Waits until the condition is signalled or, given a deadline, until that
// time of the state's clock (which a driven clock's move also ends). Every
// change the schedule depends on signals: a refresh request, the policy, a
// wake-up, the stop, and the credential source's account changes.
void wait_for_signal(HostedCalendarState& state, std::unique_lock<std::mutex>& lock,
                     std::optional<std::chrono::nanoseconds> deadline) {
    if (!deadline) {
        state.wake.wait(lock);
        return;
    }
    const auto& clock = clock_of(state);
    clock.wait_for(state.wake, lock, *deadline - clock.monotonic());
}

void refresh_thread_main(const std::weak_ptr<HostedCalendarState>& weak) {
    std::optional<IdentityKey> last_key;
    while (true) {
        const auto state = weak.lock();
        if (!state) return;
        auto& control = state->control;
        std::unique_lock lock(state->control_mutex);
        if (state->stop.load()) return;
        if (!control.enabled) {
            wait_for_signal(*state, lock, std::nullopt);
            continue;
        }
        auto key = identity_key(*state);
        if (key == last_key && !control.refresh_requested && control.last_refresh_started) {
            const auto period = control.retry_delay
                                    ? std::min<std::chrono::nanoseconds>(control.interval, *control.retry_delay)
                                    : std::chrono::nanoseconds(control.interval);
            const auto due_at = *control.last_refresh_started + period;
            if (clock_of(*state).monotonic() < due_at) {
                wait_for_signal(*state, lock, due_at);
                continue;
            }
        }

        // A new account restarts the back-off.
        if (key != last_key) control.retry_delay.reset();
        const bool forced = control.refresh_requested;
        control.forced_in_progress = forced;
        control.refresh_requested = false;
        lock.unlock();

        const bool succeeded = refresh_once(*state, forced);

        lock.lock();
        control.last_refresh_started = clock_of(*state).monotonic();
        if (succeeded) {
            control.retry_delay.reset();
        } else {
            const std::chrono::nanoseconds doubled =
                control.retry_delay
                    ? (*control.retry_delay > std::chrono::nanoseconds::max() / 2 ? std::chrono::nanoseconds::max()
                                                                                  : *control.retry_delay * 2)
                    : std::chrono::nanoseconds(kFirstRetryDelay);
            control.retry_delay = std::min<std::chrono::nanoseconds>(doubled, control.interval);
        }
        control.forced_in_progress.reset();
        last_key = std::move(key);
    }
}

}  // namespace

HostedCalendarState::~HostedCalendarState() {
    if (credentials && account_listener) auth::remove_lifecycle_listener(*credentials, account_listener);
}

std::shared_ptr<HostedCalendarState> start(std::shared_ptr<auth::CliCredentialSource> credentials,
                                           RefresherOptions options) {
    auto state = std::make_shared<HostedCalendarState>();
    state->credentials = std::move(credentials);
    state->options = std::move(options);
    if (state->credentials) {
        // A new admitted account makes a refresh due at once.
        state->account_listener = std::make_shared<const std::function<void()>>([weak = std::weak_ptr(state)] {
            if (const auto held = weak.lock()) wake(*held);
        });
        auth::add_lifecycle_listener(*state->credentials, state->account_listener);
    }
    try {
        support::spawn_named_thread(kRefresherThreadName, [weak = std::weak_ptr(state)] {
            refresh_thread_main(weak);
        }).detach();
    } catch (const std::system_error&) {
        // The state still answers reads; it just never refreshes.
    }
    return state;
}

void stop(HostedCalendarState& state) {
    std::lock_guard lock(state.control_mutex);
    state.stop.store(true);
    state.wake.notify_all();
}

HostedCalendarSnapshot handle_calendar_snapshot(HostedCalendarState& state) {
    const auto identity = hosted_identity(state);
    std::lock_guard lock(state.snapshot_mutex);
    const auto& stored = state.snapshot;
    if (!stored.scope_fingerprint) return stored;
    if (identity && identity->scope_fingerprint == *stored.scope_fingerprint && stored.has_result &&
        stored.generation == identity->generation) {
        return stored;
    }
    return HostedCalendarSnapshot{};
}

void handle_calendar_refresh(HostedCalendarState& state) {
    std::lock_guard lock(state.control_mutex);
    if (state.control.enabled && state.control.forced_in_progress != true) state.control.refresh_requested = true;
    state.wake.notify_all();
}

void wake(HostedCalendarState& state) {
    std::lock_guard lock(state.control_mutex);
    state.wake.notify_all();
}

void handle_calendar_refresh_policy(HostedCalendarState& state, bool enabled, std::uint64_t seconds) {
    std::lock_guard lock(state.control_mutex);
    state.control.enabled = enabled;
    if (!enabled) state.control.refresh_requested = false;
    state.control.interval = clamp_interval(seconds);
    state.wake.notify_all();
}

void add_observer(HostedCalendarState& state, CalendarObserver observer) {
    std::lock_guard lock(state.observer_mutex);
    state.observers.push_back(std::move(observer));
}

void remove_observer(HostedCalendarState& state, const CalendarObserver& observer) {
    std::lock_guard lock(state.observer_mutex);
    std::erase(state.observers, observer);
}

std::string write_snapshot_json(const HostedCalendarSnapshot& snapshot) {
    std::string out = "{\"phase\":";
    support::append_json_string(out, snapshot.phase);
    out += ",\"scopeFingerprint\":";
    if (snapshot.scope_fingerprint) {
        support::append_json_string(out, *snapshot.scope_fingerprint);
    } else {
        out += "null";
    }
    out += ",\"accountGeneration\":";
    out += snapshot.has_result ? std::to_string(snapshot.generation) : "null";
    out += ",\"refreshedAtMs\":" + std::to_string(snapshot.refreshed_at_ms);
    out += ",\"generatedAt\":";
    if (snapshot.generated_at) {
        support::append_json_string(out, *snapshot.generated_at);
    } else {
        out += "null";
    }
    out += ",\"revision\":" + std::to_string(snapshot.revision);
    out += ",\"events\":[";
    for (std::size_t i = 0; i < snapshot.events.size(); ++i) {
        if (i != 0) out += ',';
        serialize(snapshot.events[i], out);
    }
    out += "],\"policy\":";
    serialize(snapshot.policy, out);
    out += ",\"stale\":";
    out += snapshot.stale ? "true" : "false";
    out += ",\"truncated\":";
    out += snapshot.truncated ? "true" : "false";
    out += '}';
    return out;
}

}  // namespace norvalis::recording::hosted_calendar
