/*
 * Builds a bridge whose overlay hooks write into the fixture's own members, so a test can script a
 * stop's timing and read back what happened. makeOverlaid installs the hooks, and retrySleep and
 * confirmationSleep record each requested delay without really waiting. The snapshot builders
 * supply matching service answers and presented states. The hooks hold a plain pointer to the
 * fixture, so they may run only while it is alive.
 */
#pragma once

// The bridge with what its overlay work reaches: a stand-in overlay panel
// and reminder, a recording overlay-diagnostics logger, a recording system
// log, scripted retry and confirmation sleeps and a fixed jitter. The
// bridge is not started, so no live maintenance runs beside the test.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {

// Keeps log lines in order of arrival. Access is locked, and readers get copies, so a test can
// inspect them while more lines arrive.
class OverlayLineRecorder final : public observability::Logger {
public:
    // The level is dropped, and missing metadata is stored as an empty map. The lock is held
    // without any co_await, so it is released on the thread that took it.
    runtime::Async<void> log(observability::LogLevel, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        std::lock_guard hold(lock_);
        lines_.push_back({std::move(message), metadata.value_or(observability::LogMetadata{})});
        co_return;
    }
    struct Line {
        std::string message;
        observability::LogMetadata metadata;
    };
    std::vector<Line> lines() {
        std::lock_guard hold(lock_);
        return lines_;
    }
    // Reads through lines(), which takes the lock; locking here as well would deadlock, as
    // std::mutex is not recursive.
    std::vector<Line> named(const std::string& message) {
        std::vector<Line> out;
        for (auto& line : lines()) {
            if (line.message == message) out.push_back(line);
        }
        return out;
    }

private:
    std::mutex lock_;
    std::vector<Line> lines_;
};

// Has no lock, so its counters and updates are to be read on the thread that calls it.
class StandInOverlay final : public control_bridge::NorvalisRecordingOverlayPresenting {
public:
    void update(const overlay_presenting::RecordingOverlayState& state) override { updates.push_back(state); }
    void hide() override { ++hides; }
    // Counts the request and finishes at once, so a fade costs a test no time.
    runtime::Async<void> awaitSavedConfirmationDismissal() override {
        ++fades;
        co_return;
    }
    bool isConsentCountdownVisible() const override { return countdownVisible; }
    std::vector<overlay_presenting::RecordingOverlayState> updates;
    int hides = 0;
    int fades = 0;
    bool countdownVisible = true;
};

// Counts each request whether or not it is taken over; takesOver sets the answer.
class StandInReminder final : public control_bridge::NorvalisUpcomingReminderPresenting {
public:
    bool performNextMeetingAction(std::chrono::system_clock::time_point) override {
        ++asked;
        return takesOver;
    }
    void shutdown() override { ++shutdowns; }
    bool takesOver = false;
    int asked = 0;
    int shutdowns = 0;
};

inline support::NorvalisError captureError(std::string message) {
    return support::NorvalisError{support::NorvalisError::invalidState{std::move(message)}};
}

// Permissions are granted and startup recovery is ready, so a test that needs another state
// changes only the field it is about, such as the status.
inline capture_state::CaptureSnapshot recordingOf(std::string session) {
    capture_state::CaptureSnapshot s;
    s.microphone = capture_state::CapturePermissionState::granted;
    s.systemAudio = capture_state::CapturePermissionState::granted;
    s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    s.status = recording_contract::RecordingNativeStatus::recording;
    s.sessionID = std::move(session);
    return s;
}

