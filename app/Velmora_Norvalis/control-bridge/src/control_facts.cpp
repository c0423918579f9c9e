// The control facts the core projects companion state from, what a
// publication gathers for them, and the companion state projection.

#include "control_facts.hpp"

#include <algorithm>
#include <utility>

#include "bridge_components.hpp"
#include "bridge_messages.hpp"
#include "parsed_tree.hpp"
#include "live_publication.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"

namespace norvalis::app::control_bridge {

namespace {

namespace FactsUtilities = NorvalisCaptureControlUtilities;
using namespace bridge_messages;
using Coordinator = NorvalisCaptureControlBridge::Coordinator;

std::string permissionWord(CapturePermissionState state) { return std::string(rawText(state)); }

}  // namespace

ControlFacts::ControlFacts(Bridge& bridge) : bridge_(bridge) {}

ControlFacts& ControlFacts::of(Bridge& bridge) { return *bridge.parts_->facts; }

// The scope comes first because both the eligibility cache and the meeting lookup depend on it.
// Other work can run at each await, so the values are not one atomic view; controlFacts() compares
// the publication revision afterwards to catch that.
rt::Async<ControlFacts::Gathered> ControlFacts::gather() {
    Gathered gathered;
    auto scopeReading = accountScope();
    gathered.scope = co_await std::move(scopeReading);
    auto caching = eligibilityCache(gathered.scope);
    gathered.eligibility = co_await std::move(caching);
    // Without a capture service the summary and meeting stay empty and retainsVolatileRecordings
    // stays false.
    if (bridge_.service_) {
        auto summarizing = bridge_.service_->recordingSummary();
        gathered.summary = co_await std::move(summarizing);
        auto retaining = bridge_.service_->retainsVolatileRecordings();
        gathered.retainsVolatileRecordings = co_await std::move(retaining);
        if (gathered.scope) {
            auto scoping = bridge_.service_->activeRecordingScope(*gathered.scope);
            gathered.meetingID = co_await std::move(scoping);
        }
    }
    co_return gathered;
}

// Reads the fingerprint inside the runtime's isolation and brings back the result. No runtime
// means no scope, which is not an error.
rt::Async<std::optional<std::string>> ControlFacts::accountScope() {
    if (!bridge_.headlessRuntime_) co_return std::nullopt;
    co_return co_await bridge_.headlessRuntime_->isolated([](VelmoraNorvalisHeadlessRuntime& r) { return r.published().normalizedAccountScopeFingerprint(); });
}

// The headless runtime's projection carries the account scope itself; only
// without a runtime is there no scope to add.
rt::Async<std::optional<Coordinator::CompanionEligibilityCache>> ControlFacts::currentEligibilityCache() {
    auto caching = eligibilityCache(std::nullopt);
    co_return co_await std::move(caching);
}

rt::Async<Coordinator::CompanionEligibilityCache> ControlFacts::eligibilityCache(std::optional<std::string> scope) {
    // With a runtime its own projection is returned and the scope argument is not used.
    if (bridge_.headlessRuntime_) {
        co_return co_await bridge_.headlessRuntime_->isolated([](VelmoraNorvalisHeadlessRuntime& r) { return r.published().statsigProjection(); });
    }
    Coordinator::CompanionEligibilityCache cache;
    cache.appVersion = bridge_.environment_.companionVersion;
    // A scope of "abc" becomes "v1:abc"; without a scope the fingerprint is left unset.
    if (scope) cache.accountScopeFingerprint = "v1:" + *scope;
    co_return cache;
}

bool ControlFacts::clientPolicyBlocksStart() const {
    return ClientPolicy::of(bridge_).blocksStart();
}

void ControlFacts::addUnavailableParts(JSON& facts) const {
    if (!bridge_.hooks_.unavailableParts) return;
    JSON parts = bridge_.hooks_.unavailableParts();
    // An empty list, or a value that is not an array, leaves the key out of the facts altogether.
    if (parts.is_array() && !parts.empty()) facts["unavailable"] = std::move(parts);
}

// Optimistic retry: note the publication revision, gather across several awaits, and accept the
// result only if the revision has not moved. If it reads 7 before and 8 after, the attempt is
// dropped. A third dropped attempt ends in kStateSuperseded, so constant publishing cannot keep
// the loop going.
rt::Async<std::expected<JSON, ControlError>> ControlFacts::controlFacts(std::optional<CaptureSnapshot> given) {
    for (int attempt = 1;; ++attempt) {
        if (!bridge_.isRunning()) co_return std::unexpected(ControlError{kStateSuperseded});
        // Must be read before the first await of the attempt; read later, it would miss a
        // publication recorded during the gathering.
        const std::uint64_t revision = LivePublication::of(bridge_).statePublicationRevision();
        const std::uint64_t sequence = LivePublication::of(bridge_).nextStatePublicationSequence();
        CaptureSnapshot snapshot;
        if (given) {
            snapshot = *given;
        } else {
            // A service is required only when no snapshot was given. With a given one the facts
            // can still be built, and awaitingBootstrap is then false.
            if (!bridge_.service_) co_return std::unexpected(ControlError{kBridgeStopped});
            // The upload status is read anew from the core.
            auto snapshotting = bridge_.service_->snapshot();
            snapshot = co_await std::move(snapshotting);
        }
        auto gathering = gather();
        Gathered gathered = co_await std::move(gathering);
        auto recovering = BootstrapRecoveryOwner::of(bridge_).statusForPublication(snapshot.admissionFenced);
        gathered.bootstrapRecovery = co_await std::move(recovering);
        // Ownership is checked last, so facts gathered while the descriptor was lost are not
        // handed out. No await follows in a successful attempt, so nothing else on the main
        // executor can run between the revision check and the finished facts.
        auto verifying = bridge_.verifyDescriptorOwnership();
        if (!co_await std::move(verifying)) co_return std::unexpected(ControlError{kBridgeStopped});
        if (LivePublication::of(bridge_).statePublicationRevision() == revision) {
            auto cacheObject = gathered.eligibility.jsonObject();
            if (!cacheObject) co_return std::unexpected(ControlError{"control eligibility cache is invalid"});
            const bool awaitingBootstrap = bridge_.service_ && bridge_.service_->isAwaitingSQLiteBootstrap();
            JSON facts = JSON::object();
            // The larger of the two numbers read at the start of the attempt: revision 7 with
            // sequence 9 gives 9.
            facts["revision"] = std::max(revision, sequence);
            facts["status"] = std::string(rawValue(snapshot.status));
            facts["sessionId"] = snapshot.sessionID ? JSON(*snapshot.sessionID) : JSON(nullptr);
            facts["startedAt"] = snapshot.startedAt ? JSON(*snapshot.startedAt) : JSON(nullptr);
            facts["microphone"] = permissionWord(snapshot.microphone);
            // A grant that still needs validation is reported as "notDetermined". Any other state
            // keeps its own word, so a denied permission stays denied even when validation is
            // pending.
            facts["systemAudio"] =
                snapshot.systemAudio == CapturePermissionState::granted && snapshot.systemAudioRequiresValidation
                    ? std::string("notDetermined")
                    : permissionWord(snapshot.systemAudio);
            facts["ownerReady"] = snapshot.startupRecovery.isReady() && !awaitingBootstrap;
            facts["clientPolicyBlocksStart"] = clientPolicyBlocksStart();
            // Either fence is enough. The first was recorded with the snapshot, while the handoff
            // is asked at this moment, so a fence raised during the gathering still counts.
            facts["updateFenced"] =
                snapshot.admissionFenced || UpdateHandoff::of(bridge_).fencesCapture();
            facts["norvalisEligibilityCache"] = std::move(*cacheObject);
            const JSON payload = parsedTree(snapshot.liveStatePayload());
            // The facts are moved away here; later additions go into the returned object, as
            // addUnavailableParts() does.
            JSON native = FactsUtilities::nativeStateFacts(std::move(facts), payload, gathered.summary, gathered.meetingID,
                                                          gathered.bootstrapRecovery, gathered.scope,
                                                          gathered.retainsVolatileRecordings);
            addUnavailableParts(native);
            co_return native;
        }
        // A publication was recorded meanwhile: later attempts take a fresh
        // snapshot.
        given.reset();
        // The attempt number starts at 1, so the third mismatch returns here. A bridge stopped
        // during the gathering also ends now instead of trying again.
        if (attempt >= 3 || !bridge_.isRunning()) co_return std::unexpected(ControlError{kStateSuperseded});
    }
}

rt::Async<std::expected<JSON, ControlError>> ControlFacts::companionStateProjection(
    std::optional<CaptureSnapshot> snapshot) {
    // Checked before gathering, so no work is done for a projection that has no coordinator to
    // make it.
    if (!bridge_.liveControlCoordinator_) co_return std::unexpected(ControlError{kStreamUnavailable});
    auto gathering = controlFacts(std::move(snapshot));
    auto facts = co_await std::move(gathering);
    if (!facts) co_return std::unexpected(facts.error());
    // Read again, because the member may have been cleared while the facts were gathered. The
    // local copy is the one that is checked and used.
    auto coordinator = bridge_.liveControlCoordinator_;
    if (!coordinator) co_return std::unexpected(ControlError{kStreamUnavailable});
    auto projected = coordinator->authority()->projectState(*facts);
    // A failed projection and one that is not a JSON object give the caller the same stream error.
    if (!projected || !projected->is_object()) co_return std::unexpected(ControlError{kStreamUnavailable});
    co_return std::move(*projected);
}

}  // namespace norvalis::app::control_bridge
