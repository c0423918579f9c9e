/*
 * Runs the recording service as one actor: recording state and the components working on it live
 * in Parts, and calls from outside reach them through the service's methods or its faces. The
 * constructor fills gaps in the collaborators, builds Parts, and only then opens publication. From
 * that point the end of each actor step copies the state under a lock, so publishedState answers
 * other threads without entering the actor. The remaining queries read Parts directly or send JSON
 * requests to the attached runtime, and they treat a failed or malformed answer as no value.
 */
#include "norvalis/app/capture_service/capture_service.hpp"

#include <cassert>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "capture_service_parts.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_service {
namespace {

// A core error, text that does not parse and JSON that is not an object all end as nullopt, so
// callers can use find on the result without checking its kind.
std::optional<support::JSON> parsedObject(
    const std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>& answer) {
    if (!answer) return std::nullopt;
    auto parsed = support::parseJSON(*answer);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::string requestDocument(const support::JSON& document) { return document.dump(); }

}  // namespace

// The state the service's last step left, for readers on other threads.
// The service sets itself as owner once it is built and takes itself back
// in its destructor; a step ending meanwhile publishes nothing.
class CaptureService::Publication {
public:
    // Shares its lock with refresh, so clearing the owner waits for a refresh already reading the
    // service. Once this returns with null, no later refresh touches the old owner.
    void setOwner(const CaptureService* owner) {
        std::lock_guard guard(lock_);
        owner_ = owner;
    }
    // At the end of every step, on the actor.
    void refresh() {
        std::lock_guard guard(lock_);
        // There is no owner until the constructor has finished with parts_, which the lines below
        // dereference. After the owner is taken back, state_ keeps its last value.
        if (owner_ == nullptr) return;
        state_ = CapturePublishedState{owner_->snapshotOfOwnState(), owner_->isCaptureActive(),
                                       owner_->parts_->activityPolicy.tickApplies()};
    }
    // Hands out a copy, so the reader holds no lock while using it. Empty until the first step
    // that ends after the owner was set.
    std::optional<CapturePublishedState> state() const {
        std::lock_guard guard(lock_);
        return state_;
    }

private:
    mutable std::mutex lock_;
    const CaptureService* owner_ = nullptr;
    std::optional<CapturePublishedState> state_;
};

// The publication is made before delegating because both the base class's end-of-step callback and
// the publication_ member need the same object.
CaptureService::CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators)
    : CaptureService(std::move(actors), std::move(collaborators), std::make_shared<Publication>()) {}

// The base is initialised before the members, so its callback copies the publication pointer
// before publication_ takes it by move. The executor is likewise copied to the base, because the
// body moves from it later.
CaptureService::CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators,
                               std::shared_ptr<Publication> publication)
    : ObservedActor(actors, [publication] { publication->refresh(); }),
      publication_(std::move(publication)),
      collaborators_(std::move(collaborators)) {
    // As the actor's own strand: work a pool thread queues there runs on
    // that thread once its handler ends, rather than waking another.
    collaborators_.executors.actors =
        boost::asio::prefer(std::move(actors), boost::asio::execution::relationship.continuation);
    // With a fallback in place the callback can be called without a check, as activeRecordingScope
    // does. The fallback reports no authority, so that method then answers nullopt.
    if (!collaborators_.uploads.currentUploadAuthority) {
        collaborators_.uploads.currentUploadAuthority = [] {
            return std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch>();
        };
    }
    if (!collaborators_.diagnostics.encryptionMetrics) {
        collaborators_.diagnostics.encryptionMetrics = [] { return Recording::encryptionMetrics(); };
    }
    // The countdown always has a clock and a pause.
    if (!collaborators_.consent.consentMonotonicNow)
        collaborators_.consent.consentMonotonicNow = defaultConsentMonotonicNow;
    if (!collaborators_.consent.consentSleep) collaborators_.consent.consentSleep = defaultConsentSleep;
    // Has to follow the fallbacks above: Parts copies several of these callbacks into its
    // components while it is being built, and a fallback set later would not reach those copies.
    parts_ = std::make_unique<capture_service::Parts>(*this);
    // Recovering is the only startup state in which attachSharedRecordingRuntime accepts a
    // runtime, and consent starts are refused until startup is ready.
    parts_->recovery.setStartup({recording_contract::RecordingStartupRecovery::recovering, std::nullopt});
    parts_->permissions.readStartupState();
    // Comes last, because from here a finished step may read parts_ through the owner pointer.
    publication_->setOwner(this);
}

