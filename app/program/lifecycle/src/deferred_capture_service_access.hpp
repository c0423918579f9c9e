/*
 * Forwards the control bridge's calls through shared pointers that start empty, and gives a fixed
 * answer to calls that come too early. Five topic parts each keep their own pointer;
 * DeferredCaptureServiceAccess joins them and fills them all with one set, while the consent view
 * stands apart and needs its own. An early answer is an error, a fixed or default value, or no
 * action where the call returns nothing. Forwarding coroutines copy the pointer into their frame
 * before awaiting, so the service outlives the suspension. No lock guards the pointers, so set
 * must not overlap a call.
 */
#pragma once

// The control bridge is built before the capture service (start-up builds
// the service last), yet holds its views of the service from construction.
// These views answer as a service without a core until the real service is
// set, and forward every call to it afterwards. Each is set once, on the
// main executor, before the bridge starts.

#include <memory>
#include <utility>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::lifecycle {

// What either view answers for the service before it is set.
inline support::NorvalisError deferredServiceUnavailable() {
    // Shared by the recording part and the consent view, so both refuse in the same words. The
    // upload part builds its own error with a different text.
    return support::NorvalisError{support::NorvalisError::invalidState{"Capture service unavailable"}};
}

// One part per topic of the bridge's view; each forwards to the same topic
// of the service once it is set.
class DeferredStateAccess : public virtual control_bridge::NorvalisCaptureStateAccess {
public:
    // The part becomes a co-owner of the service. A call that has already tested the pointer keeps
    // the branch it took; only calls that test it later see the service.
    void set(std::shared_ptr<control_bridge::NorvalisCaptureStateAccess> service) { service_ = std::move(service); }

    // The copy `s` lives in the coroutine frame and holds the service until the awaited call ends,
    // even if this object is destroyed meanwhile. Awaiting through `service_` directly would lose
    // that. With no service the coroutine finishes without refreshing anything.
    runtime::Async<void> refreshMicrophonePermission() override {
        if (auto s = service_) co_await s->refreshMicrophonePermission();
    }
    runtime::Async<capture_state::CaptureSnapshot> makeSnapshot() override {
        if (auto s = service_) co_return co_await s->makeSnapshot();
        co_return capture_state::CaptureSnapshot{};
    }
    // Kept apart from makeSnapshot because the service has a separate method for each; only the
    // early answer, a default-built snapshot, is the same.
    runtime::Async<capture_state::CaptureSnapshot> snapshot() override {
        if (auto s = service_) co_return co_await s->snapshot();
        co_return capture_state::CaptureSnapshot{};
    }
    runtime::Async<std::optional<companion_contract::CompanionRecordingSummary>> recordingSummary() override {
        if (auto s = service_) co_return co_await s->recordingSummary();
        co_return std::nullopt;
    }
    runtime::Async<bool> retainsVolatileRecordings() override {
        if (auto s = service_) co_return co_await s->retainsVolatileRecordings();
        co_return false;
    }
    // The scope is taken by value so the coroutine frame owns the text; a reference could dangle
    // once the caller moves on during a suspension.
    runtime::Async<std::optional<std::string>> activeRecordingScope(std::string scope) override {
        if (auto s = service_) co_return co_await s->activeRecordingScope(std::move(scope));
        co_return std::nullopt;
    }
    // False agrees with the nullopt given above for the summary and the active scope, so the early
    // answers together describe an app with nothing recording.
    runtime::Async<bool> isCaptureActive() override {
        if (auto s = service_) co_return co_await s->isCaptureActive();
        co_return false;
    }
    // Before the service exists: what the questions above answer then.
    std::optional<capture_service::CapturePublishedState> publishedState() override {
        // A plain function, not a coroutine: the answer is ready on return. The early answer is an
        // engaged optional around a default state, so a caller testing for a value finds one.
        if (auto s = service_) return s->publishedState();
        return capture_service::CapturePublishedState{};
    }
    // A default-built expected<void> means success, so before the service is set no required
    // update is reported as blocking. That does not let a start through, because beginConsentStart
    // on the unset consent view still fails.
    runtime::Async<std::expected<void, support::NorvalisError>> requiredUpdateAllowsStart() override {
        if (auto s = service_) co_return co_await s->requiredUpdateAllowsStart();
        co_return std::expected<void, support::NorvalisError>{};
    }

private:
    std::shared_ptr<control_bridge::NorvalisCaptureStateAccess> service_;
};

