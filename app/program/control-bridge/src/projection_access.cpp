// The headless runtime's projection access as the live publication uses
// it, through the runtime's own entries for the bridge: the account-scope
// cache's try-locked entry when the runtime has one, else the note-detail
// access state's. Neither ever blocks the main thread; a busy access is
// answered at once and waited for separately.

#include <cassert>

#include "live_publication.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"

namespace norvalis::app::control_bridge {

namespace {

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;

}  // namespace

LivePublication::ProjectionAccessAnswer LivePublication::withProjectionAccess(
    const std::optional<std::string>& projectionRevision, const std::function<bool(const ProjectionGrant&)>& work) {
    assert(onMainExecutor());
    using Answer = ProjectionAccessAnswer;
    // Without a runtime nothing is protected by a marker: the grant is
    // current and shows no note detail.
    if (!basis_.headlessRuntime) return work(ProjectionGrant{}) ? Answer::accepted : Answer::refused;
    const int outcome = basis_.headlessRuntime->acquireNoteDetailAccess(
        projectionRevision, [&work](const Runtime::NoteDetailAccessFacts& facts) {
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

runtime::Async<void> LivePublication::waitForProjectionAccess() {
    assert(onMainExecutor());
    if (!basis_.headlessRuntime) co_return;
    auto waiting = basis_.headlessRuntime->waitForProjectionAccess();
    co_await std::move(waiting);
}

}  // namespace norvalis::app::control_bridge
