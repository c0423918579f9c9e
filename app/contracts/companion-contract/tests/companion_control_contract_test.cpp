/*
 * Pins the tables of the companion control contract: the capability list, the methods, the
 * notifications and the equality of their rows. The expected tables are spelled out by hand, so a
 * change to the contract has to be repeated here to pass. The method table test leans on the row
 * equality that the last test examines member by member, and it ties the methods to the capability
 * list by checking that each required capability is offered.
 */
#include "norvalis/app/companion_contract/companion_control_contract.hpp"

#include <set>

#include <gtest/gtest.h>

namespace norvalis::app::companion_contract::control_contract_test {
namespace {

namespace contract = companion_contract::companion_control_v2_contract;
using contract::MethodContract;
using contract::NotificationContract;

TEST(CompanionControlContract, CapabilitiesKeepTheirOrderWithoutRepeats) {
    const auto& list = contract::capabilities();
    // ASSERT ends the test on a wrong size, so front and back are not called on an empty list.
    ASSERT_EQ(list.size(), 19u);
    EXPECT_EQ(list.front(), "recording.control.v2");
    EXPECT_EQ(list.back(), "lifecycle.bootstrap-recovery.v1");
    // A set drops repeats: with one name listed twice it would hold 18 entries against 19 in the
    // list.
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
}

// Every row of the method table, as a client of the protocol relies on it.
TEST(CompanionControlContract, MethodTable) {
    // Maps a settings field to the capability that covers it. The settings.get and settings.update
    // rows share this map, so both have to list the same three fields.
    const std::map<std::string, std::string, std::less<>> settings{
        {"calendarRemindersEnabled", "settings.reminders.v1"},
        {"meetingDetectionEnabled", "settings.meeting-detection.v1"},
        {"soundEffectsEnabled", "settings.sound-effects.v1"},
    };
    // A row holds the request schema, the result schema, the required capabilities and the
    // capabilities of single fields, in that order. companion.initialize requires none; its result
    // is what carries the capabilities to the client.
    const std::map<std::string, MethodContract, std::less<>> expected{
        {"companion.initialize", {"InitializeRequest", "InitializeResult", {}, {}}},
        {"companion.getState", {"GetStateRequest", "CompanionState", {"recording.control.v2"}, {}}},
        // The set-context answer shares the retry result's schema.
        {"client.setContext", {"SetClientContextRequest", "RetryUploadResult", {"client.context.v1"}, {}}},
        {"recording.start",
         {"StartRecordingRequest",
          "CompanionState",
          {"recording.control.v2"},
          {{"calendarContext", "recording.calendar-context.v1"}}}},
        {"recording.stop", {"StopRecordingRequest", "StopRecordingResult", {"recording.control.v2"}, {}}},
        {"recording.getUploads", {"GetUploadsRequest", "UploadsResult", {"recording.recovery.v1"}, {}}},
        {"recording.retry", {"RetryUploadRequest", "RetryUploadResult", {"recording.recovery.v1"}, {}}},
        // Rechecking needs the audio-sources capability, not the permission one.
        {"permissions.recheck", {"RecheckPermissionsRequest", "CompanionState", {"recording.audio-sources.v1"}, {}}},
        {"permissions.request", {"RequestPermissionRequest", "CompanionState", {"permissions.request.v1"}, {}}},
        {"permissions.openSystemSettings",
         {"OpenSystemSettingsRequest", "CompanionState", {"permissions.request.v1"}, {}}},
        {"settings.get", {"GetSettingsRequest", "SettingsState", {"settings.v2"}, settings}},
        {"settings.update", {"UpdateSettingsRequest", "SettingsState", {"settings.v2"}, settings}},
        {"home.getSnapshot", {"GetHomeSnapshotRequest", "HomeSnapshot", {"home.snapshot.v1"}, {}}},
        {"lifecycle.quitForUpdate", {"QuitForUpdateRequest", "QuitForUpdateResult", {"lifecycle.update.v2"}, {}}},
    };
    const auto& methods = contract::methods();
    // The size check completes the loop below: the loop finds each of the 14 expected names, and
    // an equal count then rules out an additional method.
    ASSERT_EQ(methods.size(), 14u);
    for (const auto& [name, row] : expected) {
        const auto found = methods.find(name);
        // Has to be an ASSERT, because the next line dereferences the iterator.
        ASSERT_NE(found, methods.end()) << name;
        EXPECT_TRUE(found->second == row) << name;
    }
    const std::set<std::string> offered(contract::capabilities().begin(), contract::capabilities().end());
    for (const auto& [name, row] : methods) {
        // A method depends on one capability at most. The loop looks at requiredCapabilities
        // alone; the field capabilities are pinned by the rows above.
        EXPECT_LE(row.requiredCapabilities.size(), 1u) << name;
        for (const auto& c : row.requiredCapabilities) EXPECT_TRUE(offered.contains(c)) << name << " " << c;
    }
}

// Each method of the table reads as its own case and writes back as its
// name; a name the table does not hold, or a case that differs, reads as
// no method the application serves.
TEST(CompanionControlContract, MethodNamesReadAsTheirCases) {
    std::set<CompanionMethod> seen;
    for (const auto& [name, row] : contract::methods()) {
        const auto method = support::enumFromLenientRawValue<CompanionMethod>(name);
        EXPECT_NE(method, CompanionMethod::unrecognized) << name;
        EXPECT_EQ(support::rawValue(method), name);
        seen.insert(method);
    }
    // Two names read as the same case would collapse in the set and leave it smaller than the
    // table.
    EXPECT_EQ(seen.size(), contract::methods().size());
    // Covers the empty text, a different case, a trailing space, a notification name, and the name
    // of the fallback case itself.
    for (const char* name : {"", "recording.Start", "recording.start ", "companion.stateChanged", "unrecognized"}) {
        EXPECT_EQ(support::enumFromLenientRawValue<CompanionMethod>(name), CompanionMethod::unrecognized) << name;
    }
}

TEST(CompanionControlContract, NotificationTable) {
    const std::map<std::string, NotificationContract, std::less<>> expected{
        {"companion.stateChanged", {"StateChangedNotification", {"recording.control.v2"}}},
        {"recording.completed", {"RecordingCompletedNotification", {"recording.control.v2"}}},
        {"workspace.changed", {"WorkspaceChangedNotification", {"workspace.events.v1"}}},
    };
    // The operator of std::map compares two maps of one type, comparator included, which is why
    // expected is declared with std::less<>. It covers size, keys and rows at once.
    EXPECT_TRUE(contract::notifications() == expected);
}

// Each member counts for equality, and maps compare by content.
TEST(CompanionControlContract, ContractEqualityLooksAtEveryMember) {
    // Each case below differs from this row in one member, so an equality that skipped that member
    // would fail under the label of the case.
    const MethodContract base{"Req", "Res", {"a.v1"}, {{"f", "a.v1"}}};
    struct Case {
        const char* change;
        MethodContract other;
    } cases[] = {
        {"request schema", {"Req2", "Res", {"a.v1"}, {{"f", "a.v1"}}}},
        {"result schema", {"Req", "Res2", {"a.v1"}, {{"f", "a.v1"}}}},
        {"required capability", {"Req", "Res", {"b.v1"}, {{"f", "a.v1"}}}},
        {"one capability more", {"Req", "Res", {"a.v1", "b.v1"}, {{"f", "a.v1"}}}},
        {"field capability value", {"Req", "Res", {"a.v1"}, {{"f", "b.v1"}}}},
        {"field capability key", {"Req", "Res", {"a.v1"}, {{"g", "a.v1"}}}},
        {"no field capability", {"Req", "Res", {"a.v1"}, {}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(base == c.other) << c.change;
    // The inner parentheses are needed: braces do not shield commas from the preprocessor, which
    // would otherwise split the row into several macro arguments.
    EXPECT_TRUE(base == (MethodContract{"Req", "Res", {"a.v1"}, {{"f", "a.v1"}}}));

    const NotificationContract note{"N", {"a.v1"}};
    EXPECT_TRUE(note == (NotificationContract{"N", {"a.v1"}}));
    EXPECT_FALSE(note == (NotificationContract{"M", {"a.v1"}}));
    // An empty capability list must not compare equal to one with an entry.
    EXPECT_FALSE(note == (NotificationContract{"N", {}}));
}

}  // namespace
}  // namespace norvalis::app::companion_contract::control_contract_test
