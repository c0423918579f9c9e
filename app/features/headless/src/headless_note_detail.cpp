// Private note detail as the runtime uses it: the companions' entries (the
// access itself is its own component, the scope validations another).

#include <utility>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "private_note_detail.hpp"
#include "runtime_core.hpp"

namespace norvalis::app::headless {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;

}  // namespace

// ---- the companions' entries -------------------------------------------------------

static_assert(Runtime::noteDetailAccessBusy == headless::PrivateNoteDetail::busy);

runtime::Async<std::optional<std::string>> Runtime::projectionMarker(
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch) {
    return core_->parts.privateNoteDetail->projectionMarker(std::move(expectedEpoch));
}

runtime::Async<void> Runtime::waitForProjectionAccess() {
    return core_->parts.privateNoteDetail->waitForProjectionAccess();
}

int Runtime::acquireNoteDetailAccess(std::optional<std::string> projectionRevision, const NoteDetailStep& step) {
    return core_->parts.privateNoteDetail->step(projectionRevision, step);
}

int Runtime::noteDetailAccessAllowed(std::optional<std::string> projectionRevision, const NoteDetailStep& step) {
    return core_->parts.privateNoteDetail->step(projectionRevision, step);
}

}  // namespace norvalis::app::headless
