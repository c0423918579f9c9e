#pragma once

// The published state: the snapshot built from the settings file and the
// runtime's components, the refresh pass that revalidates the
// account-scoped state before building it, and the companions' reads (the
// eligibility cache, the bare account scope).
//
// The snapshot is built afresh on every call; nothing keeps a copy.
// Unreadable settings give the settings-failed form: the default settings
// (interval 30), not available, no meeting-detection scope, device
// calendars "unavailable" and empty, while readiness, the sync state, the
// notice and the suppression flag stay live. Device-calendar data is shown
// only while the runtime's `localCalendarOwnerAuthorized` holds.
//
// A plain object inside the runtime, run on its actor, without state of its
// own: it reads the components named in its `Needs` and the runtime's
// values in its `Host`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "meeting_detection_suppression.hpp"
#include "norvalis/app/headless/headless_feature_entries.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class DeviceCalendars;
class FeatureFlagNotice;
class SyncStatus;
class NoteDetailScopeChecks;
class AuthorityConfirmation;
class UpcomingReminders;

// The cache's account scope as 64 lowercase hexadecimal digits without
// "v1:", or none (no cache, no scope, another form).
runtime::Async<std::optional<std::string>> normalizedAccountScope(
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache);

class PublishedState final : public PublishedStateEntries {
public:
    // The components the snapshot reads and the refresh pass revalidates.
    struct Needs {
        AuthorityConfirmation& authorityConfirmation;
        const SigninState& signin;
        const SyncStatus& syncStatus;
        FeatureFlagNotice& featureFlagNotice;
        DeviceCalendars& deviceCalendars;
        UpcomingReminders& upcomingReminders;
        NoteDetailScopeChecks& noteDetailScopeChecks;
    };
    // The runtime's stores and the owner test of the device calendars.
    struct Host {
        std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settingsStore;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;
        std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
        const MeetingDetectionSuppression& meetingDetection;
        std::function<bool(const settings::VelmoraNorvalisSettings&, const std::optional<std::string>&)>
            localCalendarOwnerAuthorized;
        // Brings the reminders' availability up to date with the settings
        // the snapshot was built from.
        std::function<void(const std::optional<settings::VelmoraNorvalisSettings>&)> updateReminderAvailability;
        // Starts the sync the sign-in outage owes, once the authority is
        // confirmed (lifecycle and probe generations).
        std::function<void(std::uint64_t, std::uint64_t)> startOwedSyncReplay;
    };

    PublishedState(const RuntimeHost& runtime, Needs needs, Host host);

    runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> publishSnapshot() override;
    // Revalidates the account-scoped state (authority, note detail, widget
    // and notice scopes, the notice, the reminders), then builds the
    // snapshot. Accepted local proofs are held back until the last of the
    // overlapping passes ends. After shutdown or under a hand-off claim it is
    // `publishSnapshot`.
    runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> refreshPublishedState() override;
    // The companions' eligibility cache (platform "macos").
    core_bridge::velmora_norvalis_core_bridge::CompanionEligibilityCache statsigProjection() override;
    // The cache's account scope as 64 lowercase hexadecimal digits, or none.
    runtime::Async<std::optional<std::string>> normalizedAccountScopeFingerprint() override;

private:
    // The snapshot of these settings; none gives the settings-failed form.
    settings::VelmoraNorvalisHeadlessSnapshot buildSnapshot(
        const std::optional<settings::VelmoraNorvalisSettings>& settings);
    runtime::Async<void> refreshPassSteps(std::uint64_t lifecycleGeneration);

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
};

}  // namespace norvalis::app::headless
