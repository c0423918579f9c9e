// The control facts the core projects companion state from, what a
// publication gathers for them, and the companion state projection.

#include "control_facts.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>
#include <utility>

#include "bridge_messages.hpp"
#include "client_policy.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "parsed_tree.hpp"
#include "publication_order.hpp"

namespace norvalis::app::control_bridge {

using support::rawValue;

namespace {

namespace facts_utilities = control_transport::norvalis_capture_control_utilities;
using namespace bridge_messages;
using Coordinator = ControlBridgeCoordinator;

std::string permissionWord(capture_state::CapturePermissionState state) { return std::string(rawText(state)); }

// On the runtime: the normalized account scope, then the eligibility cache
// as the runtime holds it after that read.
runtime::Async<std::pair<std::optional<std::string>, Coordinator::CompanionEligibilityCache>> readScopeAndEligibility(
    headless::VelmoraNorvalisHeadlessRuntime& runtime) {
    auto scoping = runtime.published().normalizedAccountScopeFingerprint();
    std::optional<std::string> scope = co_await std::move(scoping);
    co_return std::pair{std::move(scope), runtime.published().statsigProjection()};
}

}  // namespace

ControlFacts::ControlFacts(const BridgeBasis& basis, Parts parts) : basis_(basis), parts_(parts) {}

BootstrapRecoveryOwner::Holds ControlFacts::recoveryHolds(bool admissionFenced) const {
    assert(onMainExecutor());
    return {.restartClaimed = parts_.handoff.bootstrapRecoveryClaimOwner.has_value(),
            .busy = admissionFenced || parts_.handoff.fencesCapture() || parts_.work.any()};
}

runtime::Async<ControlFacts::Gathered> ControlFacts::gather(bool freshSnapshot) {
    assert(onMainExecutor());
    Gathered gathered;
    if (auto runtime = basis_.headlessRuntime) {
        // The scope and the runtime's eligibility cache in one visit.
        auto reading = runtime->isolated(&readScopeAndEligibility);
        std::tie(gathered.scope, gathered.eligibility) = co_await std::move(reading);
    } else {
        auto caching = eligibilityCache(std::nullopt);
        gathered.eligibility = co_await std::move(caching);
    }
    if (basis_.service) {
        auto reading = basis_.service->factsReading(freshSnapshot, gathered.scope);
        NorvalisCaptureFactsReading read = co_await std::move(reading);
        gathered.snapshot = std::move(read.snapshot);
        gathered.summary = std::move(read.summary);
        gathered.retainsVolatileRecordings = read.retainsVolatileRecordings;
        gathered.meetingID = std::move(read.meetingID);
        gathered.startupBlockedBySQLiteFailure = read.startupBlockedBySQLiteFailure;
    }
    co_return gathered;
}

// The headless runtime's projection carries the account scope itself; only
// without a runtime is there no scope to add.
runtime::Async<std::optional<Coordinator::CompanionEligibilityCache>> ControlFacts::currentEligibilityCache() {
    assert(onMainExecutor());
    auto caching = eligibilityCache(std::nullopt);
    co_return co_await std::move(caching);
}

runtime::Async<Coordinator::CompanionEligibilityCache> ControlFacts::eligibilityCache(
    std::optional<std::string> scope) {
    if (basis_.headlessRuntime) {
        co_return co_await basis_.headlessRuntime->isolated(
            [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.published().statsigProjection(); });
    }
    Coordinator::CompanionEligibilityCache cache;
    cache.appVersion = basis_.environment.companionVersion;
    if (scope) cache.accountScopeFingerprint = "v1:" + *scope;
    co_return cache;
}

bool ControlFacts::clientPolicyBlocksStart() const { return parts_.clientPolicy.blocksStart(); }

void ControlFacts::addUnavailableParts(support::JSON& facts) const {
    if (!basis_.hooks.unavailableParts) return;
    support::JSON parts = basis_.hooks.unavailableParts();
    if (parts.is_array() && !parts.empty()) facts["unavailable"] = std::move(parts);
}

std::optional<support::JSON> ControlFacts::makeFacts(const FactsInputs& inputs) const {
    auto cacheObject = inputs.eligibility.jsonObject();
    if (!cacheObject) return std::nullopt;
    const capture_state::CaptureSnapshot& snapshot = *inputs.snapshot;
    support::JSON facts = support::JSON::object();
    facts["revision"] = inputs.revision;
    facts["status"] = std::string(rawValue(snapshot.status));
    facts["sessionId"] = snapshot.sessionID ? support::JSON(*snapshot.sessionID) : support::JSON(nullptr);
    facts["startedAt"] = snapshot.startedAt ? support::JSON(*snapshot.startedAt) : support::JSON(nullptr);
    facts["microphone"] = permissionWord(snapshot.microphone);
    facts["systemAudio"] =
        snapshot.systemAudio == capture_state::CapturePermissionState::granted && snapshot.systemAudioRequiresValidation
            ? std::string("notDetermined")
            : permissionWord(snapshot.systemAudio);
    facts["ownerReady"] = snapshot.startupRecovery.isReady() && !inputs.awaitingBootstrap;
    facts["clientPolicyBlocksStart"] = inputs.clientPolicyBlocksStart;
    facts["updateFenced"] = inputs.updateFenced;
    facts["norvalisEligibilityCache"] = std::move(*cacheObject);
    // Only the members the facts take over are turned into values.
    const support::OrderedJSON written = snapshot.liveStatePayload();
    support::JSON payload = support::JSON::object();
    for (const char* key : facts_utilities::nativeStatePayloadMembers) {
        if (const auto found = written.find(key); found != written.end()) payload[key] = parsedTree(*found);
    }
    support::JSON native =
        facts_utilities::nativeStateFacts(std::move(facts), payload, inputs.summary, inputs.meetingID,
                                          inputs.bootstrapRecovery, inputs.scope, inputs.retainsVolatileRecordings);
    if (inputs.unavailableParts.is_array() && !inputs.unavailableParts.empty()) {
        native["unavailable"] = inputs.unavailableParts;
    }
    return native;
}

namespace {

std::shared_ptr<const capture_state::CaptureSnapshot> shared(std::optional<capture_state::CaptureSnapshot> snapshot) {
    if (!snapshot) return nullptr;
    return std::make_shared<const capture_state::CaptureSnapshot>(std::move(*snapshot));
}

}  // namespace

runtime::Async<std::expected<support::JSON, control_transport::ControlError>> ControlFacts::controlFacts(
    std::optional<capture_state::CaptureSnapshot> given) {
    assert(onMainExecutor());
    auto gathering = factsAndCache(shared(std::move(given)));
    auto made = co_await std::move(gathering);
    if (!made) co_return std::unexpected(made.error());
    co_return made->made->facts;
}

runtime::Async<std::expected<ControlFacts::FactsAndCache, control_transport::ControlError>> ControlFacts::factsAndCache(
    std::shared_ptr<const capture_state::CaptureSnapshot> given) {
    assert(onMainExecutor());
    for (int attempt = 1;; ++attempt) {
        if (!basis_.isRunning()) co_return std::unexpected(control_transport::ControlError{kStateSuperseded});
        const std::uint64_t revision = parts_.order.revision();
        const std::uint64_t sequence = parts_.order.nextSequence();
        if (!given && !basis_.service) co_return std::unexpected(control_transport::ControlError{kBridgeStopped});
        // Without a given snapshot the upload status is read anew from the
        // core, in the same visit as the rest of the service's facts.
        auto gathering = gather(!given);
        Gathered gathered = co_await std::move(gathering);
        std::shared_ptr<const capture_state::CaptureSnapshot> snapshot = given ? given : std::move(gathered.snapshot);
        if (!snapshot) co_return std::unexpected(control_transport::ControlError{kBridgeStopped});
        auto recovering = parts_.recoveryOwner.statusForPublication(recoveryHolds(snapshot->admissionFenced),
                                                                    gathered.startupBlockedBySQLiteFailure);
        gathered.bootstrapRecovery = co_await std::move(recovering);
        auto verifying = parts_.descriptor.verify();
        if (!co_await std::move(verifying)) co_return std::unexpected(control_transport::ControlError{kBridgeStopped});
        if (parts_.order.revision() == revision) {
            FactsInputs inputs;
            inputs.revision = std::max(revision, sequence);
            inputs.snapshot = SharedSnapshot{std::move(snapshot)};
            inputs.awaitingBootstrap = basis_.service && basis_.service->isAwaitingSQLiteBootstrap();
            inputs.clientPolicyBlocksStart = clientPolicyBlocksStart();
            inputs.updateFenced = inputs.snapshot->admissionFenced || parts_.handoff.fencesCapture();
            inputs.eligibility = gathered.eligibility;
            inputs.summary = std::move(gathered.summary);
            inputs.meetingID = std::move(gathered.meetingID);
            inputs.bootstrapRecovery = gathered.bootstrapRecovery;
            inputs.scope = std::move(gathered.scope);
            inputs.retainsVolatileRecordings = gathered.retainsVolatileRecordings;
            if (basis_.hooks.unavailableParts) inputs.unavailableParts = basis_.hooks.unavailableParts();
            if (!lastFacts_ || !(lastFacts_->inputs == inputs)) {
                auto facts = makeFacts(inputs);
                if (!facts)
                    co_return std::unexpected(control_transport::ControlError{"control eligibility cache is invalid"});
                lastFacts_ =
                    std::make_shared<const MadeFacts>(MadeFacts{std::move(inputs), std::move(*facts), std::nullopt});
            }
            assert(makeFacts(lastFacts_->inputs) == lastFacts_->facts);
            co_return FactsAndCache{lastFacts_, std::move(gathered.eligibility)};
        }
        // A publication was recorded meanwhile: later attempts take a fresh
        // snapshot.
        given.reset();
        if (attempt >= 3 || !basis_.isRunning())
            co_return std::unexpected(control_transport::ControlError{kStateSuperseded});
    }
}

runtime::Async<std::expected<support::JSON, control_transport::ControlError>> ControlFacts::companionStateProjection(
    std::optional<capture_state::CaptureSnapshot> snapshot) {
    assert(onMainExecutor());
    auto projecting = projectedState(shared(std::move(snapshot)));
    auto projected = co_await std::move(projecting);
    if (!projected) co_return std::unexpected(projected.error());
    co_return std::move(projected->state);
}

runtime::Async<std::expected<ControlFacts::ProjectedState, control_transport::ControlError>>
ControlFacts::projectedState(std::shared_ptr<const capture_state::CaptureSnapshot> snapshot) {
    assert(onMainExecutor());
    if (!basis_.coordinator) co_return std::unexpected(control_transport::ControlError{kStreamUnavailable});
    auto gathering = factsAndCache(std::move(snapshot));
    auto made = co_await std::move(gathering);
    if (!made) co_return std::unexpected(made.error());
    auto coordinator = basis_.coordinator;
    if (!coordinator) co_return std::unexpected(control_transport::ControlError{kStreamUnavailable});
    const auto authority = coordinator->authority();
    const std::shared_ptr<const MadeFacts>& facts = made->made;
    if (facts->projection && facts->projection->authority.lock() == authority) {
        assert([&] {
            const auto state = support::parseJSON(facts->projection->text);
            return state && *state == facts->projection->state;
        }());
        co_return ProjectedState{facts->projection->state, std::move(made->eligibility), facts->projection->text};
    }
    auto projected = authority->projectStateText(facts->facts);
    if (!projected) co_return std::unexpected(control_transport::ControlError{kStreamUnavailable});
    auto state = support::parseJSON(*projected);
    if (!state || !state->is_object()) co_return std::unexpected(control_transport::ControlError{kStreamUnavailable});
    // Kept with the facts it was projected from, while they are still the
    // last ones made.
    if (facts == lastFacts_) {
        MadeFacts kept{facts->inputs, facts->facts, MadeFacts::Projection{authority, *projected, *state}};
        lastFacts_ = std::make_shared<const MadeFacts>(std::move(kept));
    }
    co_return ProjectedState{std::move(*state), std::move(made->eligibility), std::move(*projected)};
}

}  // namespace norvalis::app::control_bridge
