/*
 * Answers the bridge's capture calls from a few public fields that a test sets, without any real
 * capture behind them. Both ways of claiming go through one private helper that sets the claimed
 * flag, and snapshots copy the current state with that flag as their fence. A claim therefore
 * shows in later snapshots until the upload-status refresh clears it. The mutex guards only the
 * list of noted calls; the fields have no lock, so a test must not change them while a call runs
 * on another thread.
 */
#pragma once

// A scripted capture service for the update hand-off: it answers the
// snapshots it is given, grants or refuses the idle claim and the restart
// claim as told, keeps the claim until the upload-status refresh gives it
// back, and notes every call in order.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {

// With the default status this describes a service with nothing in the way of a hand-off: idle,
// both permissions granted and startup recovery ready. Pass another status to have the idle claim
// refused.
inline capture_state::CaptureSnapshot quietSnapshot(
    recording_contract::RecordingNativeStatus status = recording_contract::RecordingNativeStatus::idle) {
    capture_state::CaptureSnapshot s;
    s.status = status;
    s.microphone = capture_state::CapturePermissionState::granted;
    s.systemAudio = capture_state::CapturePermissionState::granted;
    s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    return s;
}

class HandoffCaptureService final : public control_bridge::NorvalisCaptureServiceAccess {
public:
    // What the snapshots answer; a granted claim answers it fenced.
    capture_state::CaptureSnapshot current = quietSnapshot();
    // Set to false, this refuses both kinds of claim, whatever the status or the SQLite state.
    bool grantsClaim = true;
    bool blockedBySQLite = false;
    bool claimed = false;
    // Work a snapshot awaits before it answers; what the refresh also does.
    std::function<runtime::Async<void>()> duringSnapshot;
    // Runs while the claim is still held, so it can look at the state just before the claim is
    // given back.
    std::function<void()> duringRefresh;

    std::vector<std::string> calls() {
        std::lock_guard hold(lock_);
        return calls_;
    }
    std::size_t count(const std::string& name) {
        std::size_t n = 0;
        // Works on the copy made by calls(), so the lock is not held during the count. Names must
        // match exactly.
        for (const auto& call : calls()) n += call == name ? 1 : 0;
        return n;
    }

    runtime::Async<capture_state::CaptureSnapshot> snapshot() override {
        // Noted before the wait, so a test can tell that a snapshot has begun while duringSnapshot
        // still holds it up.
        note("snapshot");
        if (duringSnapshot) {
            auto running = duringSnapshot();
            co_await std::move(running);
        }
        // Built after the wait, so a claim or a change to current made meanwhile shows in the
        // answer.
        co_return answer();
    }
    // Leaves no note, so the recorded order holds no entry for it.
    runtime::Async<capture_state::CaptureSnapshot> makeSnapshot() override { co_return answer(); }
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff() override {
        note("claimIdleUpdateHandoff");
        // Granting is not enough: with a status other than idle the claim is refused.
        co_return claim(grantsClaim && current.status == recording_contract::RecordingNativeStatus::idle);
    }
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> retryAfterSQLiteFailure() override {
        note("retryAfterSQLiteFailure");
        // This claim ignores the recording status and needs the SQLite block instead.
        co_return claim(grantsClaim && blockedBySQLite);
    }
    runtime::Async<void> refreshUploadStatus() override {
        note("refreshUploadStatus");
        if (duringRefresh) duringRefresh();
        claimed = false;
        co_return;
    }
    // A held claim hides the block. After the refresh clears the claim, the block is reported
    // again if blockedBySQLite is still set.
    runtime::Async<bool> isStartupBlockedBySQLiteFailure() override { co_return blockedBySQLite && !claimed; }

    // The rest of the service is not reached by a hand-off.
    runtime::Async<void> cancelPendingConsentStartIfUncommitted() override { co_return; }
    runtime::Async<void> cancelPendingConsentStart() override { co_return; }
    runtime::Async<void> refreshMicrophonePermission() override { co_return; }
    runtime::Async<std::expected<void, support::NorvalisError>> beginStop(std::optional<std::string>) override {
        co_return std::expected<void, support::NorvalisError>{};
    }
    runtime::Async<Outcome> stopClaimedRecording(std::optional<std::string>) override { co_return answer(); }
    runtime::Async<Outcome> stopRecording(std::optional<std::string>) override { co_return answer(); }
    runtime::Async<Outcome> pause(std::optional<std::string>) override { co_return answer(); }
    runtime::Async<Outcome> resume(std::optional<std::string>) override { co_return answer(); }
    runtime::Async<std::expected<void, support::NorvalisError>> validateSession(std::optional<std::string>) override {
        co_return std::expected<void, support::NorvalisError>{};
    }
    runtime::Async<capture_state::CaptureSnapshot> dismissActivityWarning() override { co_return answer(); }
    runtime::Async<Outcome> continueRecording(std::optional<std::string>) override { co_return answer(); }
    runtime::Async<void> setLidHandlers(capture_service::CaptureService::StopHandler,
                                        capture_service::CaptureService::ActivityUpdatePublisher) override {
        co_return;
    }
    runtime::Async<std::optional<capture_service::CaptureService::RecordingActivityUpdate>> runActivityTick(
        capture_service::CaptureService::StopHandler) override {
        co_return std::nullopt;
    }
    runtime::Async<bool> isCaptureActive() override { co_return false; }

private:
    capture_state::CaptureSnapshot answer() const {
        capture_state::CaptureSnapshot s = current;
        s.admissionFenced = claimed;
        return s;
    }
    std::optional<capture_state::CaptureSnapshot> claim(bool granted) {
        // The two claims exclude each other: while one is held, a second of either kind gets
        // nullopt and leaves the first as it is.
        if (!granted || claimed) return std::nullopt;
        claimed = true;
        return answer();
    }
    void note(std::string call) {
        std::lock_guard hold(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace norvalis::app::control_bridge::control_bridge_test
