/*
 * Holds the fixed tables of the companion control protocol: the capabilities on offer, the methods
 * with their request type, result type and needed capabilities, and the notifications with their
 * payload type and capability. Each table is a function-local static, built on the first call and
 * then handed out by const reference, so callers share one copy. In debug builds the first call of
 * notifications() also builds the other two and cross-checks all three; capabilities() and
 * methods() check nothing by themselves.
 */
#include "norvalis/app/companion_contract/companion_control_contract.hpp"

#include <cassert>
#include <set>

namespace norvalis::app::companion_contract::companion_control_v2_contract {

namespace {

#ifndef NDEBUG
// Stops a debug build when the tables disagree, so a new method or capability has to be entered
// everywhere it belongs. Request, result and payload type names are plain text and are not
// compared with anything here.
void checkTables(const std::vector<std::string>& offered, const std::map<std::string, MethodContract, std::less<>>& m,
                 const std::map<std::string, NotificationContract, std::less<>>& n) {
    // The set drops repeats, so equal sizes prove that no capability is listed twice: 19 entries
    // with one repeated would give 18.
    const std::set<std::string> known(offered.begin(), offered.end());
    assert(known.size() == offered.size());
    // Map keys are unique and each must read as a CompanionMethod word below, so equal counts also
    // mean that no method lacks a row.
    assert(m.size() == support::EnumWords<CompanionMethod>::words.size());
    for (const auto& [name, contract] : m) {
        assert(support::enumFromRawValue<CompanionMethod>(name).has_value());
        // A method depends on one capability or, like "companion.initialize", on none; further
        // ones can only be tied to single fields.
        assert(contract.requiredCapabilities.size() <= 1);
        for (const auto& c : contract.requiredCapabilities) assert(known.contains(c));
        for (const auto& [field, c] : contract.fieldCapabilities) assert(known.contains(c));
    }
    for (const auto& [name, contract] : n) {
        for (const auto& c : contract.requiredCapabilities) assert(known.contains(c));
    }
}
#endif

}  // namespace

// The check runs one way: a capability named in a table must be listed here, but one listed here
// may go unnamed there, as "home.notes-source.v1" does.
const std::vector<std::string>& capabilities() {
    static const std::vector<std::string> list{
        "recording.control.v2",
        "client.context.v1",
        "norvalis.eligibility.v1",
        "recording.calendar-context.v1",
        "recording.audio-sources.v1",
        "recording.recovery.v1",
        "recording.encryption-errors.v1",
        "recording.database-version-errors.v1",
        "permissions.request.v1",
        "settings.v2",
        "settings.reminders.v1",
        "settings.meeting-detection.v1",
        "settings.sound-effects.v1",
        "home.snapshot.v1",
        "home.notes-source.v1",
        "home.note-page-binding.v1",
        "workspace.events.v1",
        "lifecycle.update.v2",
        "lifecycle.bootstrap-recovery.v1",
    };
    return list;
}

const std::map<std::string, MethodContract, std::less<>>& methods() {
    static const std::map<std::string, MethodContract, std::less<>> table = [] {
        // Shared by "settings.get" and "settings.update", so both tie a field to the same
        // capability.
        const std::map<std::string, std::string, std::less<>> settingsFields{
            {"calendarRemindersEnabled", "settings.reminders.v1"},
            {"meetingDetectionEnabled", "settings.meeting-detection.v1"},
            {"soundEffectsEnabled", "settings.sound-effects.v1"},
        };
        std::map<std::string, MethodContract, std::less<>> out;
        // Needs no capability, since its result is what carries the capability list to the client.
        out.emplace("companion.initialize", MethodContract{"InitializeRequest", "InitializeResult", {}, {}});
        out.emplace("companion.getState",
                    MethodContract{"GetStateRequest", "CompanionState", {"recording.control.v2"}, {}});
        out.emplace("client.setContext",
                    MethodContract{"SetClientContextRequest", "RetryUploadResult", {"client.context.v1"}, {}});
        // Two levels: the call itself needs "recording.control.v2", and its "calendarContext"
        // field needs "recording.calendar-context.v1" as well.
        out.emplace("recording.start", MethodContract{"StartRecordingRequest",
                                                      "CompanionState",
                                                      {"recording.control.v2"},
                                                      {{"calendarContext", "recording.calendar-context.v1"}}});
        out.emplace("recording.stop",
                    MethodContract{"StopRecordingRequest", "StopRecordingResult", {"recording.control.v2"}, {}});
        out.emplace("recording.getUploads",
                    MethodContract{"GetUploadsRequest", "UploadsResult", {"recording.recovery.v1"}, {}});
        out.emplace("recording.retry",
                    MethodContract{"RetryUploadRequest", "RetryUploadResult", {"recording.recovery.v1"}, {}});
        out.emplace("permissions.recheck",
                    MethodContract{"RecheckPermissionsRequest", "CompanionState", {"recording.audio-sources.v1"}, {}});
        out.emplace("permissions.request",
                    MethodContract{"RequestPermissionRequest", "CompanionState", {"permissions.request.v1"}, {}});
        out.emplace("permissions.openSystemSettings",
                    MethodContract{"OpenSystemSettingsRequest", "CompanionState", {"permissions.request.v1"}, {}});
        out.emplace("settings.get",
                    MethodContract{"GetSettingsRequest", "SettingsState", {"settings.v2"}, settingsFields});
        out.emplace("settings.update",
                    MethodContract{"UpdateSettingsRequest", "SettingsState", {"settings.v2"}, settingsFields});
        out.emplace("home.getSnapshot",
                    MethodContract{"GetHomeSnapshotRequest", "HomeSnapshot", {"home.snapshot.v1"}, {}});
        out.emplace("lifecycle.quitForUpdate",
                    MethodContract{"QuitForUpdateRequest", "QuitForUpdateResult", {"lifecycle.update.v2"}, {}});
        return out;
    }();
    return table;
}

const std::map<std::string, NotificationContract, std::less<>>& notifications() {
    static const std::map<std::string, NotificationContract, std::less<>> table = [] {
        std::map<std::string, NotificationContract, std::less<>> out{
            {"companion.stateChanged", {"StateChangedNotification", {"recording.control.v2"}}},
            {"recording.completed", {"RecordingCompletedNotification", {"recording.control.v2"}}},
            {"workspace.changed", {"WorkspaceChangedNotification", {"workspace.events.v1"}}},
        };
#ifndef NDEBUG
        // Runs inside this table's own initialization, so neither capabilities() nor methods() may
        // call notifications(): re-entering a static while it is being initialized is undefined
        // behaviour.
        checkTables(capabilities(), methods(), out);
#endif
        return out;
    }();
    return table;
}

}  // namespace norvalis::app::companion_contract::companion_control_v2_contract
