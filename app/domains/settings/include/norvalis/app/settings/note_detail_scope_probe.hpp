#pragma once

// One running account-scope probe for any number of callers that ask with
// the same key, and the small pieces the headless runtime waits and reports
// with.
//
// `VelmoraNorvalisNoteDetailScopeProbeFlight` (an actor):
//   - `probe(key)` joins the running flight when its key is equal, and
//     otherwise supersedes it: the old flight's task is cancelled and its
//     callers get none at once; a late result of the old probe is dropped
//     (its `complete` names another flight).
//   - A caller whose task is cancelled gets none at once (also when it was
//     cancelled before it arrived: then no probe starts); the other callers
//     of its flight are not affected.
//   - `cancelAll` ends the running flight; its callers get none.
//   - The probe's task holds the flight weakly: a flight nobody keeps is not
//     kept alive by a probe still running, and that probe's result is dropped.
// None therefore always means cancelled or superseded, never a probe result.
//
// The waiters resolve once: the first resolution wins and later ones change
// nothing; `value()` answers at once when the resolution is there already.
// `resolve` may be called from any thread (a cancellation handler runs on the
// cancelling thread).
//
// `currentUnixMillis()` is the wall clock in whole milliseconds since 1970
// (the fraction dropped; 0 when the time cannot be represented).
// `headlessShutdownTaskID` is bound while the runtime's own shutdown work runs,
// so that a shutdown request from inside it does not wait for itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/runtime/task_local.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"

namespace norvalis::app::settings {

struct VelmoraNorvalisNoteDetailScopeProbeResult {
    struct scope {
        std::string fingerprint;
        friend bool operator==(const scope&, const scope&) = default;
    };
    struct signedOut {
        friend bool operator==(const signedOut&, const signedOut&) = default;
    };
    struct indeterminate {
        friend bool operator==(const indeterminate&, const indeterminate&) = default;
    };
    std::variant<scope, signedOut, indeterminate> value;
    friend bool operator==(const VelmoraNorvalisNoteDetailScopeProbeResult&,
                           const VelmoraNorvalisNoteDetailScopeProbeResult&) = default;
};

struct VelmoraNorvalisNoteDetailScopeProbeKey {
    std::uint64_t lifecycleGeneration = 0;
    std::uint64_t widgetGeneration = 0;
    std::string scopeFingerprint;
    std::string scopeRevision;
    friend bool operator==(const VelmoraNorvalisNoteDetailScopeProbeKey&,
                           const VelmoraNorvalisNoteDetailScopeProbeKey&) = default;
};

struct VelmoraNorvalisNoteDetailScopeProbeKeyHash {
    std::size_t operator()(const VelmoraNorvalisNoteDetailScopeProbeKey& key) const noexcept;
};

class VelmoraNorvalisNoteDetailScopeProbeWaiter {
public:
    void resolve(std::optional<VelmoraNorvalisNoteDetailScopeProbeResult> value) const {
        slot_.resume(std::move(value));
    }
    bool isResolved() const { return slot_.isResumed(); }
    // Awaited by one caller.
    runtime::Async<std::optional<VelmoraNorvalisNoteDetailScopeProbeResult>> value() const { return slot_.value(); }

private:
    runtime::OneShot<std::optional<VelmoraNorvalisNoteDetailScopeProbeResult>> slot_;
};

class VelmoraNorvalisTaskCompletionWaiter {
public:
    void resolve(bool completed) const { slot_.resume(completed); }
    bool isResolved() const { return slot_.isResumed(); }
    runtime::Async<bool> value() const { return slot_.value(); }

private:
    runtime::OneShot<bool> slot_;
};

class VelmoraNorvalisNoteDetailScopeProbeFlight final
    : public runtime::Actor<VelmoraNorvalisNoteDetailScopeProbeFlight> {
public:
    using Result = VelmoraNorvalisNoteDetailScopeProbeResult;
    using Key = VelmoraNorvalisNoteDetailScopeProbeKey;
    using Waiter = VelmoraNorvalisNoteDetailScopeProbeWaiter;
    // Reads the current account state itself; never fails.
    using Probe = std::function<runtime::Async<Result>()>;

    VelmoraNorvalisNoteDetailScopeProbeFlight(runtime::asio::any_io_executor pool, Probe probe)
        : Actor(pool), pool_(std::move(pool)), probe_(std::move(probe)) {}

    // None when this caller was cancelled or its flight superseded or cancelled.
    runtime::Async<std::optional<Result>> probe(Key key);
    runtime::Async<void> cancelAll();

    // On the actor.
    void joinOnActor(std::string callerID, std::shared_ptr<const Waiter> waiter, Key key);
    // Called by the flight's own task only.
    void complete(std::string flightID, Key key, Result result);
    void cancelAllOnActor();

private:
    struct Flight {
        std::string id;
        Key key;
        std::optional<runtime::Task<void>> task;  // set once the probe has been started
        std::unordered_map<std::string, std::shared_ptr<const Waiter>> waiters;
    };

    static runtime::Async<std::optional<Result>> joinAndWait(
        std::shared_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight> self, std::shared_ptr<const Waiter> waiter, Key key);
    static runtime::Async<void> runProbe(std::weak_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight> flight, Probe probe,
                                         std::string flightID, Key key);
    static void endFlight(Flight flight, const std::optional<Result>& value);

    runtime::asio::any_io_executor pool_;
    Probe probe_;
    std::optional<Flight> flight_;
};

std::int64_t currentUnixMillis();
// The rule `currentUnixMillis` applies to the wall clock's seconds.
std::int64_t unixMillisFromSeconds(double secondsSince1970);

extern const runtime::TaskLocal<std::optional<std::string>> headlessShutdownTaskID;

// The "sync" domain's phase word of a sync status.
std::string_view headlessSyncPhase(recording_contract::RecordingHeadlessSyncStatus status);
// The "widget" domain's phase word: the state's own word.
std::string_view headlessWidgetPhase(VelmoraNorvalisWidgetSnapshotState state);

}  // namespace norvalis::app::settings
