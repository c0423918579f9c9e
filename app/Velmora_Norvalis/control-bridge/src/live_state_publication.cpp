// Live control-state publication: the repeat limits, the revision and
// sequence fences, and the facts handed to the coordinator.

#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/headless_runtime.hpp"

namespace norvalis::app {

namespace {

namespace LiveUtilities = NorvalisCaptureControlUtilities;
using LiveBridge = NorvalisCaptureControlBridge;

std::optional<std::string> liveOptional(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

const JSON* liveMember(const JSON& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> liveText(const JSON& object, const char* key) {
    const JSON* value = liveMember(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

rt::Async<std::expected<bool, ControlError>> LiveBridge::publishLiveState(JSON payload, bool authoritative) {
    using Result = std::expected<bool, ControlError>;
    const std::uint64_t r0 = statePublicationRevision_;
    const std::uint64_t s0 = nextStatePublicationSequence_;
    if (!authoritative && authoritativeStatePublicationsInFlight_ != 0) co_return Result(false);
    if (!isRunning()) co_return Result(std::unexpected(ControlError{"control bridge stopped"}));

    // The due test comes before any gathering, so that a throttled passive
    // publication costs nothing.
    auto due = LiveUtilities::prepareLiveStatePublication(
        payload, authoritative, currentMillis(), liveOptional(lastPublishedStatePayload_),
        liveOptional(lastPublishedPassiveStatePayload_), lastStatePublicationAtMillis_);
    if (!due) co_return Result(std::unexpected(ControlError{"control stream state is invalid"}));
    if (!*due) {
        hasReportedStateWriteFailure_ = false;
        co_return Result(false);
    }

    auto scopeReading = accountScope();
    const auto scope = co_await std::move(scopeReading);
    const auto cache = eligibilityCache(scope);
    std::optional<CompanionRecordingSummary> summary;
    bool retains = false;
    std::optional<std::string> meetingID;
    if (service_) {
        auto summarizing = service_->recordingSummary();
        summary = co_await std::move(summarizing);
        auto retaining = service_->retainsVolatileRecordings();
        retains = co_await std::move(retaining);
        if (scope) {
            auto scoping = service_->activeRecordingScope(*scope);
            meetingID = co_await std::move(scoping);
        }
    }
    auto verifying = verifyDescriptorOwnership();
    if (!co_await std::move(verifying)) co_return Result(std::unexpected(ControlError{"control bridge stopped"}));
    if (statePublicationRevision_ != r0 || nextStatePublicationSequence_ != s0 ||
        (!authoritative && authoritativeStatePublicationsInFlight_ != 0) || !isRunning()) {
        co_return Result(false);
    }

    // The publisher: prepared again with the clock read now.
    auto prepared = LiveUtilities::prepareLiveStatePublication(
        payload, authoritative, currentMillis(), liveOptional(lastPublishedStatePayload_),
        liveOptional(lastPublishedPassiveStatePayload_), lastStatePublicationAtMillis_);
    if (!prepared) co_return Result(std::unexpected(ControlError{"control stream state is invalid"}));
    if (!*prepared) {
        hasReportedStateWriteFailure_ = false;
        co_return Result(false);
    }
    const auto& preparation = **prepared;
    const JSON& body = preparation.payload;
    const auto statusWord = liveText(body, "status");
    if (!liveControlCoordinator_ || !body.is_object() || body.empty() || !statusWord) {
        co_return Result(std::unexpected(ControlError{"control stream state is invalid"}));
    }
    const JSON* permissions = liveMember(body, "permissions");
    const auto microphone = permissions ? liveText(*permissions, "microphone") : std::nullopt;
    const auto systemAudio = permissions ? liveText(*permissions, "systemAudio") : std::nullopt;
    if (!permissions || !permissions->is_object() || !microphone || !systemAudio) {
        co_return Result(std::unexpected(ControlError{"control stream permissions are invalid"}));
    }
    const JSON* startup = liveMember(body, "startup");
    const bool recoveryReady = startup && liveText(*startup, "recovery") == std::optional<std::string>("ready");

    // A stopping recording keeps the session it was published with.
    JSON sessionID = nullptr;
    if (auto text = liveText(body, "sessionId")) {
        sessionID = *text;
    } else if (*statusWord == "stopping" && !lastPublishedStatePayload_.empty()) {
        const JSON last = JSON::parse(lastPublishedStatePayload_, nullptr, false);
        if (last.is_object() && liveText(last, "startedAt") == liveText(body, "startedAt")) {
            if (auto previous = liveText(last, "sessionId")) sessionID = *previous;
        }
    }

    // The sequence only grows, also when the coordinator then refuses.
    nextStatePublicationSequence_ = std::max(nextStatePublicationSequence_, statePublicationRevision_) + 1;
    const std::uint64_t sequence = nextStatePublicationSequence_;

    auto cacheObject = cache.jsonObject();
    if (!cacheObject) co_return Result(std::unexpected(ControlError{"control eligibility cache is invalid"}));
    const JSON* startedAt = liveMember(body, "startedAt");
    JSON facts = JSON::object();
    facts["revision"] = sequence;
    facts["status"] = *statusWord;
    facts["sessionId"] = std::move(sessionID);
    facts["startedAt"] = startedAt ? *startedAt : JSON(nullptr);
    facts["microphone"] = *microphone;
    facts["systemAudio"] = *systemAudio;
    facts["ownerReady"] = recoveryReady && !(service_ && service_->isAwaitingSQLiteBootstrap());
    facts["clientPolicyBlocksStart"] = clientPolicyBlocksStart();
    const JSON* fenced = liveMember(body, "admissionFenced");
    facts["updateFenced"] = (fenced && fenced->is_boolean() && fenced->get<bool>()) ||
                            updateHandoffAdmissionInFlight_ || updateHandoffClaimOwner_.has_value();
    facts["norvalisEligibilityCache"] = std::move(*cacheObject);
    facts = LiveUtilities::nativeStateFacts(std::move(facts), body, summary, meetingID, std::nullopt, scope, retains);

    // A word outside the status list is published as unknown, in the facts
    // as in the argument, so that the coordinator's cross-check holds.
    const auto status = enumFromRawValue<RecordingNativeStatus>(*statusWord).value_or(RecordingNativeStatus::unknown);
    facts["status"] = std::string(rawValue(status));
    if (auto sent = liveControlCoordinator_->publishState(facts, sequence, status); !sent) {
        co_return Result(std::unexpected(ControlError{"control stream is unavailable"}));
    }
    lastPublishedStatePayload_ = preparation.canonicalPayload;
    lastPublishedPassiveStatePayload_ = preparation.canonicalPassivePayload;
    lastStatePublicationAtMillis_ = preparation.issuedAtMillis;
    hasReportedStateWriteFailure_ = false;
    co_return Result(true);
}

}  // namespace norvalis::app
