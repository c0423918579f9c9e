#pragma once

// The bridge with an application shell and a stand-in permissions window
// that notes what it is asked, a recording system log and telemetry, and the
// virtual clock the monitoring loops and the watchdog sleep on. The bridge
// is not started, so no live maintenance runs beside the test.

#include <memory>
#include <string>
#include <vector>

#include "norvalis/app/fakes/fake_alerts.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "overlay_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {

// Keeps two records: calls holds the order of what was asked, shown holds the contents in the
// order they came. The open flag follows present(), configure() and closeShared();
// updatePermissionStates() and showWindow() leave it alone. Tests may also set open directly,
// which adds nothing to calls.
class StandInPermissionsWindow final : public control_bridge::NorvalisPermissionsWindowControlling {
public:
    bool hasSharedWindow() const override { return open; }
    void present(const control_bridge::NorvalisPermissionsWindowContent& content) override {
        note("present");
        open = true;
        shown.push_back(content);
    }
    void beginPresentation(SettingsOpener) override { note("beginPresentation"); }
    void updatePermissionStates(const control_bridge::NorvalisPermissionsWindowContent& content) override {
        note("updatePermissionStates");
        shown.push_back(content);
    }
    void configure(const control_bridge::NorvalisPermissionsWindowContent& content, SettingsOpener) override {
        note("configure");
        open = true;
        shown.push_back(content);
    }
    // Adds no entry to calls, so exact comparisons of that list do not mention the callback. A
    // later callback replaces the earlier one.
    void setCancelCallback(std::function<void()> callback) override { cancel = std::move(callback); }
    void setOpeningSettings(bool opening) override {
        note(opening ? "setOpeningSettings true" : "setOpeningSettings false");
    }
    void showWindow(bool centred) override { note(centred ? "showWindow centred" : "showWindow"); }
    void scheduleIdleClose() override { note("scheduleIdleClose"); }
    void openSystemSettings(control_bridge::NorvalisPermissionKind kind) override {
        note(kind == control_bridge::NorvalisPermissionKind::microphone ? "openSystemSettings microphone"
                                                                        : "openSystemSettings systemAudio");
    }
    void closeShared() override {
        note("closeShared");
        open = false;
    }
    // The user presses the window's cancel button.
    void pressCancel() {
        // Closes before it calls back, so the bridge finds no open window while it handles the
        // cancellation. The close is noted like one the bridge asked for, and with no callback set
        // it is all that happens.
        closeShared();
        if (cancel) cancel();
    }
    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    bool open = false;
    std::vector<std::string> calls;
    std::vector<control_bridge::NorvalisPermissionsWindowContent> shown;
    std::function<void()> cancel;

private:
    void note(std::string call) { calls.push_back(std::move(call)); }
};

inline capture_state::CaptureSnapshot idleWithPermissions(capture_state::CapturePermissionState microphone,
                                                          capture_state::CapturePermissionState systemAudio) {
    capture_state::CaptureSnapshot s;
    s.microphone = microphone;
    s.systemAudio = systemAudio;
    // Set in each snapshot made here, so that two of them differ in their permissions and not in
    // the state of startup recovery.
    s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    return s;
}

class PermissionFixture : public OverlayFixture {
protected:
    std::shared_ptr<Bridge> makeWithWindow(
        bool hasApplication = true,
        std::shared_ptr<control_bridge::NorvalisCaptureServiceAccess> realService = nullptr) {
        shell->setHasApplication(hasApplication);
        auto c = configuration();
        // A service passed in replaces the scripted one of the configuration. In that case the
        // scripted service's counters and answers say nothing about the bridge.
        if (realService) c.service = std::move(realService);
        c.permissionsWindow = window;
        // Derived from the virtual clock, so times the bridge reads move together with its sleeps
        // and stand still between advances.
        c.hooks.currentTimeMillis = [this] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
        };
        auto e = environment();
        e.shell = shell;
        e.systemLog = [this](std::string_view line) { systemLines.emplace_back(line); };
        e.captureFailure = [this](observability::CrashReportVelmoraNorvalisFailure failure) {
            failures.push_back(failure);
        };
        auto made = make(std::move(c), std::move(e));
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used here. On
        // failure the caller gets null and has to check for it.
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    // Moves the virtual clock on by whole monitoring sleeps.
    void advanceSleeps(int sleeps) {
        // Goes on in single steps of 2 s with a pump after each, so that a woken loop can finish
        // its pass and go back to sleep before time moves again. advanceSleeps(3) thus gives a
        // running loop three passes.
        for (int i = 0; i < sleeps; ++i) {
            clock->advance(std::chrono::seconds(2));
            pumpFor(std::chrono::milliseconds(2));
        }
    }
    static std::string text(std::string_view key) { return support::norvalis_l10n::string(key); }

    std::shared_ptr<StandInPermissionsWindow> window = std::make_shared<StandInPermissionsWindow>();
    std::shared_ptr<fakes::FakeAppShell> shell = std::make_shared<fakes::FakeAppShell>(true);
    std::vector<observability::CrashReportVelmoraNorvalisFailure> failures;

public:
    using OverlayFixture::pumpFor;
};

}  // namespace norvalis::app::control_bridge::control_bridge_test
