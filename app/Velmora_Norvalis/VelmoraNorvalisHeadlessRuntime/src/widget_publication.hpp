#pragma once

// The widget document's publication: the rows of a finished sync written
// under the settings generation fence, the widget session they are written
// for, and the publication generation the fence last gave.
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
// through meeting-notes sync and the widget's scope through the runtime's
// note-detail probe, and hands the reminders that came with the rows to the
// reminders component.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "component_peer.hpp"

#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {
struct HeadlessRuntimeTestSeam;
struct HeadlessShutdownTestSeam;
}  // namespace norvalis::app::headless

namespace norvalis::app::headless {

class FeatureFlagNotice;
class MeetingNotesSync;
class NoteDetailScopeChecks;
class PrivateNoteDetail;
class SigninReadiness;
class UpcomingReminders;
class WidgetClear;

struct SyncPublicationTicket;

class WidgetPublication {
public:
    using Runtime = VelmoraNorvalisHeadlessRuntime;

    // The components a publication proves itself against and hands on to.
    struct Peers {
        Peer<MeetingNotesSync> meetingNotesSync;
        Peer<NoteDetailScopeChecks> noteDetailScopeChecks;
        PrivateNoteDetail& privateNoteDetail;
        Peer<SigninReadiness> signinReadiness;
        Peer<FeatureFlagNotice> featureFlagNotice;
        Peer<UpcomingReminders> upcomingReminders;
        Peer<WidgetClear> widgetClear;
    };
    // The stores and sources it writes from, the runtime's widget scope,
    // and the runtime's shared steps.
    struct Host {
        std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> widgetSnapshotStore;
        std::function<rt::Async<VelmoraNorvalisWidgetSnapshotSource>()> widgetSource;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;
        std::function<rt::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;
        std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> settingsGenerationFence;
        std::shared_ptr<settings::VelmoraNorvalisNoteDetailScopeProbeFlight> scopeProbeFlight;  // may be empty
        const std::optional<std::string>& widgetScope;
        std::function<rt::Async<std::optional<settings::VelmoraNorvalisSettings>>()> loadSettings;
        std::function<void(std::string)> notePendingWork;
        std::function<void(settings::VelmoraNorvalisHeadlessTransition, VelmoraNorvalisHeadlessTransitionBucket)> logTransition;
        Runtime::FailureReporter reportFailure;
    };

    // `generation` is the fence's generation the runtime starts under.
    WidgetPublication(Peers peers, Host host, std::uint64_t generation);

    // Publishes the rows of the sync the ticket belongs to; false when the
    // ticket or the scope no longer holds (nothing written), true when
    // written, cleared after a failed write, or nothing was to be written.
    rt::Async<bool> publishWidgetSnapshot(SyncPublicationTicket ticket,
                                          std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision);

    // ---- the publication generation
    std::uint64_t widgetPublicationGeneration() const noexcept { return widgetPublicationGeneration_; }
    // Re-read from the fence.
    std::uint64_t refreshWidgetPublicationGeneration();
    // The fence moves on: every write prepared before is overtaken.
    std::uint64_t advanceWidgetPublicationGeneration();
    // A generation the fence gave to a settings mutation.
    void setWidgetPublicationGeneration(std::uint64_t generation) { widgetPublicationGeneration_ = generation; }

    // ---- the widget session (set by a widget host; none in the application)
    const std::optional<std::string>& widgetSessionEpoch() const noexcept { return widgetSessionEpoch_; }
    std::uint64_t widgetSessionRevision() const noexcept { return widgetSessionRevision_; }
    void endWidgetSession() { widgetSessionEpoch_.reset(); }

private:
    friend struct app::headless::HeadlessRuntimeTestSeam;
    friend struct app::headless::HeadlessShutdownTestSeam;

    rt::Async<bool> validatePublicationScope(SyncPublicationTicket ticket);
    rt::Async<bool> failWidgetPublication(SyncPublicationTicket ticket);

    Peers peers_;
    Host host_;
    std::uint64_t widgetPublicationGeneration_ = 0;
    std::optional<std::string> widgetSessionEpoch_;
    std::uint64_t widgetSessionRevision_ = 0;
};

}  // namespace norvalis::app::headless
