// The headless runtime's projection access as the live publication uses
// it: the account-scope cache's try-locked entry when the runtime has one,
// else the note-detail access state's. Neither ever blocks the main thread;
// a busy access is answered at once and waited for separately.

#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/headless_runtime.hpp"

namespace norvalis::app {

namespace {

using AccessBridge = NorvalisCaptureControlBridge;

}  // namespace

AccessBridge::ProjectionAccessAnswer AccessBridge::withProjectionAccess(
    const std::optional<std::string>& projectionRevision, const std::function<bool(const ProjectionGrant&)>& work) {
    using Answer = ProjectionAccessAnswer;
    // Without a runtime nothing is protected by a marker: the grant is
    // current and shows no note detail.
    if (!headlessRuntime_) return work(ProjectionGrant{}) ? Answer::accepted : Answer::refused;
    // Both stores are fixed when the runtime is made, so reading them here,
    // off the actor, is safe; each guards its own state with its lock.
    if (auto cache = headlessRuntime_->collaborators().prewarmedAuthScope) {
        using Access = VelmoraNorvalisPrewarmedAuthScope::ProjectionAccess;
        const auto outcome = cache->tryWithProjectionAccess(
            projectionRevision, [&](const VelmoraNorvalisPrewarmedAuthScope::ProjectionAccessFacts& facts) {
                ProjectionGrant grant;
                grant.projectionCurrent = facts.projectionCurrent;
                grant.noteDetailAvailable = facts.detailAvailable;
                grant.noteDetailScopeRevision = facts.detailMarker;
                if (facts.publishableScope) grant.accountScopeFingerprint = facts.publishableScope->rawValue();
                return work(grant);
            });
        if (outcome == Access::busy) return Answer::busy;
        return outcome == Access::accepted ? Answer::accepted : Answer::refused;
    }
    auto state = headlessRuntime_->noteDetailAccessState();
    if (!state) return work(ProjectionGrant{}) ? Answer::accepted : Answer::refused;
    const auto outcome = state->tryWithAccess([&](bool available, const std::string& revision) {
        ProjectionGrant grant;
        grant.noteDetailAvailable = available;
        grant.noteDetailScopeRevision = revision;
        return work(grant);
    });
    if (!outcome) return Answer::busy;
    return *outcome ? Answer::accepted : Answer::refused;
}

rt::Async<void> AccessBridge::waitForProjectionAccess() {
    if (!headlessRuntime_) co_return;
    if (auto cache = headlessRuntime_->collaborators().prewarmedAuthScope) {
        auto waiting = cache->waitForProjectionAccess();
        co_await std::move(waiting);
        co_return;
    }
    if (auto state = headlessRuntime_->noteDetailAccessState()) {
        auto waiting = VelmoraNorvalisNoteDetailAccessState::waitForSnapshotAccess(state);
        co_await std::move(waiting);
    }
}

}  // namespace norvalis::app
