// The headless runtime's projection access as the live publication uses
// it, through the runtime's own entries for the bridge: the account-scope
// cache's try-locked entry when the runtime has one, else the note-detail
// access state's. Neither ever blocks the main thread; a busy access is
// answered at once and waited for separately.

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"

namespace norvalis::app {

namespace {

using AccessBridge = NorvalisCaptureControlBridge;
using Runtime = VelmoraNorvalisHeadlessRuntime;

}  // namespace

AccessBridge::ProjectionAccessAnswer AccessBridge::withProjectionAccess(
    const std::optional<std::string>& projectionRevision, const std::function<bool(const ProjectionGrant&)>& work) {
    using Answer = ProjectionAccessAnswer;
    // Without a runtime nothing is protected by a marker: the grant is
    // current and shows no note detail.
    if (!headlessRuntime_) return work(ProjectionGrant{}) ? Answer::accepted : Answer::refused;
    const int outcome =
        headlessRuntime_->acquireNoteDetailAccess(projectionRevision, [&work](const Runtime::NoteDetailAccessFacts& facts) {
            ProjectionGrant grant;
            grant.projectionCurrent = facts.projectionCurrent;
            grant.noteDetailAvailable = facts.detailAvailable;
            grant.noteDetailScopeRevision = facts.detailMarker;
            if (facts.publishableScope) grant.accountScopeFingerprint = facts.publishableScope->rawValue();
            return work(grant);
        });
    if (outcome == Runtime::noteDetailAccessBusy) return Answer::busy;
    return outcome == 1 ? Answer::accepted : Answer::refused;
}

rt::Async<void> AccessBridge::waitForProjectionAccess() {
    if (!headlessRuntime_) co_return;
    auto waiting = headlessRuntime_->waitForProjectionAccess();
    co_await std::move(waiting);
}

}  // namespace norvalis::app
