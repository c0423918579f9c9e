// A companion's lifecycle.quitForUpdate: blocked at once while anything
// records, then the hand-off admission, the successor check (or, for a
// restart after a failed storage bootstrap, the restart budget and the
// recovery owner) and the headless runtime's provisional claim. Accepted
// answers carry the update claim the coordinator stages; every refusal gives
// back what it took, the headless token first, then the bridge's claim.

#include <algorithm>
#include <cassert>
#include <cctype>

#include "bootstrap_recovery_owner.hpp"
#include "companion_request_support.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/companion_contract/companion_requests.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {
using companion_requests::decodedParameters;
using companion_requests::resultAnswer;

support::JSON blocked(const char* reason) { return support::JSON{{"disposition", "blocked"}, {"reason", reason}}; }

// Why a capture that is not idle blocks the hand-off.
const char* busyReason(recording_contract::RecordingNativeStatus status) {
    switch (status) {
        case recording_contract::RecordingNativeStatus::preparing:
        case recording_contract::RecordingNativeStatus::starting: return "recording-starting";
        case recording_contract::RecordingNativeStatus::stopping:
        case recording_contract::RecordingNativeStatus::finalizationFailed: return "recording-stopping";
        default: return "recording-active";
    }
}

std::string canonicalUUIDText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

runtime::Async<std::optional<std::string>> provisionalHeadlessClaim(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return std::nullopt;
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().claimProvisionalUpdateHandoff(); });
}

runtime::Async<void> releaseHeadlessClaim(std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime,
                                          std::string token) {
    if (!runtime) co_return;
    co_await runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r,
                                  std::string t) { return r.handoff().releaseUpdateHandoffClaim(std::move(t)); },
                               std::move(token));
}

}  // namespace

runtime::Async<UpdateHandoff::RequestOutcome> UpdateHandoff::executeQuitForUpdate(support::JSON parameters,
                                                                                  std::string claim) {
    assert(onMainExecutor());
    // The expected owner epoch must be there; comparing it is the core's.
    auto decoded = decodedParameters<companion_contract::CompanionQuitForUpdateParameters>(parameters);
    if (!decoded) co_return std::unexpected(decoded.error());
    const bool bootstrapRecovery =
        decoded->reason == companion_contract::CompanionQuitForUpdateReason::bootstrapRecovery;

    {
        auto snapshotting = basis_.service->snapshot();
        const capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
        if (snapshot.status != recording_contract::RecordingNativeStatus::idle)
            co_return resultAnswer(blocked(busyReason(snapshot.status)));
    }

    std::optional<std::string> token;
    bool accepted = false;
    {
        auto admitting = admit(claim, bootstrapRecovery);
        bool passing = co_await std::move(admitting);
        if (passing && !bootstrapRecovery) {
            auto registering = verifyRegistration();
            passing = co_await std::move(registering);
        }
        if (passing && claimOwner_ == claim) {
            auto claiming = provisionalHeadlessClaim(basis_.headlessRuntime);
            token = co_await std::move(claiming);
        }
    }
    if (token && bootstrapRecovery) {
        auto reserving = recoveryOwner_.budget("reserve");
        const auto reserved = co_await std::move(reserving);
        if (reserved && *reserved == companion_contract::CompanionBootstrapRecoveryStatus::restarting) {
            auto checking = recoveryOwner_.isCurrent();
            const bool owner = co_await std::move(checking);
            accepted = owner && claimOwner_ == claim;
        }
    } else {
        accepted = token.has_value();
    }
    if (accepted) {
        const support::JSON result = {{"disposition", "accepted"},
                                      {"handoffId", canonicalUUIDText(claim)},
                                      {"ownerEpoch", basis_.epoch},
                                      {"captureAdmissionFenced", true}};
        Coordinator::UpdateClaim updateClaim{claim, *token, basis_.lifetime.lock()};
        co_return Coordinator::Execution{result, std::nullopt, std::move(updateClaim), std::nullopt, std::nullopt};
    }
    if (token) {
        auto releasing = releaseHeadlessClaim(basis_.headlessRuntime, *token);
        co_await std::move(releasing);
    }
    auto releasing = releaseClaim(claim);
    co_await std::move(releasing);
    co_return resultAnswer(blocked("owner-unavailable"));
}

}  // namespace norvalis::app::control_bridge
