#pragma once

// The widget document's publication: the rows of a finished sync written
// under the settings generation fence, for the widget session and under the
// publication generation that the widget's publication fence (below it)
// holds.
//
// A publication re-proves its ticket and the widget's scope around every
// await and writes under the settings generation fence; at most three
// writes are tried, and a write that fails (or is overtaken three times)
// becomes an `error` clear (the clear is its own component). Each accepted
// clear request advances the fence, so a write prepared earlier reports that
// it was overtaken instead of replacing the file. The fence's and the
// account-scope cache's locks are only taken by the store (fence first) and
// never held across an await.
//
// A plain object inside the runtime, run on its actor. It proves the ticket
// through the proof the meeting-notes sync above it hands it with the ticket,
// and the widget's scope through the runtime's
// note-detail probe, and hands the reminders that came with the rows to the
// reminders component.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

class NoteDetailScopeChecks;
class PrivateNoteDetail;
class UpcomingReminders;
class WidgetClear;

class SyncPublicationProof;
struct SyncPublicationTicket;

class WidgetPublication {
public:
    // The components a publication proves itself against and hands on to.
    struct Needs {
        NoteDetailScopeChecks& noteDetailScopeChecks;
        PrivateNoteDetail& privateNoteDetail;
        const SigninState& signin;
        UpcomingReminders& upcomingReminders;
        WidgetClear& widgetClear;
        // The generation and session the rows are written under.
        WidgetPublicationFence& widgetFence;
    };
    // The stores and sources it writes from and the runtime's widget scope.
    struct Host {
        std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> widgetSnapshotStore;
        std::function<runtime::Async<VelmoraNorvalisWidgetSnapshotSource>()> widgetSource;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;
        std::function<runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;
        std::shared_ptr<settings::VelmoraNorvalisNoteDetailScopeProbeFlight> scopeProbeFlight;  // may be empty
        const std::optional<std::string>& widgetScope;
        // Whether the reminders' rollout allows them: the upcoming
        // notifications are published only then.
        std::function<bool()> rolloutAllowed;
    };

    WidgetPublication(const RuntimeHost& runtime, Needs needs, Host host);

    // Publishes the rows of the sync the ticket belongs to; false when the
    // ticket or the scope no longer holds (nothing written), true when
    // written, cleared after a failed write, or nothing was to be written.
    runtime::Async<bool> publishWidgetSnapshot(
        SyncPublicationProof& proof, SyncPublicationTicket ticket,
        std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision);

    // The publication generation the rows were last written under.
    std::uint64_t widgetPublicationGeneration() const noexcept {
        return needs_.widgetFence.widgetPublicationGeneration();
    }

private:
    runtime::Async<bool> validatePublicationScope(SyncPublicationProof& proof, SyncPublicationTicket ticket);
    runtime::Async<bool> failWidgetPublication(SyncPublicationProof& proof, SyncPublicationTicket ticket);

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
};

}  // namespace norvalis::app::headless
