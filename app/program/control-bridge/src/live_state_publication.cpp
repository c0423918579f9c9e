// Live control-state publication: the authoritative write, the repeat
// limits, the revision, sequence and account-scope fences, the facts handed
// to the coordinator and the state-write failure latch.

#include <cassert>

#include "bridge_messages.hpp"
#include "descriptor_ownership.hpp"
#include "live_publication.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_values.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"

namespace norvalis::app::control_bridge {

using support::rawValue;

namespace {

namespace live_utilities = control_transport::norvalis_capture_control_utilities;
using namespace bridge_messages;

// Turns an empty text into nullopt. Both last-published texts start empty and are filled only
// after the coordinator accepted a state, so empty means that there is no earlier publication to
// compare with.
std::optional<std::string> liveOptional(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The pointer leads into `object` and is good only while that document lives unchanged. A missing
// key and a non-object both give null, while a key holding JSON null gives a valid pointer to that
// null.
const support::JSON* liveMember(const support::JSON& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A value of another type counts as missing, so a number under `status` reads like no status. An
// empty string is still returned as a present value.
std::optional<std::string> liveText(const support::JSON& object, const char* key) {
    const support::JSON* value = liveMember(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The payload as this grant lets it be published: the note-detail state it
// saw, and no projection marker. Protected ids are judged separately.
support::JSON grantedPayload(const LivePublication::ProjectionGrant& grant, const support::JSON& payload) {
    const live_utilities::StateAccessScope scope{true, grant.noteDetailAvailable, grant.noteDetailScopeRevision};
    return live_utilities::scopedStatePayload(scope, payload);
}

}  // namespace

// Everything in `parts` is kept by reference and must outlive this object; the `Parts` value
// itself may be a temporary.
LivePublication::LivePublication(const BridgeBasis& basis, Parts parts)
    : basis_(basis),
      descriptor_(parts.descriptor),
      recoveryOwner_(parts.recoveryOwner),
      facts_(parts.facts),
      order_(parts.order),
      handoff_(parts.handoff) {}

runtime::Async<std::expected<void, control_transport::ControlError>> LivePublication::writeAuthoritativeState(
    support::JSON payload) {
    assert(onMainExecutor());
    // Moved before the first await, so that every publication already
    // preparing sees that it was overtaken.
    order_.supersede();
    // Raised before the await, so a passive publication that starts or resumes meanwhile finds a
    // count above 0 and gives way. With two overlapping writes the count is 2, and passive ones
    // stay out until both have ended.
    ++authoritativeStatePublicationsInFlight_;
    std::expected<bool, control_transport::ControlError> published = false;
    try {
        auto publishing = publishLiveState(std::move(payload), true);
        published = co_await std::move(publishing);
    } catch (...) {
        // An exception must lower the count too; a count left at 1 would make every later passive
        // publication return false.
        --authoritativeStatePublicationsInFlight_;
        throw;
    }
    --authoritativeStatePublicationsInFlight_;
    if (!published) co_return std::unexpected(published.error());
    // Every false answer becomes the superseded error, whatever made the publication drop out.
    // Running out of start-overs arrives as an error instead and has already left through the test
    // above.
    if (!*published) {
        co_return std::unexpected(
            control_transport::ControlError{kStateWriteSuperseded, control_transport::ControlError::Kind::superseded});
    }
    co_return std::expected<void, control_transport::ControlError>{};
}

// The latch is set before the hook is looked at, so it also closes when no hook is installed.
// Besides a successful send, a due test that finds nothing to publish opens it again.
void LivePublication::reportStateWriteFailureOnce() {
    assert(onMainExecutor());
    if (hasReportedStateWriteFailure_) return;
    hasReportedStateWriteFailure_ = true;
    if (basis_.environment.captureFailure) {
        basis_.environment.captureFailure(observability::CrashReportVelmoraNorvalisFailure::bridgeStateWrite);
    }
}

// Only the telemetry goes through the latch; the log line is written on each call, so a run of
// three failures gives three lines and one report.
void LivePublication::reportStateWriteFailure(std::string_view logWord) {
    assert(onMainExecutor());
    reportStateWriteFailureOnce();
    if (basis_.environment.systemLog) basis_.environment.systemLog("velmora-norvalis:" + std::string(logWord));
}

void LivePublication::reportCoordinatorFailure(ControlBridgeCoordinator::FailureStage stage) {
    assert(onMainExecutor());
    using Stage = ControlBridgeCoordinator::FailureStage;
    switch (stage) {
        case Stage::descriptorPublication:
        case Stage::statePublication:
        case Stage::stateTransportUnavailable: reportStateWriteFailureOnce(); return;
        default: break;
    }
    reportResponseWriteFailure(basis_);
}

// Both hooks are optional and tested separately. There is no latch here, so each failed response
// write is reported, unlike a failed state write.
void reportResponseWriteFailure(const BridgeBasis& basis) {
    if (basis.hooks.bridgeRequestFailureObserver) {
        basis.hooks.bridgeRequestFailureObserver(
            observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind::responseWrite);
    }
    if (basis.environment.captureFailure) {
        basis.environment.captureFailure(observability::CrashReportVelmoraNorvalisFailure::bridgeRequest);
    }
}

// Runs in two stages: the first loop asks under the projection access whether anything is due, the
// second gathers facts and sends through `publishPrepared`. True means that the coordinator
// accepted the state, false that the publication was dropped or not due, and an error that it
// failed.
runtime::Async<std::expected<bool, control_transport::ControlError>> LivePublication::publishLiveState(
    support::JSON payload, bool authoritative) {
    assert(onMainExecutor());
    using Result = std::expected<bool, control_transport::ControlError>;
    // Both marks are read before the first await and compared after later ones. If the next
    // sequence reads 12 here and another publication takes one during a wait, the number has moved
    // past 12 and this publication ends with false.
    const std::uint64_t r0 = order_.revision();
    const std::uint64_t s0 = order_.nextSequence();
    // The authoritative flag skips this test because `writeAuthoritativeState` has already counted
    // its own write, which would otherwise block itself.
    if (!authoritative && authoritativeStatePublicationsInFlight_ != 0) co_return Result(false);
    const auto stopped = [] { return Result(std::unexpected(control_transport::ControlError{kBridgeStopped})); };
    if (!basis_.isRunning()) co_return stopped();
    const auto revision = live_utilities::projectionRevision(payload);

    // A scope that keeps moving, or an access that is always busy, must not
    // hold this task in a loop.
    int startOvers = 0;
    // A passive publication can simply be dropped, but the caller of an authoritative one must
    // learn that its state was not written, so only that one gets an error.
    auto exhausted = [&]() -> Result {
        if (authoritative) return std::unexpected(control_transport::ControlError{kStateSuperseded});
        return false;
    };

    // The document last published, whose canonical text that one is.
    const auto lastPublished = [this] {
        return lastPublishedStatePayload_.empty() ? nullptr : &lastPublishedPreparedPayload_;
    };

    // The due test comes before any gathering, so that a throttled passive
    // publication costs nothing.
    for (;;) {
        // The callback can answer only yes or no, so an invalid payload is carried out through
        // this variable and tested before the access answer.
        std::optional<control_transport::ControlError> failure;
        const auto due = withProjectionAccess(revision, [&](const ProjectionGrant& grant) {
            auto prepared = live_utilities::prepareLiveStatePublication(
                grantedPayload(grant, payload), authoritative, basis_.currentMillis(),
                liveOptional(lastPublishedStatePayload_), liveOptional(lastPublishedPassiveStatePayload_),
                lastStatePublicationAtMillis_, live_utilities::fullStatePublicationIntervalMillis,
                live_utilities::passiveStatePublicationIntervalMillis, lastPublished());
            if (!prepared) {
                failure = control_transport::ControlError{kStateInvalid};
                return false;
            }
            // A valid result with an empty inner value means that nothing is due. The preparation
            // is thrown away here, since `publishPrepared` makes its own later.
            return prepared->has_value();
        });
        if (failure) co_return Result(std::unexpected(*failure));
        if (due == ProjectionAccessAnswer::accepted) break;
        if (due == ProjectionAccessAnswer::refused) {
            // Having nothing to publish also ends a run of failures, so the next failed write is
            // reported again.
            hasReportedStateWriteFailure_ = false;
            co_return Result(false);
        }
        // With a limit of 3, the first three busy answers wait and try again and the fourth gives
        // up. The count is shared with the second loop: two used here leave one there.
        if (++startOvers > maximumPublicationStartOvers) co_return exhausted();
        auto waiting = waitForProjectionAccess();
        co_await std::move(waiting);
        // Other work ran during the wait, so the fences are tested again. A stop noticed here ends
        // as false, not as the stopped error returned at entry.
        if (!basis_.isRunning() || order_.revision() != r0 || order_.nextSequence() != s0) {
            co_return Result(false);
        }
    }

    for (;;) {
        // Gathering comes first because the recovery status needs `startupBlockedBySQLiteFailure`
        // from it. Each turn of the loop gathers anew, so facts from before a wait are not sent.
        auto gathering = facts_.gather();
        ControlFacts::Gathered gathered = co_await std::move(gathering);
        const support::JSON* payloadFenced = liveMember(payload, "admissionFenced");
        auto recovering = recoveryOwner_.statusForPublication(
            facts_.recoveryHolds(payloadFenced && payloadFenced->is_boolean() && payloadFenced->get<bool>()),
            gathered.startupBlockedBySQLiteFailure);
        gathered.bootstrapRecovery = co_await std::move(recovering);
        auto verifying = descriptor_.verify();
        // Ownership is verified after the slower awaits, so a descriptor lost while facts were
        // gathered still stops the publication.
        const bool owned = co_await std::move(verifying);
        if (!owned) co_return stopped();
        // The awaits above may have let a newer publication through. For a passive one, an
        // authoritative write begun since entry is reason enough to drop out.
        if (order_.revision() != r0 || order_.nextSequence() != s0 ||
            (!authoritative && authoritativeStatePublicationsInFlight_ != 0)) {
            co_return Result(false);
        }

        // Declared inside the loop, so a restart asked for in one turn is not carried into the
        // next.
        PublisherAnswer answer;
        const auto access = withProjectionAccess(revision, [&](const ProjectionGrant& grant) {
            answer = publishPrepared(payload, authoritative, r0, s0, gathered, grant);
            return answer.sent;
        });
        // An error is tested first because `sent` is false for a failure as well, and the last
        // return would turn it into a plain false.
        if (answer.error) co_return Result(std::unexpected(*answer.error));
        if (access == ProjectionAccessAnswer::busy) {
            if (++startOvers > maximumPublicationStartOvers) co_return exhausted();
            auto waiting = waitForProjectionAccess();
            co_await std::move(waiting);
            // The wait may have been long, so ownership is verified before the work of another
            // gathering; the revision and sequence are tested again in the next turn.
            auto checking = descriptor_.verify();
            const bool stillOwned = co_await std::move(checking);
            if (!stillOwned) co_return stopped();
            continue;
        }
        // A moved account scope starts over without waiting, since the access was free and only
        // the facts are out of date.
        if (answer.restart) {
            if (++startOvers > maximumPublicationStartOvers) co_return exhausted();
            continue;
        }
        co_return Result(answer.sent);
    }
}

// Nothing here suspends, so the fences tested at the top still hold when the coordinator is
// called. An untouched answer means dropped or not due; otherwise it asks for a restart, carries
// an error or reports a send. The last-published fields change only after a send.
LivePublication::PublisherAnswer LivePublication::publishPrepared(const support::JSON& payload, bool authoritative,
                                                                  std::uint64_t r0, std::uint64_t s0,
                                                                  const ControlFacts::Gathered& gathered,
                                                                  const ProjectionGrant& grant) {
    PublisherAnswer answer;
    auto fail = [&answer](const char* message) {
        answer.error = control_transport::ControlError{message};
        return answer;
    };
    if (!basis_.isRunning() || order_.revision() != r0 || order_.nextSequence() != s0 ||
        (!authoritative && authoritativeStatePublicationsInFlight_ != 0)) {
        return answer;
    }
    // The grant must have been made for the account the facts were gathered
    // for; otherwise gathering starts over.
    const std::optional<std::string> gatheredScope =
        gathered.scope ? std::optional<std::string>("v1:" + *gathered.scope) : std::nullopt;
    // A gathered scope `a` is compared as `v1:a`. With no scope on either side the two are equal
    // and publishing goes on; a scope on one side alone starts over.
    if (grant.accountScopeFingerprint != gatheredScope) {
        answer.restart = true;
        return answer;
    }

    // The publisher: prepared again with the clock read now.
    const support::JSON* lastPublished = lastPublishedStatePayload_.empty() ? nullptr : &lastPublishedPreparedPayload_;
    auto prepared = live_utilities::prepareLiveStatePublication(
        grantedPayload(grant, payload), authoritative, basis_.currentMillis(), liveOptional(lastPublishedStatePayload_),
        liveOptional(lastPublishedPassiveStatePayload_), lastStatePublicationAtMillis_,
        live_utilities::fullStatePublicationIntervalMillis, live_utilities::passiveStatePublicationIntervalMillis,
        lastPublished);
    if (!prepared) return fail(kStateInvalid);
    if (!*prepared) {
        hasReportedStateWriteFailure_ = false;
        return answer;
    }
    auto& preparation = **prepared;
    // A just-completed recording's ids go out only under a current grant.
    if (preparation.carriesProtectedProjection && !grant.projectionCurrent) return answer;
    // Refers into `preparation`, whose payload is moved away at the end, so `body` must not be
    // read after that move.
    const support::JSON& body = preparation.payload;
    const auto statusWord = liveText(body, "status");
    if (!basis_.coordinator || !body.is_object() || body.empty() || !statusWord) return fail(kStateInvalid);
    const support::JSON* permissions = liveMember(body, "permissions");
    // `permissions` may still be something other than an object here; `liveText` then gives
    // nullopt, and the test below refuses the payload.
    const auto microphone = permissions ? liveText(*permissions, "microphone") : std::nullopt;
    const auto systemAudio = permissions ? liveText(*permissions, "systemAudio") : std::nullopt;
    if (!permissions || !permissions->is_object() || !microphone || !systemAudio) {
        return fail("control stream permissions are invalid");
    }
    const support::JSON* startup = liveMember(body, "startup");
    const bool recoveryReady = startup && liveText(*startup, "recovery") == std::optional<std::string>("ready");

    // A stopping recording keeps the session it was published with, through
    // every publication until it stopped: its payload names no session, and
    // the facts of a recording whose capture plan is still active are refused
    // without one (the coordinator then drops every client).
    std::optional<std::string> session = liveText(body, "sessionId");
    if (!session && *statusWord == "stopping" && lastPublishedSessionID_ && !lastPublishedStatePayload_.empty()) {
        // Parsing without exceptions turns unreadable text into a discarded value, which is no
        // object, so no session is carried on.
        const support::JSON last = support::JSON::parse(lastPublishedStatePayload_, nullptr, false);
        // The start time ties the two payloads to one recording: a last payload started at T1
        // lends its session to a stopping payload with T1, but not to one with T2.
        if (last.is_object() && liveText(last, "startedAt") == liveText(body, "startedAt")) {
            session = lastPublishedSessionID_;
        }
    }
    support::JSON sessionID = session ? support::JSON(*session) : support::JSON(nullptr);

    // The sequence only grows, also when the coordinator then refuses.
    const std::uint64_t sequence = order_.takeSequence();

    auto cacheObject = gathered.eligibility.jsonObject();
    // The sequence is already spent at this point, so even this failure overtakes publications
    // that read the earlier number.
    if (!cacheObject) return fail("control eligibility cache is invalid");
    const support::JSON* startedAt = liveMember(body, "startedAt");
    support::JSON facts = support::JSON::object();
    // The field named `revision` carries the sequence, the same number handed to `publishState`,
    // and not the publication revision compared with `r0`.
    facts["revision"] = sequence;
    facts["status"] = *statusWord;
    facts["sessionId"] = std::move(sessionID);
    facts["startedAt"] = startedAt ? *startedAt : support::JSON(nullptr);
    facts["microphone"] = *microphone;
    facts["systemAudio"] = *systemAudio;
    // Without a service only the recovery word decides; with one, a pending SQLite bootstrap keeps
    // the owner from being ready.
    facts["ownerReady"] = recoveryReady && !(basis_.service && basis_.service->isAwaitingSQLiteBootstrap());
    facts["clientPolicyBlocksStart"] = facts_.clientPolicyBlocksStart();
    const support::JSON* fenced = liveMember(body, "admissionFenced");
    facts["updateFenced"] = (fenced && fenced->is_boolean() && fenced->get<bool>()) || handoff_.fencesCapture();
    facts["norvalisEligibilityCache"] = std::move(*cacheObject);
    facts = live_utilities::nativeStateFacts(std::move(facts), body, gathered.summary, gathered.meetingID,
                                             gathered.bootstrapRecovery, gathered.scope,
                                             gathered.retainsVolatileRecordings);
    facts_.addUnavailableParts(facts);

    // A word outside the status list is published as unknown, in the facts
    // as in the argument, so that the coordinator's cross-check holds.
    const auto status = support::enumFromRawValue<recording_contract::RecordingNativeStatus>(*statusWord)
                            .value_or(recording_contract::RecordingNativeStatus::unknown);
    facts["status"] = std::string(rawValue(status));
    // After a refusal the last-published fields keep the last accepted state, so the next due test
    // compares with what was really sent.
    if (auto sent = basis_.coordinator->publishState(facts, sequence, status); !sent) {
        return fail(kStreamUnavailable);
    }
    // Nothing reads the preparation after this: its document and texts are
    // moved, not copied.
    lastPublishedStatePayload_ = std::move(preparation.canonicalPayload);
    lastPublishedPreparedPayload_ = std::move(preparation.payload);
    // Stored even when empty, so a publication without a session ends the carry-over and a later
    // stopping payload cannot pick up an old one.
    lastPublishedSessionID_ = std::move(session);
    lastPublishedPassiveStatePayload_ = std::move(preparation.canonicalPassivePayload);
    // The repeat limits count from the time given by the preparation, not from a clock read after
    // the send.
    lastStatePublicationAtMillis_ = preparation.issuedAtMillis;
    hasReportedStateWriteFailure_ = false;
    answer.sent = true;
    return answer;
}

}  // namespace norvalis::app::control_bridge