namespace {

// The intake callback holds the metrics object by shared pointer, so it stays usable for as long
// as Uploads keeps the callback.
Uploads::Needs uploadNeeds(const CaptureService::Collaborators& c,
                           const std::shared_ptr<EncryptionMetricsReporting>& encryptionMetrics) {
    return Uploads::Needs{
        .blockingPool = c.executors.blockingPool,
        .main = c.executors.main,
        .currentAuthority = c.uploads.currentUploadAuthority,
        .onDurableReceipt = c.uploads.onDurableReceipt,
        .beforeRetry = c.uploads.beforeRetryUpload,
        .audioCleanupReporter = c.diagnostics.audioCleanupReporter,
        .diagnosticsLogger = c.diagnostics.captureDiagnosticsLogger,
        .encryptionIntake = [encryptionMetrics](const support::JSON& answer) { encryptionMetrics->ingest(answer); },
    };
}

// The service's actor as its components see it.
class ActorOfService final : public ServiceActor {
public:
    explicit ActorOfService(CaptureService& owner) : owner_(owner) {}

    bool isCurrent() const override { return owner_.isCurrent(); }
    boost::asio::any_io_executor executor() const override { return owner_.executor(); }
    // The entry carries a weak reference, made anew at each call. During the service's constructor
    // weak_from_this is still empty, so an entry taken then could never hold the service;
    // components have to ask for one later.
    ActorEntry entry() const override { return ActorEntry::of(std::weak_ptr<CaptureService>(owner_.weak_from_this())); }

private:
    CaptureService& owner_;
};

}  // namespace

Parts::Parts(CaptureService& service) : Parts(service, service.executor(), service.collaborators()) {}

// uploadNeeds copies the encryptionMetrics pointer, so that member must be initialised before
// uploads, and activityPolicy moves from actor, so it must come after the copy made for
// encryptionMetrics. C++ takes this order from the member declarations, not from this list.
// Several components keep callbacks that capture this, so a Parts object has to stay at one
// address.
Parts::Parts(CaptureService& service, boost::asio::any_io_executor actor,
             const CaptureService::Collaborators& collaborators)
    : serviceActor(std::make_unique<ActorOfService>(service)),
      failures(collaborators),
      transitions(state),
      encryptionMetrics(std::make_shared<EncryptionMetricsReporting>(
          actor, collaborators.diagnostics.encryptionMetricReporter, collaborators.diagnostics.encryptionMetrics,
          collaborators.diagnostics.encryptionMetricReportsPossible)),
      uploads(uploadNeeds(collaborators, encryptionMetrics)),
      audio(collaborators.coreFunctions),
      snapshots({state, uploads, recovery, identity, audio, consent, activity, collaborators.policy.clientPolicy}),
      permissions(collaborators, state, audio,
                  [this](observability::CrashReportVelmoraNorvalisFailure failure) { failures.report(failure); }),
      consentCountdown(collaborators, state, consent, audio, permissions, snapshots),
      audioPath(collaborators, state, audio, *serviceActor,
                [this](observability::CrashReportVelmoraNorvalisFailure failure) { failures.report(failure); }),
      lid(state, *serviceActor),
      recording({collaborators, state, identity, consent, audio, activity, lid, audioPath, uploads, consentCountdown,
                 transitions, snapshots, *serviceActor}),
      activityPolicy(collaborators, state, activity, identity, transitions, snapshots, recording, std::move(actor)),
      storageRecovery({collaborators, state, consent, recovery, transitions, uploads, encryptionMetrics, snapshots}),
      faces(*this, collaborators) {}

namespace {

// The start's task holds the service until the start ends.
runtime::Async<CaptureService::ConsentResult<capture_state::CaptureSnapshot>> whileHeld(
    [[maybe_unused]] std::shared_ptr<void> held,
    runtime::Async<CaptureService::ConsentResult<capture_state::CaptureSnapshot>> start) {
    // The held parameter lives in the coroutine frame, so the service is released only when the
    // frame goes, after the awaited start has produced its result.
    co_return co_await std::move(start);
}

}  // namespace

