#pragma once

// The meeting detector: gathers the facts (which meeting application is in
// front, whether it uses the microphone and the output, whether a recording
// could start, whether the prompt surface is free) into one observation and
// asks the core's "meeting_detection" rules whether to offer a recording.
// It owns no policy: every decision is a request to the core.
//
// Main executor only. Requests are payload maps with "kind", sent through
// `request` (the application wraps them as the "request" of a
// "meeting_detection" shared-handle request).
//
// Evaluation (`evaluate(force, forceRequest)`): without a scope and without
// force, nothing. `available` needs restored snoozes, a recording that could
// start, the followed application in front, current metadata (or a prompt on
// screen) and a free prompt surface (a notification coordinator, else the
// overlay's word). An active microphone of an application not in front is
// sent as unknown. An observation equal to the last one is not sent unless
// forced. Transitions are reported once to `diagnostic`. The answer is null
// (the prompt is withdrawn), the presentation already on screen, or a new
// one, published to the coordinator as kind "detected_meeting" under key
// "detected-meeting:<token>" (or presented directly without a coordinator).
// A failed or undecodable answer is reported once per failure streak to
// `usage` (unavailable, then recovered on the next success).
//
// Snooze restore: the stored document is handed to the core's
// "restore_snoozes"; success (or no stored file) arms detection. A stored
// document the core refuses, or one over the size limit or not UTF-8, is
// reported as a failed request and then removed (only while it is still the
// very file checked), and detection arms as without a file; a file that
// breaks the private-file rules is left alone and detection stays off.
//
// The application identity is a 64-bit hash over (pid as u32, identifier,
// launch date) with a seed drawn once per process run: equal within one run
// only.
//
// Foreground following: the workspace's notifications (observed from the
// first scope on, until the detector stops) make the detector re-read the
// frontmost application through the metadata coordinator; results are fenced
// by a generation (bumped by every applied notification and cancellation)
// and a revision (bumped by every refresh). A recognised meeting application
// in front is followed with the microphone monitor. When an ordinary
// application comes to the front while one is followed, the core's
// "needs_quiet" decides whether it is kept (retained, reported as not in
// front) or dropped; the lock screen, the screen saver, a disarmed detector
// or another meeting application in front never ask. A change of the
// followed application's output between two microphone events is sent as
// "interrupt_quiet" and forces the next "observe".
//
// Re-checks: after every decision the core's "next_check" (a time on the
// `now` clock) arms one timer; the same time twice leaves it alone, a past
// time fires on the next turn, anything else cancels it. It sleeps on the
// continuous clock; a fired check re-reads the frontmost application, or
// re-evaluates when a prompt is on screen. A retained application is asked
// "needs_quiet" again first; false refreshes the frontmost application
// instead of asking for a next check.
//
// The prompt: `presentDetection` shows the bar on the overlay for the
// detected meeting and tells the core ("presented"); a usage episode opens
// only when the overlay really shows it, and closes with exactly one closing
// event. The close control snoozes ("snooze", then the snooze document is
// saved as the core wrote it); take notes confirms the detection within 1 s
// ("current" after a forced and a plain refresh), begins the coordinator's
// prompt action, records, completes it and tells the core "dismiss" (a
// recording started) or "retry". One take-notes action and one confirmation
// run at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "norvalis/app/meeting_detection/detected_meeting_prompt.hpp"
#include "norvalis/app/meeting_detection/meeting_application_catalog.hpp"
#include "norvalis/app/meeting_detection/meeting_application_metadata_coordinator.hpp"
#include "norvalis/app/meeting_detection/meeting_detection_snooze_persistence.hpp"
#include "norvalis/app/meeting_detection/meeting_microphone_activity_monitor.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/observability/meeting_detection_diagnostic.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/ports/workspace.hpp"

namespace norvalis::app::meeting_detection {

std::uint64_t meetingApplicationIdentity(const std::optional<MeetingDetectionApplication>& application);

class DetectionPromptSurface;
class DetectionRecheckTimer;
class DetectionTakeNotes;
class DetectionMicrophoneInputs;
class DetectionWorkspaceWatch;
class DetectionForegroundReads;

class MeetingDetector : public std::enable_shared_from_this<MeetingDetector> {
public:
    struct Presentation {
        std::uint64_t token = 0;
        std::uint8_t provider = 0;
        std::uint64_t durationMs = 0;
        friend bool operator==(const Presentation&, const Presentation&) = default;
    };
    struct Observation {
        std::optional<std::string> scope;
        std::optional<std::uint8_t> provider;
        std::uint64_t identity = 0;
        std::optional<bool> microphoneActive;
        std::optional<bool> outputActive;
        bool available = false;
        friend bool operator==(const Observation&, const Observation&) = default;
    };
    struct RecordingContext {
        std::uint64_t token = 0;
        MeetingDetectionApplication application;
        MeetingApplicationReader metadata;
        bool isCurrent = true;
    };
    using WorkspaceNotification = ports::WorkspaceNotification;
    using ClosingEvent = observability::reminder_event::Plain;
    using Completion = std::function<void(bool)>;

