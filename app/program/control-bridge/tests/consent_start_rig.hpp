/*
 * Runs a consent start on a hand-pumped main executor, with scripted peers standing in for the
 * capture service and the bridge. ConsentStartRig wires a ScriptedConsentCaptureService and a
 * ConsentHostScript into a ConsentStart; a test sets fields on those two, calls begin, and pumps
 * until the shared outcome slot fills. Both peers are held by shared_ptr, so the test and the
 * consent start work on the same objects. The service logs its calls as strings behind a lock,
 * while the host script has no lock of its own.
 */
#pragma once

// The consent start's peers in its tests: a scripted capture service whose
// countdown stays pending until it is withdrawn (or answers what the test
// set), a host that notes every callback, and the manual main executor.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_consent_start.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::control_bridge::consent_start_test {

using support::rawValue;

using ConsentStart = NorvalisCaptureConsentStart;
using Phase = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot::Phase;

// Only the attempt and the phase vary: countdownSnapshot(3, phase) carries {3, 5, 5000, phase}
// with the status preparing.
inline capture_state::CaptureSnapshot countdownSnapshot(std::uint64_t attempt, Phase phase) {
    capture_state::CaptureSnapshot s;
    s.status = recording_contract::RecordingNativeStatus::preparing;
    s.consentCountdown = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot{attempt, 5, 5000, phase};
    return s;
}

inline capture_state::CaptureSnapshot recordingSnapshot(std::string session) {
    capture_state::CaptureSnapshot s;
    s.status = recording_contract::RecordingNativeStatus::recording;
    s.sessionID = std::move(session);
    return s;
}

// A start first walks through presentations, then answers from result or parks a one-shot in
// pending_, which cancelPendingConsentStart resumes. lock_ guards only calls_ and pending_; the
// public fields are used without it, so set them before the start runs.
class ScriptedConsentCaptureService final : public NorvalisConsentCaptureService {
public:
    // Presented one after another before the start answers; the presenter's
    // answers are kept.
    std::vector<capture_state::CaptureSnapshot> presentations;
    // Filled in the order of presentations, each entry only once that presenter's answer has
    // arrived.
    std::vector<bool> presenterAnswers;
    // Without a result the start stays pending until it is withdrawn.
    std::optional<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>> result;
    // No method here changes it, so a test that wants snapshot() to show a new state has to assign
    // it.
    capture_state::CaptureSnapshot current;
    // The answer of cancelConsent, which leaves a pending start pending.
    capture_state::CaptureSnapshot afterCancel;

    runtime::Async<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>> beginConsentStart(
        capture_state::CaptureStartContext, bool companionStart, bool allowsPartialAudioSources,
        capture_service::CaptureService::TransitionPresenter, std::uint64_t seconds,
        capture_service::CaptureService::ConsentPresenter presentConsent) override {
        // std::to_string writes a bool as 1 or 0, so a log line reads "beginConsentStart seconds=5
        // companion=0 partial=1".
        note("beginConsentStart seconds=" + std::to_string(seconds) + " companion=" + std::to_string(companionStart) +
             " partial=" + std::to_string(allowsPartialAudioSources));
        // The loop keeps iterators into presentations across a co_await, so the vector must not
        // change while a presenter is still answering.
        for (const auto& snapshot : presentations) {
            auto presenting = presentConsent(snapshot);
            presenterAnswers.push_back(co_await std::move(presenting));
        }
        // Copied, not moved, so a second start gets the same answer. This path leaves pending_ as
        // it was.
        if (result) co_return *result;
        runtime::OneShot<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>> pending;
        {
            // The handle is stored before the await so that a withdrawal can find it. The lock's
            // scope ends first, because a mutex held over a suspension would block note() and
            // isPending() and might be released on another thread.
            std::lock_guard hold(lock_);
            pending_ = pending;
        }
        co_return co_await pending.value();
    }
    // Only logged: it neither resumes a pending start nor checks the attempt.
    runtime::Async<void> confirmConsent(std::uint64_t attemptID) override {
        note("confirmConsent " + std::to_string(attemptID));
        co_return;
    }
    runtime::Async<capture_state::CaptureSnapshot> cancelConsent(std::uint64_t attemptID, bool userInitiated) override {
        note("cancelConsent " + std::to_string(attemptID) + " user=" + std::to_string(userInitiated));
        co_return afterCancel;
    }
    runtime::Async<void> cancelPendingConsentStart() override {
        note("cancelPendingConsentStart");
        std::optional<runtime::OneShot<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>>>
            pending;
        {
            std::lock_guard hold(lock_);
            // Taking the handle and emptying pending_ in one locked step means a second withdrawal
            // finds nothing and cannot resume the same one-shot again.
            pending = std::exchange(pending_, std::nullopt);
        }
        // Resumed with the lock released, since the continuation may call back into this service
        // and lock_ is not recursive.
        if (pending)
            pending->resume(std::unexpected(capture_service::CaptureService::ConsentError{
                capture_service::CaptureService::ConsentStartCancelled{}}));
        co_return;
    }
    runtime::Async<capture_state::CaptureSnapshot> snapshot() override {
        note("snapshot");
        co_return current;
    }