// The returned function captures this as a bare pointer and must therefore be called while the
// service lives. The task it starts is covered separately by the hold taken below.
CaptureConsentControls::StartSpawner Parts::startSpawner() {
    return [this](capture_state::CaptureStartContext context, std::uint64_t attempt, bool requiresSettledAudioSources,
                  bool allowsPartialAudioSources, CaptureService::TransitionPresenter presentTransition,
                  CaptureService::ConsentPresenter presentConsent,
                  std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime) {
        assert(serviceActor->isCurrent());
        // An entry alone does not keep the service alive, so a strong reference is taken before
        // the task is spawned and travels with it.
        auto held = serviceActor->entry().hold();
        assert(held);
        return runtime::spawn(
            serviceActor->executor(),
            whileHeld(std::move(held), recording.start(std::move(context), attempt, requiresSettledAudioSources,
                                                       allowsPartialAudioSources, std::move(presentTransition),
                                                       std::move(presentConsent), std::move(runtime))));
    };
}

// The body runs before any member is destroyed, so a refresh in progress on another thread still
// finds parts_ whole and finishes before the owner is cleared.
CaptureService::~CaptureService() { publication_->setOwner(nullptr); }

std::optional<CapturePublishedState> CaptureService::publishedState() const {
    auto state = publication_->state();
    // The client policy is asked for at each read instead of being taken from the last step. The
    // call runs on the reader's thread, after the publication's lock has been released.
    if (state && collaborators_.policy.clientPolicy)
        state->snapshot.clientPolicy = collaborators_.policy.clientPolicy();
    return state;
}

// Takes ownership either way: true means the service now uses the runtime, false means a non-null
// runtime has been sent to be closed and the caller must not go on using it.
runtime::Async<bool> CaptureService::attachSharedRecordingRuntime(std::shared_ptr<Recording> runtime) {
    // A runtime is adopted only into an untouched service. An empty slot is not enough: if startup
    // has already left the recovering state, or shutdown or an update hand-off has begun, the
    // runtime is refused.
    const bool adopt = runtime && !parts_->state.runtime && !parts_->state.activeRecordingID &&
                       parts_->recovery.startup().isRecovering() &&
                       parts_->state.status == recording_contract::RecordingNativeStatus::idle &&
                       !parts_->state.engine && !parts_->state.shutdownRequested &&
                       !parts_->state.updateHandoffClaimed && !runtime::isCancelled();
    if (!adopt) {
        // The close waits for the runtime's calls in flight; never on the actor.
        if (runtime) boost::asio::post(collaborators_.executors.blockingPool, [runtime] { runtime->close(); });
        co_return false;
    }
    // The parameter is empty after this move, so the projection below has to pass the stored
    // pointer.
    parts_->state.runtime = std::move(runtime);
    parts_->recovery.adoptCore();
    parts_->uploads.project(parts_->state.runtime);
    co_return true;
}

capture_state::CaptureSnapshot CaptureService::makeSnapshot() const { return parts_->snapshots.current(); }

capture_state::CaptureSnapshot CaptureService::snapshotOfOwnState() const { return parts_->snapshots.ofOwnState(); }

// Unlike makeSnapshot, this first rereads the microphone permission and projects the runtime's
// uploads, so it changes state before reporting it.
capture_state::CaptureSnapshot CaptureService::snapshot() {
    parts_->permissions.refreshMicrophone();
    if (parts_->state.runtime) parts_->uploads.project(parts_->state.runtime);
    return makeSnapshot();
}

// Looks at three facts because they need not change together: an engine or a recording ID that is
// still present counts as active even when the status is already idle.
bool CaptureService::isCaptureActive() const {
    return parts_->state.status != recording_contract::RecordingNativeStatus::idle || parts_->state.engine ||
           parts_->state.activeRecordingID.has_value();
}