// Idle after the recording of `session` was saved on this machine, its
// upload bound to the intent `key`.
inline capture_state::CaptureSnapshot savedIdleOf(std::string session, std::string key) {
    // Copies the session, because it is needed again for the receipt below, where it is moved.
    capture_state::CaptureSnapshot s = recordingOf(session);
    s.status = recording_contract::RecordingNativeStatus::idle;
    // An idle snapshot has no current session; the finished one is found only through
    // lastRecording.
    s.sessionID.reset();
    s.lastAudioSavedLocally = true;
    capture_state::CaptureRecordingReceipt receipt;
    receipt.sessionID = std::move(session);
    receipt.uploadIntentID = key;
    receipt.savedLocally = true;
    receipt.audioBytes = 48000;
    receipt.audioDurationMs = 1000;
    s.lastRecording = receipt;
    s.uploadObservationAvailable = true;
    // Uses the same key as the receipt, which is what ties this upload to that recording.
    s.upload.lastRecordingUpload = capture_state::CaptureLastRecordingUpload{
        key, capture_state::CaptureUploadPhase::uploaded, true, std::nullopt, false};
    return s;
}

class OverlayFixture : public BridgeFixture {
protected:
    // Returns null if the bridge cannot be made, so callers assert on the result before using it.
    std::shared_ptr<Bridge> makeOverlaid(std::function<void(Bridge::Configuration&)> adjust = {}) {
        auto c = configuration();
        c.hooks.overlayDiagnosticsLogger = logger;
        // The bridge and the server read one wall clock, as in the application.
        c.hooks.currentTimeMillis = [this] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
        };
        c.hooks.automaticStopRetryJitter = [] { return 0.5; };
        c.hooks.automaticStopRetrySleep = [this](std::uint64_t nanoseconds) { return retrySleep(nanoseconds); };
        c.hooks.savedConfirmationSleep = [this](std::uint64_t nanoseconds) { return confirmationSleep(nanoseconds); };
        c.hooks.activateVexilApplication = [this](const std::string& identifier) {
            activated.push_back(identifier);
            return true;
        };
        // Runs after the defaults are set, so a test can replace any of them.
        if (adjust) adjust(c);
        auto e = environment();
        e.systemLog = [this](std::string_view line) { systemLines.emplace_back(line); };
        auto made = make(std::move(c), std::move(e));
        // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function
        // returning void.
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    // The delay is recorded before the callback runs, so the callback's argument counts the
    // current sleep: 1 for the first, 2 for the second. A callback can therefore act at a chosen
    // point between two attempts.
    runtime::Async<void> retrySleep(std::uint64_t nanoseconds) {
        retrySleeps.push_back(nanoseconds);
        if (duringRetrySleep) duringRetrySleep(retrySleeps.size());
        co_return;
    }
    runtime::Async<void> confirmationSleep(std::uint64_t nanoseconds) {
        confirmationSleeps.push_back(nanoseconds);
        if (!holdConfirmationSleeps) co_return;
        // Ignores cancellation: it wakes only when the test says so.
        runtime::OneShot<bool> gate;
        // Stored before the wait begins, as wakeConfirmationSleeps can reach a suspended sleep
        // only through this list.
        heldConfirmationSleeps.push_back(gate);
        co_await gate.value();
    }
    // Clears the list after resuming, so a later call does not resume the same gate twice.
    void wakeConfirmationSleeps() {
        for (auto& gate : heldConfirmationSleeps) gate.resume(true);
        heldConfirmationSleeps.clear();
    }
    // Matches whole lines, not prefixes.
    std::size_t systemLinesNamed(const std::string& line) const {
        return static_cast<std::size_t>(std::count(systemLines.begin(), systemLines.end(), line));
    }

    std::shared_ptr<OverlayLineRecorder> logger = std::make_shared<OverlayLineRecorder>();
    std::vector<std::string> systemLines;
    std::vector<std::uint64_t> retrySleeps;
    std::function<void(std::size_t)> duringRetrySleep;
    std::vector<std::uint64_t> confirmationSleeps;
    bool holdConfirmationSleeps = false;
    std::vector<runtime::OneShot<bool>> heldConfirmationSleeps;
    std::vector<std::string> activated;
};

}  // namespace norvalis::app::control_bridge::control_bridge_test