    struct Options {
        runtime::asio::any_io_executor main;
        std::function<void(observability::MeetingDetectionDiagnostic)> diagnostic;
        std::function<void(const observability::VelmoraNorvalisReminderEvent&)> usage;
        std::shared_ptr<MeetingMicrophoneActivityMonitoring> microphone;
        // The frontmost application and the notifications to follow it.
        std::shared_ptr<ports::Workspace> workspace;
        // Overrides the workspace's frontmost application when set.
        std::function<MeetingApplicationReader()> foregroundApplication;
        std::shared_ptr<MeetingApplicationMetadataCoordinator> metadataCoordinator;
        NorvalisCoreRequestFunction request;
        std::shared_ptr<NorvalisNotificationCoordinator> notificationCoordinator;
        // Without a coordinator: whether the overlay lets the detector show
        // its prompt; by default, when the overlay holds no other owner's
        // presentation.
        std::function<bool()> overlaySurfaceFree;
        std::shared_ptr<MeetingSoonOverlayPresenting> overlay;
        // Measures the bar's texts for its floating width.
        std::shared_ptr<const ports::TextMeasurer> measurer;
        RecordDetectedMeetingFunction record;
        // The re-check timer and the confirmation time-out sleep on its
        // continuous clock.
        std::shared_ptr<ports::Clock> clock;
        // Replaces the timer's sleep (milliseconds; false when cancelled).
        std::function<runtime::Async<bool>(std::uint64_t)> sleep;
        // Uptime and wall-clock milliseconds (since 1970, never negative).
        std::function<std::uint64_t()> now;
        std::function<std::uint64_t()> wallNow;
        std::shared_ptr<MeetingDetectionSnoozePersistence> snoozePersistence;
        // False: the owner starts the snooze load itself, with
        // `restoreSnoozes` as its completion, once the core can take the
        // restore.
        bool loadSnoozesAtCreation = true;
    };

    // Registers the detector's owner with the metadata coordinator and starts
    // the snooze load with `restoreSnoozes` as its completion (unless the
    // options leave that to the owner).
    static std::shared_ptr<MeetingDetector> create(Options options);
    // Cancels the armed re-check, so no sleep outlives the detector.
    ~MeetingDetector();

    void setScope(std::optional<std::string> fingerprint);
    void setRecordingAvailable(bool available);
    void resetRecordingContext();
    bool beginRecordingContext(std::uint64_t token);
    bool isRecordingContextCurrent(std::uint64_t token) const;
    void clearRecordingContext(std::uint64_t token);
    void restoreSnoozes(MeetingDetectionSnoozeLoadResult result);
    bool isSnoozePersistenceWriting() const;
    runtime::Async<void> flush();

    // Used by the prompt, the re-check and the overlay's change callback.
    void evaluate(bool force, bool forceRequest);
    bool sendBoolRequest(const support::JSON& payload);
    void handleWorkspaceNotification(WorkspaceNotification notification);
    void refreshApplicationMetadata(bool force);
    void refreshApplicationMetadata(bool force, MeetingDetectionUUID id, Completion completion);

    // The prompt.
    bool presentDetection(const Presentation& presentation);
    void snoozeDetection(std::uint64_t token);
    runtime::Async<bool> recordCurrentDetection(std::uint64_t token);

    // Re-checks.
    void scheduleNextCheck();
    void cancelNextCheck();

    // Read-only views of the state; the prompt's and the re-check's are
    // their parts' own (declared in the module's sources).
    bool snoozesReady() const noexcept { return snoozesReady_; }
    const DetectionPromptSurface& prompt() const noexcept { return *prompt_; }
    const DetectionRecheckTimer& recheck() const noexcept { return *recheck_; }
    const std::optional<Observation>& lastObservation() const noexcept { return lastObservation_; }
    const std::optional<MeetingDetectionApplication>& application() const noexcept { return application_; }
    // What `setScope` and `setRecordingAvailable` were told last.
    const std::optional<std::string>& scope() const noexcept { return scope_; }
    bool recordingAvailable() const noexcept { return recordingAvailable_; }
    bool isApplicationMetadataCurrent() const noexcept;
    bool retainingForQuiet() const noexcept { return retainingForQuiet_; }

private:
    explicit MeetingDetector(Options options);

    void publishDetection(const Presentation& presentation);
    void runArmedCheck(std::uint64_t generation);
    void discardStoredSnoozes();
    void armAfterRestore();
    void applyMetadataTermination(std::uint8_t bits, const MeetingApplicationReader& currentReader,
                                  std::optional<RecordingContext> capturedContext);
    void observeQuietSignals(std::optional<MeetingDetectionApplication> candidate, MeetingApplicationReader metadata,
                             bool force, MeetingDetectionUUID id, Completion completion);
    void handleMicrophoneActivity(std::optional<bool> value);
    void finishMicrophoneRefresh(std::optional<bool> value, std::uint64_t generation, bool forceRequest);
    // Stops following the application; `force` is the evaluation's.
    void letGoOfApplication(bool force);
    void report(observability::MeetingDetectionDiagnostic diagnostic) const;

    Options options_;
    // The parts, each owning its state (the prompt before the action that
    // refers to it).
    std::unique_ptr<DetectionPromptSurface> prompt_;
    std::unique_ptr<DetectionRecheckTimer> recheck_;
    std::unique_ptr<DetectionTakeNotes> takeNotes_;
    std::unique_ptr<DetectionMicrophoneInputs> microphone_;
    std::unique_ptr<DetectionWorkspaceWatch> workspace_;
    std::unique_ptr<DetectionForegroundReads> reads_;

    bool snoozesReady_ = false;
    std::optional<std::string> scope_;
    bool hasReportedScope_ = false;
    bool refreshingActivity_ = false;
    std::optional<Observation> lastObservation_;
    bool recordingAvailable_ = false;
    std::optional<RecordingContext> recordingContext_;
    // The followed application.
    std::optional<MeetingDetectionApplication> application_;
    MeetingApplicationReader applicationMetadata_;
    bool applicationIsForeground_ = false;
    std::optional<DetectedMeetingProvider> provider_;
    bool retainingForQuiet_ = false;
};

}  // namespace norvalis::app::meeting_detection
