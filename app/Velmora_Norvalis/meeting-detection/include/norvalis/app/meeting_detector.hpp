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
// Foreground following here is the plain path: refreshes resolve the
// frontmost application through the metadata coordinator and a recognised
// meeting application is followed with the microphone monitor. The prompt,
// the re-check timer and quiet retention are the `PromptHooks`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "norvalis/app/meeting_application_catalog.hpp"
#include "norvalis/app/meeting_application_metadata_coordinator.hpp"
#include "norvalis/app/meeting_detection_diagnostic.hpp"
#include "norvalis/app/meeting_detection_snooze_persistence.hpp"
#include "norvalis/app/meeting_microphone_activity_monitor.hpp"
#include "norvalis/app/notification_coordinator.hpp"
#include "norvalis/app/telemetry_vocabulary.hpp"

namespace norvalis::app {

std::uint64_t meetingApplicationIdentity(const std::optional<MeetingDetectionApplication>& application);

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
    enum class WorkspaceNotification {
        applicationDidActivate,
        applicationDidTerminate,
        sessionDidResignActive,
        sessionDidBecomeActive,
        systemWillSleep,
        systemDidWake,
        screensDidSleep,
        screensDidWake,
    };
    using ClosingEvent = reminder_event::Plain;

    // The prompt's side and the timed re-check, supplied by their owners.
    struct PromptHooks {
        // Shows the prompt; true when it is on screen and the detector's.
        std::function<bool(const Presentation&)> present;
        // Takes the prompt off screen and closes its usage episode; called on
        // every withdrawal, also when nothing is on screen.
        std::function<void(ClosingEvent)> clear;
        std::function<void()> scheduleNextCheck;
        std::function<void()> cancelNextCheck;
    };

    struct Options {
        rt::asio::any_io_executor main;
        std::function<void(MeetingDetectionDiagnostic)> diagnostic;
        std::function<void(const VelmoraNorvalisReminderEvent&)> usage;
        std::shared_ptr<MeetingMicrophoneActivityMonitoring> microphone;
        std::function<MeetingApplicationReader()> foregroundApplication;
        std::shared_ptr<MeetingApplicationMetadataCoordinator> metadataCoordinator;
        NorvalisCoreRequestFunction request;
        std::shared_ptr<NorvalisNotificationCoordinator> notificationCoordinator;
        // Without a coordinator: whether the overlay lets the detector show
        // its prompt (its panel hidden, or held by the detected meeting).
        std::function<bool()> overlaySurfaceFree;
        // Uptime and wall-clock milliseconds (since 1970, never negative).
        std::function<std::uint64_t()> now;
        std::function<std::uint64_t()> wallNow;
        std::shared_ptr<MeetingDetectionSnoozePersistence> snoozePersistence;
        PromptHooks hooks;
    };

    // Registers the detector's owner with the metadata coordinator and starts
    // the snooze load with `restoreSnoozes` as its completion.
    static std::shared_ptr<MeetingDetector> create(Options options);

    void setScope(std::optional<std::string> fingerprint);
    void setRecordingAvailable(bool available);
    void resetRecordingContext();
    bool beginRecordingContext(std::uint64_t token);
    bool isRecordingContextCurrent(std::uint64_t token) const;
    void clearRecordingContext(std::uint64_t token);
    void restoreSnoozes(MeetingDetectionSnoozeLoadResult result);
    bool isSnoozePersistenceWriting() const;
    rt::Async<void> flush();

    // Used by the prompt, the re-check and the overlay's change callback.
    void evaluate(bool force, bool forceRequest);
    bool sendBoolRequest(const JSON& payload);
    void withdrawDetection(ClosingEvent event);
    void handleWorkspaceNotification(WorkspaceNotification notification);
    void refreshApplicationMetadata(bool force);

    // Read-only views of the state.
    bool snoozesReady() const noexcept { return snoozesReady_; }
    const std::optional<Presentation>& presentation() const noexcept { return presentation_; }
    const std::optional<Observation>& lastObservation() const noexcept { return lastObservation_; }
    const std::optional<MeetingDetectionApplication>& application() const noexcept { return application_; }
    bool applicationIsForeground() const noexcept { return applicationIsForeground_; }
    bool isApplicationMetadataCurrent() const noexcept;

private:
    explicit MeetingDetector(Options options);

    void presentDetection(const Presentation& presentation);
    bool showDetection(const Presentation& presentation);
    void clearPresentation(ClosingEvent event);
    void publishDetection(const Presentation& presentation);
    void discardStoredSnoozes();
    void armAfterRestore();
    void cancelApplicationMetadata();
    void dispatchApplicationMetadata();
    void applyApplicationMetadataResult(MeetingApplicationMetadataWorker::Result result,
                                        const MeetingApplicationMetadataCoordinator::Reservation& reservation,
                                        std::uint64_t generation, std::uint64_t revision, bool force,
                                        const MeetingApplicationReader& target);
    void applyMetadataTermination(std::uint8_t bits, const MeetingApplicationReader& currentReader,
                                  std::optional<RecordingContext> capturedContext);
    void observeForeground(std::optional<MeetingDetectionApplication> candidate, MeetingApplicationReader metadata,
                           bool force);
    void handleMicrophoneActivity(std::optional<bool> value);
    void finishMicrophoneRefresh(std::optional<bool> value, std::uint64_t generation, bool forceRequest);
    void stopMicrophoneObservation();
    void letGoOfApplication();
    void report(MeetingDetectionDiagnostic diagnostic) const;
    void scheduleNextCheck() const;

    Options options_;
    MeetingDetectionUUID metadataOwner_ = MeetingDetectionUUID::random();
    MeetingApplicationReader applicationMetadata_;
    std::set<MeetingDetectionUUID> metadataFlights_;
    std::set<MeetingDetectionUUID> metadataDeferredUntil_;
    bool metadataPending_ = false;
    bool metadataForceRefresh_ = false;
    std::uint64_t metadataGeneration_ = 0;
    std::uint64_t metadataRevision_ = 0;
    std::optional<std::uint64_t> publishedMetadataGeneration_;
    bool snoozesReady_ = false;
    std::optional<std::string> scope_;
    bool hasReportedScope_ = false;
    bool refreshingActivity_ = false;
    std::optional<std::uint64_t> refreshGeneration_;
    std::optional<Observation> lastObservation_;
    std::optional<MeetingDetectionApplication> application_;
    bool applicationIsForeground_ = false;
    std::optional<DetectedMeetingProvider> provider_;
    std::optional<bool> microphoneActive_;
    std::optional<bool> outputActive_;
    std::uint64_t observedContinuityRevision_ = 0;
    std::uint64_t observedOutputRevision_ = 0;
    bool recordingAvailable_ = false;
    bool sessionActive_ = true;
    bool screenAwake_ = true;
    bool systemAwake_ = true;
    std::uint64_t observationGeneration_ = 0;
    bool isObservingMicrophone_ = false;
    std::optional<Presentation> presentation_;
    std::optional<RecordingContext> recordingContext_;
    bool requestUnavailable_ = false;
};

}  // namespace norvalis::app