// Calls that return an expected fail here until the service is set, so an early stop or pause
// can't be mistaken for one that worked. Calls whose result has no place for an error do nothing
// or return an empty value.
class DeferredRecordingAccess : public virtual control_bridge::NorvalisCaptureRecordingAccess {
public:
    void set(std::shared_ptr<control_bridge::NorvalisCaptureRecordingAccess> service) { service_ = std::move(service); }

    // Returns nothing, so an early call simply completes. While the consent view is unset too, no
    // start can have gone through it that would need cancelling.
    runtime::Async<void> cancelPendingConsentStartIfUncommitted() override {
        if (auto s = service_) co_await s->cancelPendingConsentStartIfUncommitted();
    }
    runtime::Async<void> cancelPendingConsentStart() override {
        if (auto s = service_) co_await s->cancelPendingConsentStart();
    }
    // Success is an expected without a value, so the error must be returned explicitly; a
    // default-built result would claim that the stop had begun.
    runtime::Async<std::expected<void, support::NorvalisError>> beginStop(std::optional<std::string> session) override {
        if (auto s = service_) co_return co_await s->beginStop(std::move(session));
        co_return std::unexpected(deferredServiceUnavailable());
    }
    runtime::Async<Outcome> stopClaimedRecording(std::optional<std::string> session) override {
        if (auto s = service_) co_return co_await s->stopClaimedRecording(std::move(session));
        co_return std::unexpected(deferredServiceUnavailable());
    }
    runtime::Async<Outcome> stopRecording(std::optional<std::string> session) override {
        if (auto s = service_) co_return co_await s->stopRecording(std::move(session));
        co_return std::unexpected(deferredServiceUnavailable());
    }
    runtime::Async<Outcome> pause(std::optional<std::string> session) override {
        if (auto s = service_) co_return co_await s->pause(std::move(session));
        co_return std::unexpected(deferredServiceUnavailable());
    }
    runtime::Async<Outcome> resume(std::optional<std::string> session) override {
        if (auto s = service_) co_return co_await s->resume(std::move(session));
        co_return std::unexpected(deferredServiceUnavailable());
    }
    // The early error is about the service, not the session: a given identifier and nullopt are
    // refused alike, without being looked at.
    runtime::Async<std::expected<void, support::NorvalisError>> validateSession(
        std::optional<std::string> session) override {
        if (auto s = service_) co_return co_await s->validateSession(std::move(session));
        co_return std::unexpected(deferredServiceUnavailable());
    }
    // The snapshot result can't carry an error, so an early dismissal returns a default snapshot
    // and dismisses nothing.
    runtime::Async<capture_state::CaptureSnapshot> dismissActivityWarning() override {
        if (auto s = service_) co_return co_await s->dismissActivityWarning();
        co_return capture_state::CaptureSnapshot{};
    }
    runtime::Async<Outcome> continueRecording(std::optional<std::string> session) override {
        if (auto s = service_) co_return co_await s->continueRecording(std::move(session));
        co_return std::unexpected(deferredServiceUnavailable());
    }
    // Handlers passed before the service is set are dropped with the coroutine frame. They are not
    // stored here and a later set does not replay them, so they must be installed after set.
    runtime::Async<void> setLidHandlers(capture_service::CaptureService::StopHandler stop,
                                        capture_service::CaptureService::ActivityUpdatePublisher publisher) override {
        if (auto s = service_) co_await s->setLidHandlers(std::move(stop), std::move(publisher));
    }
    // Before set the stop handler is neither called nor kept, and nullopt says that the tick
    // produced no update.
    runtime::Async<std::optional<capture_service::CaptureService::RecordingActivityUpdate>> runActivityTick(
        capture_service::CaptureService::StopHandler stop) override {
        if (auto s = service_) co_return co_await s->runActivityTick(std::move(stop));
        co_return std::nullopt;
    }

private:
    std::shared_ptr<control_bridge::NorvalisCaptureRecordingAccess> service_;
};

// These four calls return a plain snapshot. An early request therefore reaches no permission
// prompt through this part and yields a default snapshot, which by itself doesn't tell the caller
// that the service was absent.
class DeferredPermissionAccess : public virtual control_bridge::NorvalisCapturePermissionAccess {
public:
    void set(std::shared_ptr<control_bridge::NorvalisCapturePermissionAccess> service) {
        service_ = std::move(service);
    }