    // Turns true only after every presentation has been answered, and false again on withdrawal.
    bool isPending() {
        std::lock_guard hold(lock_);
        return pending_.has_value();
    }
    // A copy, so the caller can walk it while further calls are being logged.
    std::vector<std::string> calls() {
        std::lock_guard hold(lock_);
        return calls_;
    }
    // rfind(prefix, 0) can match only at the start of the call: "cancelConsent" counts
    // "cancelConsent 3 user=1" but not "cancelPendingConsentStart", while "cancel" counts both.
    std::size_t count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& call : calls()) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    // Takes lock_ itself, so it must not be called with the lock held.
    void note(std::string call) {
        std::lock_guard hold(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::optional<runtime::OneShot<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>>>
        pending_;
};

// The bridge's side: fences the test sets, and what it was told.
struct ConsentHostScript {
    // Ignored while ownershipGate is set; the gate's own value is the answer then.
    bool owned = true;
    // When set, ownership is answered only once the test resumes it.
    std::optional<runtime::OneShot<bool>> ownershipGate;
    // Read anew at each stopGeneration call, so a test can change it in the middle of a start.
    std::uint64_t generation = 7;
    bool allowsStart = true;
    bool confirms = true;
    // Run while the confirmation is shown.
    std::function<void()> duringConfirmation;
    bool reminderVisible = true;
    std::optional<std::string> frontmost = "com.example.vexil";
    // Holds the ownership, confirmation and presentation calls in order. Starts and cancellations
    // go to the vectors below, and the plain getters leave no trace.
    std::vector<std::string> told;
    std::vector<std::optional<std::string>> started;
    std::vector<std::pair<capture_state::CaptureSnapshot, std::optional<overlay_presenting::RecordingOverlayState>>>
        cancelled;
};

// The script is passed by value so that the coroutine frame keeps it alive across a suspension.
inline runtime::Async<bool> consentHostOwnership(std::shared_ptr<ConsentHostScript> script) {
    script->told.push_back("ownsDescriptor");
    if (script->ownershipGate) {
        auto gate = *script->ownershipGate;
        co_return co_await gate.value();
    }
    co_return script->owned;
}

inline runtime::Async<bool> consentHostConfirm(std::shared_ptr<ConsentHostScript> script) {
    script->told.push_back("confirmRequiredUpdate");
    // Runs before confirms is read, so the hook can still change this very answer by setting
    // confirms to false.
    if (script->duringConfirmation) script->duringConfirmation();
    co_return script->confirms;
}

inline runtime::Async<void> consentHostCancelled(std::shared_ptr<ConsentHostScript> script,
                                                 capture_state::CaptureSnapshot after,
                                                 std::optional<overlay_presenting::RecordingOverlayState> saved) {
    script->cancelled.emplace_back(std::move(after), std::move(saved));
    co_return;
}

inline ConsentStart::Host consentHost(const std::shared_ptr<ConsentHostScript>& script) {
    ConsentStart::Host host;
    // The lambda is no coroutine itself: it hands the script on as an argument, so the running
    // coroutine does not depend on captures that die with the lambda.
    host.ownsDescriptor = [script] { return consentHostOwnership(script); };
    host.stopGeneration = [script] { return script->generation; };
    host.allowsStart = [script] { return script->allowsStart; };
    host.confirmRequiredUpdate = [script] { return consentHostConfirm(script); };
    host.frontmostVexil = [script] { return script->frontmost; };
    host.didStart = [script](std::optional<std::string> initiator) { script->started.push_back(initiator); };
    host.presentTransition = [script](capture_state::CaptureSnapshot s) {
        script->told.push_back("presentTransition " + std::string(rawValue(s.status)));
    };
    host.presentConsent = [script](capture_state::CaptureSnapshot s) {
        script->told.push_back("presentConsent " + std::string(rawValue(s.status)));
    };
    host.reminderIsVisible = [script] { return script->reminderVisible; };
    host.didCancel = [script](capture_state::CaptureSnapshot after,
                              std::optional<overlay_presenting::RecordingOverlayState> saved) {
        return consentHostCancelled(script, std::move(after), std::move(saved));
    };
    return host;
}

// Owns both the body and the slot. The slot stays empty until the body finishes, so an empty
// optional means the start is still running.
template <class T>
runtime::Async<void> consentStoreOutcome(runtime::Async<T> body, std::shared_ptr<std::optional<T>> out) {
    *out = co_await std::move(body);
}

// The consent start on the manual main executor, with its peers.
struct ConsentStartRig {
    // Declared first and so destroyed last, after consent, which was given an executor taken from
    // it.
    testing::ManualExecutor main;
    std::shared_ptr<ScriptedConsentCaptureService> service = std::make_shared<ScriptedConsentCaptureService>();
    std::shared_ptr<ConsentHostScript> host = std::make_shared<ConsentHostScript>();
    std::shared_ptr<ConsentStart> consent;

    explicit ConsentStartRig(std::shared_ptr<ports::Workspace> workspace = nullptr) {
        ConsentStart::Collaborators c;
        c.main = main.executor();
        c.service = service;
        c.countdownSeconds = []() -> runtime::Async<std::uint64_t> { co_return 5; };
        c.workspace = std::move(workspace);
        c.host = consentHost(host);
        consent = ConsentStart::make(std::move(c));
    }
    // The rig's reference goes first, then the work still queued is run while the executor, the
    // service and the host script all exist; members are destroyed only after this body.
    ~ConsentStartRig() {
        consent.reset();
        main.runUntilIdle();
    }

    // Starts a start on the main executor; its outcome lands in the result.
    std::shared_ptr<std::optional<ConsentStart::Outcome>> begin(bool confirmsRequiredUpdate = false,
                                                                std::function<bool()> promptIsCurrent = {}) {
        // Shared because the start can outlast this call: one that waits for its withdrawal
        // returns here with the slot empty and fills it during a later pump.
        auto out = std::make_shared<std::optional<ConsentStart::Outcome>>();
        runtime::spawnDetached(
            main.executor(),
            consentStoreOutcome<ConsentStart::Outcome>(
                consent->start(capture_state::CaptureStartContext{},
                               {.allowsPartialAudioSources = true, .confirmsRequiredUpdate = confirmsRequiredUpdate},
                               std::move(promptIsCurrent)),
                out));
        main.runUntilIdle();
        return out;
    }

    // Checks before pumping, so a condition that already holds runs no queued work, and again
    // afterwards, so a result from this round counts at once. ready may run twice a round and
    // should have no side effects.
    template <class P>
    bool pumpUntil(P ready, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return norvalis::support::testing::eventually(
            [&] {
                if (ready()) return true;
                main.runUntilIdle();
                return static_cast<bool>(ready());
            },
            limit, std::chrono::milliseconds(1));
    }
};

// ConsentError is a variant inside the Failure variant, hence the two levels. The two kinds of
// cancellation keep distinct texts so a test can tell them apart.
inline std::string describeConsentFailure(const ConsentStart::Failure& failure) {
    if (const auto* control = std::get_if<control_transport::ControlError>(&failure)) return control->message;
    if (std::holds_alternative<core_bridge::NorvalisRequiredUpdatePolicy::StartCancelled>(failure))
        return "StartCancelled";
    // std::get throws on any other alternative, so a new one in Failure needs its own branch
    // above.
    const auto& error = std::get<capture_service::CaptureService::ConsentError>(failure);
    if (const auto* norvalis = std::get_if<support::NorvalisError>(&error)) return norvalis->message();
    if (std::holds_alternative<capture_service::CaptureService::ConsentStartCancelled>(error))
        return "ConsentStartCancelled";
    return "core bridge error";
}

}  // namespace norvalis::app::control_bridge::consent_start_test