// Returns the active recording's meeting ID, not a scope. The scope argument is a filter that the
// runtime's own record has to match.
std::optional<std::string> CaptureService::activeRecordingScope(std::string scope) {
    if (!collaborators_.uploads.currentUploadAuthority()) return std::nullopt;
    if (!parts_->state.activeRecordingID || !parts_->state.runtime) return std::nullopt;
    const auto answer = parsedObject(parts_->state.runtime->request(
        requestDocument(support::JSON{{"operation", "snapshot"}, {"recording_id", *parts_->state.activeRecordingID}})));
    if (!answer) return std::nullopt;
    const auto fingerprint = answer->find("hosted_scope_fingerprint");
    // The stored fingerprint carries a version prefix: scope "abc" matches "v1:abc" but neither
    // "abc" nor "v2:abc".
    if (fingerprint == answer->end() || !fingerprint->is_string() || fingerprint->get<std::string>() != "v1:" + scope) {
        return std::nullopt;
    }
    const auto meeting = answer->find("meeting_id");
    if (meeting == answer->end() || !meeting->is_string()) return std::nullopt;
    return meeting->get<std::string>();
}

namespace {

// The result must depend on the text alone, since recordingSummary reuses it for as long as the
// text stays the same.
std::optional<companion_contract::CompanionRecordingSummary> decodedSummary(const std::string& answer) {
    const auto document = support::parseJSON(answer);
    if (!document || !document->is_object()) return std::nullopt;
    auto summary = support::decodeValue<companion_contract::CompanionRecordingSummary>(*document);
    if (!summary) return std::nullopt;
    return *summary;
}

}  // namespace

std::optional<companion_contract::CompanionRecordingSummary> CaptureService::recordingSummary() {
    if (!parts_->state.runtime) return std::nullopt;
    static const std::string summaryRequest = requestDocument(support::JSON{{"operation", "recording_summary"}});
    auto answer = parts_->state.runtime->request(summaryRequest);
    if (!answer) return std::nullopt;
    auto& kept = parts_->keptSummary;
    // The runtime is asked every time; only the decoding is saved. A text that failed to decode is
    // kept with an empty summary, so it is not parsed again until the answer changes.
    if (!kept || kept->answer != *answer) {
        auto summary = decodedSummary(*answer);
        kept = Parts::KeptRecordingSummary{std::move(*answer), std::move(summary)};
    }
    // Where asserts are enabled this decodes the text again on each call, to check that the kept
    // summary still belongs to it.
    assert(kept->summary == decodedSummary(kept->answer));
    return kept->summary;
}

CaptureControlFactsReading CaptureService::controlFactsReading(bool freshSnapshot, std::optional<std::string> scope) {
    CaptureControlFactsReading reading;
    // Without a fresh snapshot the field stays empty, and the permission and upload refresh that
    // snapshot performs is skipped as well.
    if (freshSnapshot) reading.snapshot = snapshot();
    reading.summary = recordingSummary();
    if (scope) reading.meetingID = activeRecordingScope(std::move(*scope));
    reading.startupBlockedBySQLiteFailure = parts_->storageRecovery.isStartupBlockedBySQLiteFailure();
    return reading;
}

}  // namespace norvalis::app::capture_service

namespace norvalis::app::capture_service {

bool CaptureService::hasSharedRecordingRuntime() const { return parts_->state.runtime != nullptr; }
std::string CaptureService::message() const { return parts_->state.message; }
std::optional<std::string> CaptureService::activeRecordingID() const { return parts_->state.activeRecordingID; }
std::shared_ptr<recording_engine::RecordingEngine> CaptureService::engine() const { return parts_->state.engine; }
std::optional<std::string> CaptureService::sessionID() const { return parts_->state.sessionID; }

// The faces live inside parts_, so these references are valid only while the service exists.
CaptureRecordingControls& CaptureService::recording() { return parts_->faces.recording; }
CaptureActivityControls& CaptureService::activity() { return parts_->faces.activity; }
CaptureConsentControls& CaptureService::consent() { return parts_->faces.consent; }
CapturePermissionRequests& CaptureService::permissions() { return parts_->faces.permissions; }
CaptureUploadRequests& CaptureService::uploads() { return parts_->faces.uploads; }
CaptureStorageRecovery& CaptureService::storageRecovery() { return parts_->faces.storageRecovery; }
CaptureUpdateHandoff& CaptureService::updateHandoff() { return parts_->faces.updateHandoff; }

}  // namespace norvalis::app::capture_service