    runtime::Async<capture_state::CaptureSnapshot> requestMicrophonePermission() override {
        if (auto s = service_) co_return co_await s->requestMicrophonePermission();
        co_return capture_state::CaptureSnapshot{};
    }
    runtime::Async<capture_state::CaptureSnapshot> requestSystemAudioPermission(bool prompt) override {
        if (auto s = service_) co_return co_await s->requestSystemAudioPermission(prompt);
        co_return capture_state::CaptureSnapshot{};
    }
    runtime::Async<capture_state::CaptureSnapshot> recheckPermissions() override {
        if (auto s = service_) co_return co_await s->recheckPermissions();
        co_return capture_state::CaptureSnapshot{};
    }
    runtime::Async<capture_state::CaptureSnapshot> requestPermissions() override {
        if (auto s = service_) co_return co_await s->requestPermissions();
        co_return capture_state::CaptureSnapshot{};
    }

private:
    std::shared_ptr<control_bridge::NorvalisCapturePermissionAccess> service_;
};

// Both calls fail with an error before set, including the query, so an unset service is not
// confused with an empty upload queue.
class DeferredUploadAccess : public virtual control_bridge::NorvalisCaptureUploadAccess {
public:
    void set(std::shared_ptr<control_bridge::NorvalisCaptureUploadAccess> service) { service_ = std::move(service); }

    runtime::Async<CoreAnswer> uploadQueueSnapshot(std::string fingerprint, std::uint64_t offset) override {
        if (auto s = service_) co_return co_await s->uploadQueueSnapshot(std::move(fingerprint), offset);
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"Recording runtime unavailable"}});
    }
    runtime::Async<CoreAnswer> retryUpload(std::string recordingID, std::string fingerprint) override {
        if (auto s = service_) co_return co_await s->retryUpload(std::move(recordingID), std::move(fingerprint));
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"Recording runtime unavailable"}});
    }

private:
    std::shared_ptr<control_bridge::NorvalisCaptureUploadAccess> service_;
};

// The early answers describe a start-up still waiting for its store: awaiting is true, while
// blocked by failure and able to retry are both false. Changing one alone would make them
// contradict each other.
class DeferredRecoveryAccess : public virtual control_bridge::NorvalisCaptureRecoveryAccess {
public:
    void set(std::shared_ptr<control_bridge::NorvalisCaptureRecoveryAccess> service) { service_ = std::move(service); }

    // Before the service exists the store has not been opened either.
    bool isAwaitingSQLiteBootstrap() override { return service_ ? service_->isAwaitingSQLiteBootstrap() : true; }
    runtime::Async<bool> isStartupBlockedBySQLiteFailure() override {
        if (auto s = service_) co_return co_await s->isStartupBlockedBySQLiteFailure();
        co_return false;
    }
    runtime::Async<bool> canRetryStartupRecovery() override {
        if (auto s = service_) co_return co_await s->canRetryStartupRecovery();
        co_return false;
    }
    // Nullopt means that no handoff was claimed; a default snapshot here would look like a
    // successful claim.
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff() override {
        if (auto s = service_) co_return co_await s->claimIdleUpdateHandoff();
        co_return std::nullopt;
    }
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> retryAfterSQLiteFailure() override {
        if (auto s = service_) co_return co_await s->retryAfterSQLiteFailure();
        co_return std::nullopt;
    }
    runtime::Async<void> refreshUploadStatus() override {
        if (auto s = service_) co_await s->refreshUploadStatus();
    }
    // The answer wraps an empty optional instead of an error: there is no recovery to show, and
    // asking early is not a failure.
    runtime::Async<StorageRecoveryAnswer> storageRecoverySnapshot(bool busy) override {
        if (auto s = service_) co_return co_await s->storageRecoverySnapshot(busy);
        co_return std::optional<control_bridge::NorvalisStorageRecoverySnapshot>{};
    }
    // The token is not checked before set; any value gets false because nothing was dismissed.
    runtime::Async<bool> dismissStorageRecovery(std::uint64_t token) override {
        if (auto s = service_) co_return co_await s->dismissStorageRecovery(token);
        co_return false;
    }
    // Nullopt keeps a reset that never ran apart from any number the service could return, 0
    // included. Passing `confirmed` as true makes no difference until the service is set.
    runtime::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t token, bool confirmed) override {
        if (auto s = service_) co_return co_await s->resetStorage(token, confirmed);
        co_return std::nullopt;
    }
    // Three answers are possible: true, false, and nullopt for not known. The early answer is
    // nullopt, so it must not be read as false.
    runtime::Async<std::optional<bool>> sharedRuntimeRequiresStorageReset() override {
        if (auto s = service_) co_return co_await s->sharedRuntimeRequiresStorageReset();
        co_return std::nullopt;
    }
    runtime::Async<void> reportEncryptionMetrics() override {
        if (auto s = service_) co_await s->reportEncryptionMetrics();
    }

