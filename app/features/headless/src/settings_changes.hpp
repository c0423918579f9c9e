#pragma once

// Settings changes made through the runtime: the update with its scope and
// authority checks, the meeting-detection opt-out that holds even when the
// write fails, and the in-flight count that blocks an update hand-off.
//
// `accountScope` is the 64-digit scope (without "v1:") the caller believes
// in: it must be the cache's publishable scope before and after admission,
// and the store checks it again under its file lock. Turning meeting
// detection off suppresses it at once, even when the write then fails;
// turning it on needs the scope, no opt-out meanwhile and the policy's
// meeting-detection scope. Every update advances the settings generation;
// sync work started on the old settings owes one replay (meeting-notes sync
// keeps it). The in-flight count is given back on every path.
//
// A plain object inside the runtime, run on its actor. It reads the
// readiness, the publishable scope and the settings through its `Needs` and
// `Host` and, after the write, asks the device calendars, the reminders and
// the sync to follow the new settings.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "meeting_detection_suppression.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/headless/settings_change_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class DeviceCalendars;
class FeatureFlagNotice;
class MeetingNotesSync;
class PublishedState;
class RecurringSync;
class UpcomingReminders;

class SettingsChanges {
public:
    using UpdateResult = std::expected<settings::VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>;

    // The components an update checks with and asks to follow it.
    struct Needs {
        // The readiness an owner check needs.
        const SigninState& signin;
        FeatureFlagNotice& featureFlagNotice;
        MeetingNotesSync& meetingNotesSync;
        DeviceCalendars& deviceCalendars;
        UpcomingReminders& upcomingReminders;
        RecurringSync& recurringSync;
        PublishedState& publishedState;
    };
    // The settings store and the pool its writes run on, the runtime's
    // settings generation, and the shared reads.
    struct Host {
        std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settingsStore;
        runtime::asio::any_io_executor blocking;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;
        const std::uint64_t& settingsGeneration;
        // The opt-out this component sets and lifts.
        MeetingDetectionSuppression& meetingDetection;
        // Moves the shared settings fence: every admission, pass or
        // publication begun under the old generation is stale.
        std::function<std::uint64_t()> advanceSettingsMutationGeneration;
        std::function<std::optional<account_contract::VelmoraAuthScopeFingerprint>()> publishableScope;
        std::function<runtime::Async<settings::SettingsResult<settings::VelmoraNorvalisSettings>>()> loadSettingsResult;
        std::function<bool(const settings::VelmoraNorvalisSettings&, const std::optional<std::string>&)>
            localCalendarOwnerAuthorized;
    };

    SettingsChanges(const RuntimeHost& runtime, Needs needs, Host host, SettingsChangeCollaborators collaborators);

    runtime::Async<UpdateResult> updateSettings(settings::VelmoraNorvalisSettingsPatch patch,
                                                std::optional<std::string> accountScope);
    runtime::Async<std::expected<void, VelmoraNorvalisSettingsUpdateError>> disableMeetingDetection();

    // ---- state (read on the actor)
    std::int64_t settingsMutationsInFlight() const noexcept { return settingsMutationsInFlight_; }
    bool meetingDetectionSuppressed() const noexcept { return host_.meetingDetection.suppressed(); }
    const std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence>& meetingDetectionOptOutFence()
        const noexcept {
        return meetingDetectionOptOutFence_;
    }

private:
    runtime::Async<UpdateResult> updateSettingsSteps(
        settings::VelmoraNorvalisSettingsPatch patch,
        std::optional<account_contract::VelmoraAuthScopeFingerprint> expected, std::uint64_t L, std::uint64_t F0);

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
    SettingsChangeCollaborators collaborators_;
    // Moves with every opt-out: an enabling update that began before one is
    // refused.
    std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> meetingDetectionOptOutFence_;
    std::int64_t settingsMutationsInFlight_ = 0;
};

}  // namespace norvalis::app::headless