private:
    std::shared_ptr<control_bridge::NorvalisCaptureRecoveryAccess> service_;
};

// The bridge's view: every topic's part, set together.
class DeferredCaptureServiceAccess final : public control_bridge::NorvalisCaptureServiceAccess,
                                           DeferredStateAccess,
                                           DeferredRecordingAccess,
                                           DeferredPermissionAccess,
                                           DeferredUploadAccess,
                                           DeferredRecoveryAccess {
public:
    // The qualified names are required: a plain set here would find this method again, since it
    // hides those of the parts. The parts are private bases, so outside code can't fill one topic
    // and leave another empty. The one pointer converts to each topic's interface, and all of them
    // share ownership of the same service.
    void set(const std::shared_ptr<control_bridge::NorvalisCaptureServiceAccess>& service) {
        DeferredStateAccess::set(service);
        DeferredRecordingAccess::set(service);
        DeferredPermissionAccess::set(service);
        DeferredUploadAccess::set(service);
        DeferredRecoveryAccess::set(service);
        service_ = service;
    }
    // The service's own reading (one visit); before it is set, the parts'
    // answers above.
    runtime::Async<control_bridge::NorvalisCaptureFactsReading> factsReading(
        bool freshSnapshot, std::optional<std::string> scope) override {
        // Asks the service for the whole reading in one call, so its facts are not gathered
        // through separate forwarded calls.
        if (auto s = service_) co_return co_await s->factsReading(freshSnapshot, std::move(scope));
        // The qualified call runs the base implementation without virtual dispatch; an unqualified
        // one would come back to this override and recurse without end. `scope` is still intact
        // here, because the move above happens only on the branch that returns.
        co_return co_await control_bridge::NorvalisCaptureServiceAccess::factsReading(freshSnapshot, std::move(scope));
    }

private:
    // Separate from the parts' members of the same name, which are private to them; only
    // factsReading uses this one.
    std::shared_ptr<control_bridge::NorvalisCaptureServiceAccess> service_;
};

// The consent start's view: until the service is set a start fails as the
// other view's calls do, and nothing is pending to confirm or cancel.
class DeferredConsentCaptureService final : public control_bridge::NorvalisConsentCaptureService {
public:
    // Independent of the other view: setting that one leaves this one empty, so start-up has to
    // set both.
    void set(std::shared_ptr<control_bridge::NorvalisConsentCaptureService> service) { service_ = std::move(service); }

    runtime::Async<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>> beginConsentStart(
        capture_state::CaptureStartContext context, bool companionStart, bool allowsPartialAudioSources,
        capture_service::CaptureService::TransitionPresenter presentTransition, std::uint64_t seconds,
        capture_service::CaptureService::ConsentPresenter presentConsent) override {
        if (auto s = service_) {
            co_return co_await s->beginConsentStart(std::move(context), companionStart, allowsPartialAudioSources,
                                                    std::move(presentTransition), seconds, std::move(presentConsent));
        }
        // The common error is wrapped in ConsentError to fit this result type. Neither presenter
        // has been called by then, so the user sees no transition or consent prompt for a refused
        // start.
        co_return std::unexpected(capture_service::CaptureService::ConsentError{deferredServiceUnavailable()});
    }
    runtime::Async<void> confirmConsent(std::uint64_t attemptID) override {
        if (auto s = service_) co_await s->confirmConsent(attemptID);
    }
    // With no service the attempt identifier is ignored and the default snapshot only fills the
    // return type.
    runtime::Async<capture_state::CaptureSnapshot> cancelConsent(std::uint64_t attemptID, bool userInitiated) override {
        if (auto s = service_) co_return co_await s->cancelConsent(attemptID, userInitiated);
        co_return capture_state::CaptureSnapshot{};
    }
    runtime::Async<void> cancelPendingConsentStart() override {
        if (auto s = service_) co_await s->cancelPendingConsentStart();
    }
    runtime::Async<capture_state::CaptureSnapshot> snapshot() override {
        if (auto s = service_) co_return co_await s->snapshot();
        co_return capture_state::CaptureSnapshot{};
    }

private:
    std::shared_ptr<control_bridge::NorvalisConsentCaptureService> service_;
};

}  // namespace norvalis::app::lifecycle
